# Runs check_layering.cmake on two small trees written here: one where every include keeps
# to the dependency rule, which must pass, and one with one include of each kind the rule
# refuses among allowed ones, which must fail and name exactly the refused includes, each
# with its line.
#   cmake -DWORK_DIR=<scratch directory> -P cmake/check_layering_cases.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DWORK_DIR=<scratch directory> -P check_layering_cases.cmake")
endif()
set(checker ${CMAKE_CURRENT_LIST_DIR}/check_layering.cmake)

# write_case(<tree> <file> <include lines>...): the file holds a comment line, then the
# includes, one a line.
function(write_case tree file)
  list(JOIN ARGN "\n" body)
  file(WRITE ${WORK_DIR}/${tree}/${file} "// case\n${body}\n")
endfunction()

# Allowed includes, written into both trees.
foreach(tree clean mixed)
  file(REMOVE_RECURSE ${WORK_DIR}/${tree})
  # Own folder, lower layers, folderless and system includes, a folder that is not ours.
  write_case(${tree} store/ok.cpp "#include \"store/a.h\"" "#include \"efi/types.h\""
             "#include \"smm/memory.h\"" "#include <cstring>" "#include \"record.h\""
             "#include <sanitizer/asan_interface.h>")
  # Unit tests and fixtures in a core folder build on the whole system.
  write_case(${tree} store/ok_test.cpp "#include \"driver/d.h\"" "#include \"tools/t.h\""
             "#include \"store/a_fixture.h\"")
  write_case(${tree} services/thing_fixture.h "#include \"driver/d.h\"")
  # host/ beside the core.
  write_case(${tree} host/ok.cpp "#include \"platform/p.h\"" "#include \"format/f.h\""
             "#include \"host/h.h\"" "#include \"efi/types.h\"")
  # Tools and tests reach everything.
  write_case(${tree} tools/t.cpp "#include \"driver/d.h\"" "#include \"host/h.h\""
             "#include \"tests/b_fixture.h\"")
  write_case(${tree} tests/x.cpp "#include \"store/ok_test.cpp\"" "#include \"tools/t.h\"")
  # The host-side libraries above the driver, each over the ones below it.
  write_case(${tree} osview/v.cpp "#include \"machine/m.h\"" "#include \"image/i.h\""
             "#include \"driver/d.h\"")
  write_case(${tree} view/w.cpp "#include \"image/i.h\"" "#include \"host/h.h\"")
  # A folder without sources need not be placed.
  file(WRITE ${WORK_DIR}/${tree}/docs/notes.md "notes\n")
  file(MAKE_DIRECTORY ${WORK_DIR}/${tree}/efi ${WORK_DIR}/${tree}/platform
       ${WORK_DIR}/${tree}/format ${WORK_DIR}/${tree}/smm ${WORK_DIR}/${tree}/driver)
endforeach()

# Refused includes, each after an allowed line so that the reported line is checked.
write_case(mixed store/up.h "#include \"store/a.h\"" "#include \"services/x.h\"")
write_case(mixed efi/angle.h "#include <cstdint>" "#include <store/y.h>")
write_case(mixed host/reach.cpp "#include \"host/h.h\"" "#include \"smm/environment.h\"")
write_case(mixed format/climb.cpp "#include \"format/f.h\"" "#include \"../efi/types.h\"")
write_case(mixed services/uses_fixture.cpp "#include \"store/a.h\""
           "#include \"store/a_fixture.h\"")
write_case(mixed smm/uses_tests.cpp "#include \"smm/memory.h\"" "#include \"tests/helper.h\"")
write_case(mixed osview/uses_tool.cpp "#include \"image/i.h\"" "#include \"tools/t.h\"")
write_case(mixed machine/uses_view.h "#include \"host/h.h\"" "#include \"view/w.h\"")
# A folder of sources the rule does not place.
write_case(mixed stray/s.cpp "#include \"efi/types.h\"")
set(expected "efi/angle.h:3" "format/climb.cpp:3" "host/reach.cpp:3" "machine/uses_view.h:3"
             "osview/uses_tool.cpp:3" "services/uses_fixture.cpp:3" "smm/uses_tests.cpp:3"
             "store/up.h:3")

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/clean -P ${checker}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a tree that keeps to the rule was refused:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/mixed -P ${checker}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "a tree that breaks the rule passed:\n${out}")
endif()
string(REGEX MATCHALL "[a-z_]+/[a-z_.]+:[0-9]+:" reported "${out}")
list(TRANSFORM reported REPLACE ":$" "")
list(SORT reported)
if(NOT reported STREQUAL expected)
  message(FATAL_ERROR "refused includes: ${reported}\nexpected:         ${expected}\n${out}")
endif()
if(NOT out MATCHES "stray/: a folder of sources that cmake/layering.cmake does not place")
  message(FATAL_ERROR "the unplaced folder stray/ was not named:\n${out}")
endif()
message(STATUS "the layering check passes the clean tree and names each refused include")
