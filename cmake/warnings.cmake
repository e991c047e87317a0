# Warnings silenced where a compiler is known to be wrong, file by file, nowhere else.

# g++ 12 reports -Wrestrict inside libstdc++'s char_traits::copy when it inlines
# a string literal + a temporary string (operator+(const CharT *, basic_string &&), as in
# `"<" + std::to_string(status)`) at -O2 and above: a false positive of that release, known
# in many projects. It fires in these test files only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND SMMVARS_TESTS)
  foreach(file store/flash_store_test.cpp store/name_index_test.cpp store/reclaim_test.cpp
               store/record_writer_test.cpp services/set_variable_test.cpp
               tests/smmvars_cli_test.cpp)
    get_filename_component(folder ${file} DIRECTORY)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}
                                PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  endforeach()
endif()

# The same false positive in host-side files that build messages the same way; there it fires
# in the release build (-O3) that the tool and the benchmarks use.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(file host/device_path.cpp reasons/write_reason.cpp osview/boot_entries.cpp
               tools/cmd_boot.cpp)
    get_filename_component(folder ${file} DIRECTORY)
    set(directory ${PROJECT_SOURCE_DIR}/${folder})
    if(folder STREQUAL "host")
      set(directory ${PROJECT_SOURCE_DIR}) # host/ adds its sources to a target of the top
    endif()
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${directory}
                                PROPERTIES COMPILE_OPTIONS -Wno-restrict)
  endforeach()
endif()
