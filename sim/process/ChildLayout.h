// Where the supervised child's fixed pages lie, for the loader (assembly) and the engine alike.
// The child's stub pages come first in the one shared memory file the engine hands it as
// descriptor 3: the stub page, the boot-time stub page, then the signal stack.
#pragma once

#define SMMSIM_CHILD_STUB_PAGE 0x1FFF00000000
#define SMMSIM_CHILD_MEMORY_FD 3
#define SMMSIM_CHILD_LOADER_FAILED 120
