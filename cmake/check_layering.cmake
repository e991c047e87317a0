# Fails when a file includes a folder that the dependency rule (cmake/layering.cmake) does not
# let it include, and prints each such include as file:line: include. Quoted and angle
# includes count alike; an include that climbs with "../" is refused everywhere, since it
# hides which folder it reaches. Includes without a folder ("record.h") stay in their own
# folder and are not checked.
#   cmake -DSOURCE_DIR=<source tree> -P cmake/check_layering.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<source tree> -P check_layering.cmake")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layering.cmake)

# Every top-level folder of the tree is a project folder: an include that starts with one of
# them reaches into the project, whichever quotes it uses.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(project_folders "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry MATCHES "^\\.")
    list(APPEND project_folders ${entry})
  endif()
endforeach()

# What each checked folder may include.
set(below "")
foreach(layer IN LISTS SMMVARS_LAYERS)
  list(APPEND below ${layer})
  set(allowed_${layer} ${below})
endforeach()
foreach(folder IN LISTS SMMVARS_OUTSIDE)
  set(allowed_${folder} ${SMMVARS_MAY_INCLUDE_${folder}})
endforeach()

set(violations 0)
# A folder of sources that the rule does not place is refused: its includes would go unchecked.
foreach(folder IN LISTS project_folders)
  if(NOT folder IN_LIST SMMVARS_LAYERS AND NOT folder IN_LIST SMMVARS_OUTSIDE
     AND NOT folder IN_LIST SMMVARS_UNRESTRICTED AND NOT folder IN_LIST SMMVARS_NO_SOURCES
     AND NOT folder STREQUAL "build")
    file(GLOB_RECURSE sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.hpp
         ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.cc)
    if(sources)
      message("${folder}/: a folder of sources that cmake/layering.cmake does not place")
      math(EXPR violations "${violations} + 1")
    endif()
  endif()
endforeach()
foreach(folder IN LISTS SMMVARS_LAYERS SMMVARS_OUTSIDE SMMVARS_UNRESTRICTED)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h
       ${SOURCE_DIR}/${folder}/*.hpp ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.cc)
  list(SORT files)
  set(unrestricted FALSE)
  if(folder IN_LIST SMMVARS_UNRESTRICTED)
    set(unrestricted TRUE)
  endif()
  foreach(file IN LISTS files)
    set(free ${unrestricted})
    get_filename_component(name ${file} NAME)
    set(is_test FALSE)
    if(folder IN_LIST SMMVARS_LAYERS AND name MATCHES "${SMMVARS_TEST_FILE_REGEX}")
      set(free TRUE)
      set(is_test TRUE)
    endif()

    file(READ ${SOURCE_DIR}/${file} content)
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    # Line numbers: each include line is found after the previous one, counting newlines.
    set(offset 0)
    set(line 1)
    foreach(text IN LISTS includes)
      string(SUBSTRING "${content}" ${offset} -1 rest)
      string(FIND "${rest}" "${text}" at)
      if(at GREATER 0)
        string(SUBSTRING "${rest}" 0 ${at} skipped)
        string(REGEX MATCHALL "\n" newlines "${skipped}")
        list(LENGTH newlines count)
        math(EXPR line "${line} + ${count}")
      endif()
      string(LENGTH "${text}" length)
      math(EXPR offset "${offset} + ${at} + ${length}")

      string(REGEX MATCH "include[ \t]*[<\"]([^>\"]*)[>\"]" directive "${text}")
      set(target "${CMAKE_MATCH_1}")
      string(STRIP "${text}" shown)
      set(why "")
      if(target MATCHES "(^|/)\\.\\.(/|$)")
        set(why "includes name the folder from the top of the tree, never with ../")
      elseif(target MATCHES "^([^/]+)/" AND CMAKE_MATCH_1 IN_LIST project_folders)
        set(reached ${CMAKE_MATCH_1})
        get_filename_component(target_name ${target} NAME)
        if(free)
          # Tests, tools, benchmarks and fuzz targets build on the whole system.
        elseif(NOT reached IN_LIST allowed_${folder})
          list(JOIN allowed_${folder} "/ " shown_allowed)
          set(why "${folder}/ may include only ${shown_allowed}/")
        elseif(reached IN_LIST SMMVARS_LAYERS AND target_name MATCHES "${SMMVARS_TEST_FILE_REGEX}")
          set(why "only tests may include a test file")
        endif()
      endif()
      if(why)
        message("${file}:${line}: ${shown}  (${why})")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} includes break the dependency rule of cmake/layering.cmake "
                      "(written out in docs/architecture.md)")
endif()
message(STATUS "every include keeps to the dependency rule")
