# The driver image: SmmPostCode.efi and SmmPostCode.map in the build folder.

# The generic platform sets no dependency-file flags; without them a header change would not
# rebuild the objects that include it.
foreach(language C CXX ASM)
  set(CMAKE_DEPFILE_FLAGS_${language} "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
endforeach()

# An EFI image target: freestanding compile options, and the link as a boot-service driver at
# base 0 with its map beside it. FOR_SIZE builds it as the shipped image is built: for size,
# optimised across the whole image at link time, with the linker dropping what nothing names
# and folding what is identical (see SMMPOSTCODE_IMAGE_SIZE_OPTIONS).
function(smmpostcode_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 image "FOR_SIZE" "" "")
  add_executable(${name} ${image_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_WARNINGS} ${SMMPOSTCODE_IMAGE_CODE_OPTIONS}>
    $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_FREESTANDING_OPTIONS}>)
  set(map ${CMAKE_BINARY_DIR}/${name}.map)
  if(image_FOR_SIZE)
    target_compile_options(${name} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_IMAGE_SIZE_OPTIONS}>)
    # Every routine and table the objects define by name is kept (the tables, the simulator and
    # the image tests find them through the map), so the library survives link-time
    # optimisation and garbage collection with its relocations; what is left unnamed and unused
    # goes, and identical routines and constants are folded into one.
    set(keep ${CMAKE_BINARY_DIR}/${name}.keep.rsp)
    set(folders ${CMAKE_BINARY_DIR}/${name}.folders)
    add_custom_command(TARGET ${name} PRE_LINK
      COMMAND ${CMAKE_COMMAND} -DNM=${SMMPOSTCODE_LLVM_NM}
              "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${name}>,|>" -DKEEP=${keep} -DFOLDERS=${folders}
              -P ${CMAKE_SOURCE_DIR}/cmake/ImageKeepList.cmake
      VERBATIM)
    set(unreferenced /OPT:REF /OPT:ICF @${keep})
    set(extra_outputs ${keep} ${folders})
  else()
    target_compile_options(${name} PRIVATE -O2)
    # /OPT:NOREF keeps every routine, named or not.
    set(unreferenced /OPT:NOREF /OPT:NOICF)
    set(extra_outputs)
  endif()
  string(JOIN " " link_flags
    /SUBSYSTEM:EFI_BOOT_SERVICE_DRIVER
    /ENTRY:ImageEntryPoint
    /NODEFAULTLIB
    /BASE:0
    /MACHINE:X64
    /DYNAMICBASE
    /NXCOMPAT
    /FILEALIGN:512
    ${unreferenced}
    /MAP:${map}
    /Brepro)
  set_target_properties(${name} PROPERTIES
    SUFFIX .efi
    LINK_FLAGS "${link_flags}"
    ADDITIONAL_CLEAN_FILES "${map};${extra_outputs}")
endfunction()

smmpostcode_add_image(SmmPostCode FOR_SIZE
                      ${SMMPOSTCODE_IMAGE_SOURCES} ${SMMPOSTCODE_IMAGE_ONLY_SOURCES})
# A test image whose handlers each break one isolation rule; never shipped. Built as it is
# written, so each handler stays where its map entry says.
smmpostcode_add_image(IsolationProbe ${CMAKE_SOURCE_DIR}/tests/isolation/IsolationProbe.cpp)
# A test image whose entry uses the boot-services pool and whose handlers misuse it; never
# shipped.
smmpostcode_add_image(BootPoolProbe ${CMAKE_SOURCE_DIR}/tests/image/probes/BootPoolProbe.cpp)
# A test image whose entry installs, finds, uninstalls and is notified of protocols, and looks
# up one the simulator does not offer; never shipped.
smmpostcode_add_image(ProtocolProbe ${CMAKE_SOURCE_DIR}/tests/image/probes/ProtocolProbe.cpp)
# A test image whose entry fires a notify that breaks a rule; never shipped.
smmpostcode_add_image(NotifyProbe ${CMAKE_SOURCE_DIR}/tests/image/probes/NotifyProbe.cpp)
# A test image of small routines the engine tests call one at a time; never shipped.
smmpostcode_add_image(EngineProbe ${CMAKE_SOURCE_DIR}/tests/image/probes/EngineProbe.cpp)
# A test image that registers firmware services as its SMI handlers; never shipped.
smmpostcode_add_image(StubHandlerProbe ${CMAKE_SOURCE_DIR}/tests/image/probes/StubHandlerProbe.cpp)
# The example SMM drivers (examples/): each source one small driver, <Name>.efi and its map
# beside the others; never shipped.
file(GLOB smmpostcode_examples CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.cpp)
foreach(example ${smmpostcode_examples})
  get_filename_component(example_name ${example} NAME_WE)
  smmpostcode_add_image(${example_name} ${example})
endforeach()
