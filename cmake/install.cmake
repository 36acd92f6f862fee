include(CMakePackageConfigHelpers)

install(TARGETS kelvarin EXPORT kelvarinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kelvarin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kelvarinTargets NAMESPACE kelvarin:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvarin)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelvarinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelvarinConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvarin)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelvarinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelvarinConfig.cmake ${PROJECT_BINARY_DIR}/kelvarinConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvarin)

configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvarin.pc.in ${PROJECT_BINARY_DIR}/kelvarin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvarin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
