// The firmware services' own stack. The image gets each service through an entry that
// switches to the simulator's stack before calling it (sim/model/ServiceStack.S), so the
// image's stack holds only the image's frames, as in real SMM; both engines recognise a
// service call by the entry's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// The FS base the services run with, put back by the entry before a service runs while a
// caller in this process may have changed it; 0 leaves FS as it is.
extern "C" uint64_t SmmSimHostFsBase;

namespace smmsim {

// Returns the entry to hand the image in place of Service; the same Service always gets the
// same entry.
const void* ServiceOnOwnStack(const void* Service);
// The range those entries lie in: a pointer there is a firmware service and nothing else.
std::pair<const void*, size_t> ServiceEntryRange();
// The caller's RSP at the service call in progress (its return address); 0 when none runs.
uint64_t ServiceCallerRsp();
// Service (the routine itself, before ServiceOnOwnStack) takes a fifth argument, which the
// entry copies from the caller's stack; at most 15 services do.
void TakesFiveArguments(const void* Service);

}  // namespace smmsim
