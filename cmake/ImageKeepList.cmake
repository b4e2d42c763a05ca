# Run before the image link: lists every routine and table the image's objects define by name
# (every strong external symbol) as /INCLUDE options, so link-time optimisation and the linker's
# garbage collection keep the whole library, which the entry point does not reach, and its
# relocations. Also lists each defined symbol with its source folder, for scripts/image-size:
# after link-time optimisation the map names one object for all of them.
# cmake -DNM=llvm-nm -DOBJECTS=a.obj|b.obj -DKEEP=keep.rsp -DFOLDERS=symbols.txt -P this file
string(REPLACE "|" ";" objects "${OBJECTS}")
set(keep)
set(folders)
foreach(object IN LISTS objects)
  # .../SmmPostCode.dir/<folder>/<source>.obj
  get_filename_component(directory "${object}" DIRECTORY)
  get_filename_component(folder "${directory}" NAME)
  execute_process(COMMAND ${NM} --defined-only "${object}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} cannot read ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "---------------- T Name" (bitcode) or "00000000 T Name" (assembled objects)
    if(line MATCHES "^[-0-9a-fA-F]+ ([A-Za-z]) (.+)$")
      set(kind "${CMAKE_MATCH_1}")
      set(symbol "${CMAKE_MATCH_2}")
      list(APPEND folders "${symbol} ${folder}")
      if(kind MATCHES "^[TDRB]$")
        list(APPEND keep "/INCLUDE:${symbol}")
      endif()
    endif()
  endforeach()
endforeach()
list(SORT keep)
list(REMOVE_DUPLICATES keep)
list(SORT folders)
list(JOIN keep "\n" keep_text)
list(JOIN folders "\n" folders_text)
file(WRITE "${KEEP}" "${keep_text}\n")
file(WRITE "${FOLDERS}" "${folders_text}\n")
