# kestrova_man_page(TARGET SUMMARY): the tool's manual page, made by help2man
# from its own --help and --version (so the two cannot drift), compressed, and
# installed to share/man/man1. Only where the tools run on the build machine:
# not in the Windows or the fuzz builds. Each tool named goes on the global
# property KESTROVA_MAN_TOOLS, for the test that renders every page.
include(GNUInstallDirs)
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32 AND NOT KESTROVA_FUZZ)
  find_program(KESTROVA_HELP2MAN help2man)
  find_program(KESTROVA_GZIP gzip REQUIRED)
  if(NOT KESTROVA_HELP2MAN)
    message(WARNING "help2man not found: no manual pages (tools/install-deps.sh installs it)")
  endif()
endif()

function(kestrova_man_page target summary)
  if(CMAKE_CROSSCOMPILING OR WIN32 OR KESTROVA_FUZZ OR NOT KESTROVA_HELP2MAN)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
            ${KESTROVA_HELP2MAN} --no-info --section=1 --name=${summary} --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${KESTROVA_GZIP} -9nf ${page}
    DEPENDS ${target}
    COMMENT "Manual page ${target}.1"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  set_property(GLOBAL APPEND PROPERTY KESTROVA_MAN_TOOLS ${target})
endfunction()
