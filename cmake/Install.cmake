# The installed package: the three shared libraries, the public headers, a
# CMake package (find_package(OLMSound) gives OLMSound::olmsound and
# OLMSound::olmfilesystem) and a pkg-config file, olmsound.pc.
include(CMakePackageConfigHelpers)

set(OLM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OLMSound)

install(TARGETS olmplatform olmfilesystem olmsound EXPORT OLMSoundTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY OLMSound/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OLMSound FILES_MATCHING PATTERN "*.h")
install(FILES OLMFileSystem/include/OLMFileSystem.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OLMFileSystem)
install(EXPORT OLMSoundTargets NAMESPACE OLMSound:: DESTINATION ${OLM_CMAKE_DIR})

configure_package_config_file(cmake/OLMSoundConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/OLMSoundConfig.cmake
  INSTALL_DESTINATION ${OLM_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OLMSoundConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OLMSoundConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/OLMSoundConfigVersion.cmake
  DESTINATION ${OLM_CMAKE_DIR})

configure_file(cmake/olmsound.pc.in ${CMAKE_CURRENT_BINARY_DIR}/olmsound.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/olmsound.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
