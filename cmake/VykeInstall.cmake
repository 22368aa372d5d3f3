# `cmake --install` puts libvyke.a, the public headers, the CMake package (vykeConfig.cmake:
# find_package(vyke CONFIG REQUIRED) then target_link_libraries(app PRIVATE vyke::vyke)) and
# vyke.pc under the prefix; with the tool built, also bin/vyke.
include(CMakePackageConfigHelpers)

set(vyke_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vyke)

install(TARGETS vyke_lib EXPORT vykeTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/vyke DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT vykeTargets NAMESPACE vyke:: DESTINATION ${vyke_cmake_dir})
configure_package_config_file(cmake/vykeConfig.cmake.in ${PROJECT_BINARY_DIR}/vykeConfig.cmake
                              INSTALL_DESTINATION ${vyke_cmake_dir})
# The file format and the interface may still change between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vykeConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vykeConfig.cmake ${PROJECT_BINARY_DIR}/vykeConfigVersion.cmake
        DESTINATION ${vyke_cmake_dir})

# vyke.pc finds its prefix from its own place (${pcfiledir}), so the installed tree can be moved
# and `cmake --install --prefix` may differ from the configured prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VYKE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH vyke_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" vyke_pc_up "${vyke_pc_up}")
  set(VYKE_PC_PREFIX "\${pcfiledir}/${vyke_pc_up}")
endif()
configure_file(cmake/vyke.pc.in ${PROJECT_BINARY_DIR}/vyke.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vyke.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET vyke_cli)
  install(TARGETS vyke_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
