list(APPEND SMMPOSTCODE_IMAGE_SOURCES
     driver/Entry.cpp
     driver/ServiceTables.cpp
     driver/SmiHandlers.cpp
     driver/SmmPool.cpp)
