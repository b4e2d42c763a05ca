# Sources of devicepath/ for both builds: the codec framework, its tables and one source per
# node family. HOST_ONLY sources (whole paths, formatted appends) go into the host library
# alone.
list(APPEND SMMPOSTCODE_IMAGE_SOURCES
     devicepath/DevicePathNode.cpp
     devicepath/DevicePathTables.cpp
     devicepath/GenericNodes.cpp
     devicepath/HardwareAcpiNodes.cpp
     devicepath/MediaNodes.cpp
     devicepath/MessagingNodes.cpp
     devicepath/NetworkNodes.cpp
     devicepath/NodeArguments.cpp
     devicepath/NodeDescription.cpp
     devicepath/TextOutputBuffer.cpp
     devicepath/VendorNodes.cpp)
list(APPEND SMMPOSTCODE_HOST_ONLY_SOURCES devicepath/DevicePathText.cpp devicepath/TextAppend.cpp)
