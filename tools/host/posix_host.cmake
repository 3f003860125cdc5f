# The native host program for libKestrovaSer.so, built beside it. It finds the
# library as a host does, by name through the dynamic loader: no link to it at
# build time. Its run path names the library's folder, beside it in the build
# and ../lib once installed; LD_LIBRARY_PATH comes first.
add_executable(kestrova-host
  ${PROJECT_SOURCE_DIR}/tools/host/kestrova_host_posix.c
  ${PROJECT_SOURCE_DIR}/tools/host/host_steps.c)
set_target_properties(kestrova-host PROPERTIES
  C_STANDARD 11
  C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  BUILD_RPATH "$ORIGIN"
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
target_link_options(kestrova-host PRIVATE -Wl,--enable-new-dtags)
target_link_libraries(kestrova-host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(kestrova-host KestrovaSer)
target_compile_definitions(kestrova-host PRIVATE KESTROVA_VERSION="${PROJECT_VERSION}")
