# Installs the build tree into a scratch prefix, then compiles every installed header alone
# (one translation unit that includes only it) and all of them together in one translation
# unit, through the installed package's targets, with the project's warnings as errors. Fails
# when a header needs another included before it, includes one that is not installed, or
# clashes with another (two definitions of one name).
#   -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch directory> -DCXX=<compiler>
#   -DGENERATOR=<CMake generator> -DWARNINGS=<the project's warning options>
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()

set(include_root ${prefix}/include/smmvars)
file(GLOB_RECURSE headers RELATIVE ${include_root} ${include_root}/*.h)
list(SORT headers)
list(LENGTH headers count)
if(count EQUAL 0)
  message(FATAL_ERROR "no headers installed under ${include_root}")
endif()

set(project ${WORK_DIR}/project)
set(units "")
set(together "")
foreach(header IN LISTS headers)
  string(MAKE_C_IDENTIFIER ${header} unit)
  file(WRITE ${project}/${unit}.cpp "#include \"${header}\"\n")
  list(APPEND units ${unit}.cpp)
  string(APPEND together "#include \"${header}\"\n")
endforeach()
file(WRITE ${project}/all_headers.cpp "${together}")
string(REPLACE ";" " " units "${units}")
string(REPLACE ";" " " WARNINGS "${WARNINGS}")
file(WRITE ${project}/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.25)\n"
     "project(smmvars_headers LANGUAGES CXX)\n"
     "find_package(smmvars REQUIRED COMPONENTS core host)\n"
     "add_compile_options(${WARNINGS} -Werror)\n"
     "add_library(each_header OBJECT ${units})\n"
     "add_library(all_headers OBJECT all_headers.cpp)\n"
     "target_link_libraries(each_header PRIVATE smmvars::host)\n"
     "target_link_libraries(all_headers PRIVATE smmvars::host)\n")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${project} -B ${WORK_DIR}/build -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the header project failed:\n${out}")
endif()
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel ${jobs}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "an installed header does not compile on its own or with the others:\n"
                      "${out}")
endif()
message(STATUS "${count} installed headers compile alone and together")
