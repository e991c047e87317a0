# Installs the smmvars tool, the driver core and the host side (libraries, headers, package
# configuration), so that another CMake project can use them:
#   find_package(smmvars 0.3 REQUIRED)             # or COMPONENTS host
#   target_link_libraries(app PRIVATE smmvars::core) # the driver core alone
#   target_link_libraries(app PRIVATE smmvars::host) # the emulated machine, image files, OS view
# The headers keep their folders under include/smmvars/, so a user includes "store/record.h"
# and "machine/image_store.h" as this tree does.
include(CMakePackageConfigHelpers)

set(SMMVARS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/smmvars)

install(TARGETS smmvars RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Its manual page and completions, written from the same command table as --help.
install(FILES ${PROJECT_BINARY_DIR}/tools/smmvars.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/tools/smmvars.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME smmvars)
install(FILES ${PROJECT_BINARY_DIR}/tools/_smmvars
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)

# The core: its library and the headers of its folders, without the unit tests' fixtures.
install(TARGETS smmvars_core EXPORT smmvarsTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${SMMVARS_INSTALL_INCLUDEDIR})
foreach(folder IN LISTS SMMVARS_CORE_FOLDERS)
  install(DIRECTORY ${folder}/ DESTINATION ${SMMVARS_INSTALL_INCLUDEDIR}/${folder}
          FILES_MATCHING PATTERN "*.h" REGEX "${SMMVARS_TEST_FILE_REGEX}" EXCLUDE)
endforeach()
install(EXPORT smmvarsTargets NAMESPACE smmvars:: DESTINATION ${SMMVARS_CMAKE_DIR})

# The host side, in an export set of its own because it needs OpenSSL: the host's platform
# pieces (host/), the port bus, the emulated machine and the image session (machine/), the
# image files (image/), the image views (view/), the OS view (osview/), the reasons of refused
# writes (reasons/), the Secure Boot library (secureboot/) and the smi script (script/), each
# folder's headers beside them. smmvars::host names them all.
set_target_properties(smmvars_host PROPERTIES EXPORT_NAME host_platform)
set_target_properties(smmvars_ports PROPERTIES EXPORT_NAME host_ports)
set_target_properties(smmvars_image PROPERTIES EXPORT_NAME host_image)
set_target_properties(smmvars_image_files PROPERTIES EXPORT_NAME host_image_files)
set_target_properties(smmvars_view PROPERTIES EXPORT_NAME host_view)
set_target_properties(smmvars_osview PROPERTIES EXPORT_NAME host_osview)
set_target_properties(smmvars_reasons PROPERTIES EXPORT_NAME host_reasons)
set_target_properties(smmvars_secureboot PROPERTIES EXPORT_NAME host_secureboot)
set_target_properties(smmvars_script PROPERTIES EXPORT_NAME host_script)
install(TARGETS smmvars_host smmvars_ports smmvars_image smmvars_image_files smmvars_view
                smmvars_osview smmvars_reasons smmvars_secureboot smmvars_script smmvars_host_kit
        EXPORT smmvarsHostTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(folder host machine script image view osview reasons secureboot)
  install(DIRECTORY ${folder}/ DESTINATION ${SMMVARS_INSTALL_INCLUDEDIR}/${folder}
          FILES_MATCHING PATTERN "*.h" REGEX "${SMMVARS_TEST_FILE_REGEX}" EXCLUDE)
endforeach()
install(EXPORT smmvarsHostTargets NAMESPACE smmvars:: DESTINATION ${SMMVARS_CMAKE_DIR})

configure_package_config_file(cmake/smmvarsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/smmvarsConfig.cmake
                              INSTALL_DESTINATION ${SMMVARS_CMAKE_DIR})
# Before 1.0 a minor release may change the interface: only the same minor version matches.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/smmvarsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/smmvarsConfig.cmake
              ${PROJECT_BINARY_DIR}/smmvarsConfigVersion.cmake DESTINATION ${SMMVARS_CMAKE_DIR})
