# Sources of base/ for both builds; IMAGE_ONLY sources go into the image alone.
list(APPEND SMMPOSTCODE_IMAGE_SOURCES
     base/AddressParsing.cpp
     base/ExitContext.S
     base/Memory.cpp
     base/NumberParsing.cpp
     base/ProcessorControl.S
     base/TextLength.cpp)
set(SMMPOSTCODE_IMAGE_ONLY_SOURCES base/MemoryIntrinsics.cpp)
