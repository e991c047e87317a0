# Installs the smmvars tool and the driver core (library, headers, package configuration),
# so that another CMake project can use it:
#   find_package(smmvars 0.3 REQUIRED)
#   target_link_libraries(app PRIVATE smmvars::core)
# The headers keep their folders, so a user includes "store/record.h" as the core does.
include(CMakePackageConfigHelpers)

set(SMMVARS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/smmvars)

install(TARGETS smmvars RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS smmvars_core EXPORT smmvarsTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(folder IN LISTS SMMVARS_CORE_FOLDERS)
  install(DIRECTORY ${folder}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder}
          FILES_MATCHING PATTERN "*.h" REGEX "${SMMVARS_TEST_FILE_REGEX}" EXCLUDE)
endforeach()

install(EXPORT smmvarsTargets NAMESPACE smmvars:: DESTINATION ${SMMVARS_CMAKE_DIR})
configure_package_config_file(cmake/smmvarsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/smmvarsConfig.cmake
                              INSTALL_DESTINATION ${SMMVARS_CMAKE_DIR})
# Before 1.0 a minor release may change the interface: only the same minor version matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/smmvarsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/smmvarsConfig.cmake
              ${PROJECT_BINARY_DIR}/smmvarsConfigVersion.cmake DESTINATION ${SMMVARS_CMAKE_DIR})
