# The Windows release files and where a release package (tools/package.sh,
# cmake --install) puts them:
#   bin/KestrovaSer.dll       the DLL (the host programs are installed beside it)
#   lib/libKestrovaSer.a      import library for MinGW
#   lib/KestrovaSer.lib       COFF import library for Microsoft's linker
#   lib/KestrovaSer.def       the exports and their ordinals
# The header, the guides and the licence come from the top-level CMakeLists.

# COFF import library, made by llvm-dlltool in the short-import form that
# Microsoft's linker takes. For the 32-bit DLL it is made from the decorated
# stdcall names (the symbols a 32-bit compiler references, _IniComm@4) with the
# decoration killed (-k) in the names imported, so each binds to the
# undecorated export IniComm. The 64-bit calls are not decorated: its .def
# holds the plain export names.
find_program(KESTROVA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(KESTROVA_LLVM_DLLTOOL)
  set(kestrova_coff_lib ${CMAKE_BINARY_DIR}/KestrovaSer.lib)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(kestrova_coff_machine i386)
    set(kestrova_coff_kill -k)
  else()
    set(kestrova_coff_machine i386:x86-64)
    set(kestrova_coff_kill)
  endif()
  add_custom_command(
    OUTPUT ${kestrova_coff_lib}
    COMMAND ${CMAKE_COMMAND} -E remove -f ${kestrova_coff_lib}
    COMMAND ${KESTROVA_LLVM_DLLTOOL} -m ${kestrova_coff_machine} ${kestrova_coff_kill}
            -d ${kestrova_import_def} -D KestrovaSer.dll -l ${kestrova_coff_lib}
    DEPENDS ${kestrova_import_def}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "COFF import library KestrovaSer.lib"
    VERBATIM)
  add_custom_target(KestrovaSer_coff_lib ALL DEPENDS ${kestrova_coff_lib})
  install(FILES ${kestrova_coff_lib} DESTINATION lib COMPONENT dev)
else()
  message(WARNING "llvm-dlltool not found: no KestrovaSer.lib for Microsoft's linker (install llvm)")
endif()

install(TARGETS KestrovaSer LIBRARY DESTINATION bin COMPONENT lib)
install(FILES ${kestrova_implib} ${CMAKE_BINARY_DIR}/KestrovaSer.def DESTINATION lib COMPONENT dev)
