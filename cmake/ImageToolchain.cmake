# Cross build of the SMM driver image: freestanding C++20 for x86-64 in the Microsoft x64
# convention, compiled by clang and linked by lld-link into a PE32+ EFI boot-service driver.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SMMPOSTCODE_IMAGE ON CACHE BOOL "Build the EFI image instead of the host library" FORCE)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(SMMPOSTCODE_IMAGE_TARGET "--target=x86_64-unknown-windows")
set(CMAKE_C_FLAGS_INIT ${SMMPOSTCODE_IMAGE_TARGET})
set(CMAKE_CXX_FLAGS_INIT ${SMMPOSTCODE_IMAGE_TARGET})
set(CMAKE_ASM_FLAGS_INIT ${SMMPOSTCODE_IMAGE_TARGET})
find_program(SMMPOSTCODE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_LINKER ${SMMPOSTCODE_LLD_LINK})
# Lists the symbols of the image's objects (bitcode after link-time optimisation) for its keep
# list.
find_program(SMMPOSTCODE_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)

# Compiler checks must not try to link a hosted program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /OUT:<TARGET>")
