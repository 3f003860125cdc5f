# What a host's build finds in an install tree: lib/pkgconfig/kestrovaser.pc
# and lib/cmake/KestrovaSer (config, version, imported target), for the Linux
# library and for each Windows DLL (a MinGW cross host finds those with the
# same find_package and pkg-config). Both point at the tree relative to their
# own place, so an unpacked archive works wherever it lies.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTROVA_DEV_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(WIN32)
  # The DLL in bin/, its import libraries in lib/; MinGW links libKestrovaSer.a,
  # Microsoft's linker KestrovaSer.lib.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KESTROVA_PC_PLATFORM "64-bit Windows DLL")
  else()
    set(KESTROVA_PC_PLATFORM "32-bit Windows DLL")
  endif()
  set(KESTROVA_INSTALLED_LIBRARY ${CMAKE_INSTALL_BINDIR}/KestrovaSer.dll)
  set(KESTROVA_IMPORTED_EXTRA
      "IMPORTED_IMPLIB \"\${_kestrova_prefix}/${CMAKE_INSTALL_LIBDIR}/libKestrovaSer.a\"")
  set(KESTROVA_IMPORTED_AFTER "if(MSVC)
  set_property(TARGET KestrovaSer::KestrovaSer PROPERTY
    IMPORTED_IMPLIB \"\${_kestrova_prefix}/${CMAKE_INSTALL_LIBDIR}/KestrovaSer.lib\")
endif()")
else()
  set(KESTROVA_PC_PLATFORM "Linux shared library")
  set(KESTROVA_INSTALLED_LIBRARY
      ${CMAKE_INSTALL_LIBDIR}/libKestrovaSer.so.${PROJECT_VERSION})
  set(KESTROVA_IMPORTED_EXTRA "IMPORTED_SONAME libKestrovaSer.so.${PROJECT_VERSION_MAJOR}")
  set(KESTROVA_IMPORTED_AFTER "")
endif()

set(pc ${CMAKE_BINARY_DIR}/install/kestrovaser.pc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/kestrovaser.pc.in ${pc} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/KestrovaSerConfig.cmake.in
               ${CMAKE_BINARY_DIR}/install/KestrovaSerConfig.cmake @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/KestrovaSerTargets.cmake.in
               ${CMAKE_BINARY_DIR}/install/KestrovaSerTargets.cmake @ONLY)
# Any 4.x satisfies find_package(KestrovaSer 4), and only for a host of the
# same word size as the library.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/KestrovaSerConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

install(FILES ${pc} DESTINATION ${KESTROVA_DEV_LIBDIR}/pkgconfig COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/install/KestrovaSerConfig.cmake
              ${CMAKE_BINARY_DIR}/install/KestrovaSerConfigVersion.cmake
              ${CMAKE_BINARY_DIR}/install/KestrovaSerTargets.cmake
        DESTINATION ${KESTROVA_DEV_LIBDIR}/cmake/KestrovaSer COMPONENT dev)
