# The sources that go into the image, gathered from each image folder's list. A folder's
# list joins when it appears: the folders are configure dependencies.
set(SMMPOSTCODE_IMAGE_SOURCES)
# Sources of those folders that the host library holds and the image does not.
set(SMMPOSTCODE_HOST_ONLY_SOURCES)
foreach(folder base print devicepath driver)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${folder})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder})
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/${folder}/sources.cmake)
    include(${CMAKE_SOURCE_DIR}/${folder}/sources.cmake)
  endif()
endforeach()
