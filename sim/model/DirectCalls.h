// Calls of image code made directly in this process (host unit tests of driver code, tests
// that call the image's own routines). The model holds no such machinery; whoever provides it
// (sim/inprocess/) attaches it here before the first firmware is made, and the firmware then
// tells it where the image, SMRAM and the memory to close lie, and asks it to run the image's
// handlers when no engine runs them. With none attached the firmware runs handlers only
// through an engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/rules/Violation.h"

namespace smmsim {

class Processor;

class DirectCalls {
 public:
  virtual ~DirectCalls() = default;
  // A firmware is made with Cpu (the trap installed, privileged instructions carried out
  // against Cpu), or goes; Release detaches Cpu only when it is still the one attached.
  virtual void Attach(Processor& Cpu) = 0;
  virtual void Release(Processor& Cpu) = 0;
  // Before a dispatch: the trap takes its signals back should another handler (a sanitizer's)
  // have taken them since.
  virtual void Rearm() = 0;
  // Where image code may lie: the reservation the firmware loads images into.
  virtual void ImageSpace(const void* Base, size_t Size) = 0;
  // Where the image lies (a null Base forgets it), and the SMRAM ranges.
  virtual void Image(const void* Base, size_t Size) = 0;
  virtual void Smram(const std::vector<std::pair<const void*, size_t>>& Ranges) = 0;
  // Memory closed while an isolated call runs, given back Protection after it; and forgotten.
  virtual void Guard(const void* Start, size_t Size, int Protection) = 0;
  virtual void Unguard(const void* Start) = 0;
  // Boot-service entry points: a call into [Start, Start + Count * Stride) is a call out,
  // named by Names[index]; a null Start forgets them.
  virtual void BootServiceEntries(const void* Start, size_t Stride, const char* const* Names,
                                  size_t Count) = 0;
  // Whether a direct call into the image runs, and whether a service it called may use Size
  // bytes at Address (ServiceFrame: the service's own frame).
  virtual bool InCall() const = 0;
  virtual bool MayPass(const void* Address, size_t Size, const void* ServiceFrame) const = 0;
  // The stack direct calls run on; empty before the first.
  virtual std::pair<const void*, size_t> Stack() const = 0;
  // Calls Routine (Microsoft x64) with up to four arguments.
  virtual ImageCallOutcome Call(const void* Routine, std::array<uint64_t, 4> Arguments,
                                const ImageCallOptions& Options) = 0;
};

// The one provider of the process; null detaches it.
void AttachDirectCalls(DirectCalls* Provider);
DirectCalls* AttachedDirectCalls();

}  // namespace smmsim
