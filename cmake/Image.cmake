# The driver image: SmmPostCode.efi and SmmPostCode.map in the build folder.

# The generic platform sets no dependency-file flags; without them a header change would not
# rebuild the objects that include it.
foreach(language C CXX ASM)
  set(CMAKE_DEPFILE_FLAGS_${language} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endforeach()
add_executable(SmmPostCode ${SMMPOSTCODE_IMAGE_SOURCES} ${SMMPOSTCODE_IMAGE_ONLY_SOURCES})
target_include_directories(SmmPostCode PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(SmmPostCode PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_WARNINGS} ${SMMPOSTCODE_IMAGE_CODE_OPTIONS}>
  $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_FREESTANDING_OPTIONS}>
  -O2)
set(SMMPOSTCODE_MAP ${CMAKE_BINARY_DIR}/SmmPostCode.map)
# /OPT:NOREF keeps the library routines that nothing in the image calls yet.
string(JOIN " " SMMPOSTCODE_IMAGE_LINK_FLAGS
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
  /MAP:${SMMPOSTCODE_MAP}
  /Brepro)
set_target_properties(SmmPostCode PROPERTIES
  SUFFIX .efi
  LINK_FLAGS "${SMMPOSTCODE_IMAGE_LINK_FLAGS}"
  ADDITIONAL_CLEAN_FILES ${SMMPOSTCODE_MAP})
