include(CMakePackageConfigHelpers)

# Half an install is worse than none: before the first file is copied, every
# built file the install takes must exist, or nothing is installed.
install(CODE "
  foreach(built \"$<TARGET_FILE:kelvarin>\" \"$<TARGET_FILE:kelvarin_cli>\")
    if(NOT EXISTS \"\${built}\")
      message(FATAL_ERROR \"\${built} has not been built, so nothing was installed: run `cmake --build ${PROJECT_BINARY_DIR}` first\")
    endif()
  endforeach()")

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
