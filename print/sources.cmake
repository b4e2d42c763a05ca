# Sources of print/ for both builds: the format engine and its status, GUID and time texts.
list(APPEND SMMPOSTCODE_IMAGE_SOURCES
     print/FormatConvert.cpp
     print/FormatDirect.cpp
     print/FormatEngine.cpp
     print/NestedTexts.cpp
     print/StatusNames.cpp)
