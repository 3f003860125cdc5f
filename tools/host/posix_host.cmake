# The native host program for libKestrovaSer.so, built beside it. It finds the
# library as a host does, by name through the dynamic loader (LD_LIBRARY_PATH,
# or the folder it was installed to): no link to it at build time.
add_executable(kestrova-host
  ${PROJECT_SOURCE_DIR}/tools/host/kestrova_host_posix.c
  ${PROJECT_SOURCE_DIR}/tools/host/host_steps.c)
set_target_properties(kestrova-host PROPERTIES
  C_STANDARD 11
  C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(kestrova-host PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(kestrova-host KestrovaSer)
