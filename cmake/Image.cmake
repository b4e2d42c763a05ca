# The driver image: SmmPostCode.efi and SmmPostCode.map in the build folder.

# The generic platform sets no dependency-file flags; without them a header change would not
# rebuild the objects that include it.
foreach(language C CXX ASM)
  set(CMAKE_DEPFILE_FLAGS_${language} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endforeach()
# An EFI image target: freestanding compile options, and the link as a boot-service driver at
# base 0 with its map beside it.
function(smmpostcode_add_image name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_WARNINGS} ${SMMPOSTCODE_IMAGE_CODE_OPTIONS}>
    $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_FREESTANDING_OPTIONS}>
    -O2)
  set(map ${CMAKE_BINARY_DIR}/${name}.map)
  # /OPT:NOREF keeps the library routines that nothing in the image calls yet.
  string(JOIN " " link_flags
    /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER
    /ENTRY:ImageEntryPoint
    /NODEFAULTLIB
    /BASE:0
    /MACHINE:X64
    /DYNAMICBASE
    /NXCOMPAT
    /FILEALIGN:512
    /OPT:NOREF
    /OPT:NOICF
    /MAP:${map}
    /Brepro)
  set_target_properties(${name} PROPERTIES
    SUFFIX .efi
    LINK_FLAGS "${link_flags}"
    ADDITIONAL_CLEAN_FILES ${map})
endfunction()

smmpostcode_add_image(SmmPostCode ${SMMPOSTCODE_IMAGE_SOURCES} ${SMMPOSTCODE_IMAGE_ONLY_SOURCES})
# A test image whose handlers each break one isolation rule; never shipped.
smmpostcode_add_image(IsolationProbe ${CMAKE_SOURCE_DIR}/tests/isolation/IsolationProbe.cpp)
