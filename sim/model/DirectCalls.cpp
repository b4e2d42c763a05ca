/*
 * Keeps one process-wide provider pointer, never owned or deleted here, null until attached.
 */
#include "sim/model/DirectCalls.h"

namespace smmsim {

namespace {

DirectCalls* Provider_ = nullptr;

}  // namespace

void AttachDirectCalls(DirectCalls* Provider) { Provider_ = Provider; }

DirectCalls* AttachedDirectCalls() { return Provider_; }

}  // namespace smmsim
