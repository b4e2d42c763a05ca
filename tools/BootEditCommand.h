// The options of devpath boot-entries that change variables, and the rules of their use.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "tools/BootEntryEdits.h"

namespace devpath {

// Adds --create, --delete, --order, ... to the boot-entries command, into Options.
void AddBootEditOptions(CLI::App& Command, BootEditOptions& Options);

// Why the options given cannot go together (one change at a time, each option with the
// change it belongs to), or an empty string. Listing: --verbose, --json or --entry was given.
std::string BootEditUsageProblem(const CLI::App& Command, const BootEditOptions& Options,
                                 bool Listing);

// Runs the change on DIR: efivarfs when it is an efivarfs mount, a plain folder otherwise.
BootEditOutcome RunBootEditOn(const std::string& Folder, const BootEditOptions& Options);

}  // namespace devpath
