# Warning and language options shared by every target of both builds.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

set(SMMPOSTCODE_WARNINGS -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)

# Options for code that goes into the image, in both builds: no exceptions, no RTTI, no
# thread-safe statics, so the host library behaves as the image does.
set(SMMPOSTCODE_IMAGE_CODE_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

set(SMMPOSTCODE_FREESTANDING_OPTIONS
    -ffreestanding
    -fno-builtin
    -nostdlibinc
    -mno-red-zone
    # No compiler-generated vector code: an SMI interrupts an OS whose vector state the SMI
    # entry need not save, and the kvm engine can then run the image at CPL 0.
    -mgeneral-regs-only
    -fno-stack-protector
    -mno-stack-arg-probe
    -Wglobal-constructors
    -Wexit-time-destructors
    -Wframe-larger-than=4096)

# The shipped image is built for size: -Oz, whole-image link-time optimisation, and each routine
# and constant in a section of its own, so the linker can drop and fold them one by one. The
# host build keeps its own optimisation for speed (the tools and benchmarks use it).
set(SMMPOSTCODE_IMAGE_SIZE_OPTIONS -Oz -flto -ffunction-sections -fdata-sections)
