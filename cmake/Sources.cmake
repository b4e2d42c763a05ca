# The sources that go into the image, gathered from each image folder's list.
set(SMMPOSTCODE_IMAGE_SOURCES)
foreach(folder base print devicepath driver)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${folder}/sources.cmake)
    include(${CMAKE_SOURCE_DIR}/${folder}/sources.cmake)
  endif()
endforeach()
