# The host build: the image's sources as a static library, with the simulator, tools, tests,
# fuzzers and benchmarks.
if(SMMPOSTCODE_SANITIZE)
  set(SMMPOSTCODE_SANITIZER_OPTIONS -fsanitize=address,undefined,fuzzer-no-link
                                    -fno-sanitize-recover=all
                                    -fno-omit-frame-pointer)
  add_compile_options(${SMMPOSTCODE_SANITIZER_OPTIONS})
  add_link_options(${SMMPOSTCODE_SANITIZER_OPTIONS})
endif()

add_library(smmpostcode STATIC ${SMMPOSTCODE_IMAGE_SOURCES} ${SMMPOSTCODE_HOST_ONLY_SOURCES})
target_include_directories(smmpostcode PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(smmpostcode PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${SMMPOSTCODE_WARNINGS} ${SMMPOSTCODE_IMAGE_CODE_OPTIONS}>)

set(SMMPOSTCODE_IMAGE_DIR "" CACHE PATH "Folder holding the built SmmPostCode.efi and .map")

add_subdirectory(sim)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
add_subdirectory(tests)
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/CMakeLists.txt)
  add_subdirectory(tools)
endif()
if(SMMPOSTCODE_SANITIZE)
  add_subdirectory(fuzz)
else()
  add_subdirectory(bench)
endif()
