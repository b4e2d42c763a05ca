// Where the supervised child's fixed pages lie, for the loader (assembly) and the engine alike.
// The child's stub pages come first in the one shared memory file the engine hands it as
// descriptor 3: the stub page, then the boot-time stub page; the signal stack's two halves
// follow as descriptors 4 and 5.
#pragma once

#define SMMSIM_CHILD_STUB_PAGE 0x1FFF00000000
#define SMMSIM_CHILD_MEMORY_FD 3
#define SMMSIM_CHILD_LOWER_STACK_FD 4
#define SMMSIM_CHILD_UPPER_STACK_FD 5
#define SMMSIM_CHILD_LOADER_FAILED 120
