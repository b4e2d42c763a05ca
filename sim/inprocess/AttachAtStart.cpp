// Compiled into each program that links smmsim_inprocess_attached (tests, benchmarks): the
// in-process calls are attached before main, so every firmware the program makes has them.
#include "sim/inprocess/InProcessCalls.h"

namespace {

const bool Attached = (smmsim::UseInProcessCalls(), true);

}  // namespace
