// Writes the boot-entry fixture folders of the tests, so `devpath boot-entries` can be tried
// on them. Usage: write-boot-fixtures FOLDER [NAME...]: each named fixture (all when none is
// named) into FOLDER/NAME. Names: typical, order-and-names, hostile-text and one per damage.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/tools/BootEntryFixtures.h"

int main(int ArgumentCount, char** Arguments) {
  if (ArgumentCount < 2) {
    std::cerr << "usage: write-boot-fixtures FOLDER [NAME...]\nnames:";
    for (const bootfixtures::Fixture& Fixture : bootfixtures::AllFixtures()) {
      std::cerr << " " << Fixture.Name;
    }
    std::cerr << "\n";
    return 2;
  }
  const std::vector<std::string> Names(Arguments + 2, Arguments + ArgumentCount);
  const auto IsWanted = [&Names](const std::string& Name) {
    bool Wanted = Names.empty();
    for (const std::string& Given : Names) {
      Wanted = Wanted || Given == Name;
    }
    return Wanted;
  };
  // Writing over an earlier folder would mix two fixtures' files: refuse before writing any.
  for (const bootfixtures::Fixture& Fixture : bootfixtures::AllFixtures()) {
    if (!IsWanted(Fixture.Name)) {
      continue;
    }
    const std::string Folder = std::string(Arguments[1]) + "/" + Fixture.Name;
    std::error_code Code;
    if (std::filesystem::symlink_status(Folder, Code).type() !=
        std::filesystem::file_type::not_found) {
      std::cerr << "write-boot-fixtures: " << Folder << " exists already; remove it first\n";
      return 1;
    }
  }
  int Status = 0;
  size_t Written = 0;
  for (const bootfixtures::Fixture& Fixture : bootfixtures::AllFixtures()) {
    if (!IsWanted(Fixture.Name)) {
      continue;
    }
    ++Written;
    const std::string Folder = std::string(Arguments[1]) + "/" + Fixture.Name;
    if (!bootfixtures::WriteFixture(Folder, Fixture)) {
      std::cerr << "write-boot-fixtures: cannot write " << Folder << "\n";
      Status = 1;
    }
  }
  if (Written != (Names.empty() ? bootfixtures::AllFixtures().size() : Names.size())) {
    std::cerr << "write-boot-fixtures: no fixture of some name given; run without names for "
                 "the list\n";
    return 2;
  }
  return Status;
}
