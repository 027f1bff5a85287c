# velmora_install_manpage(<file.1.in>): fills in the version and release date,
# compresses the page (Debian wants man pages gzipped, without a time stamp)
# and installs it under share/man/man1.
include(GNUInstallDirs)
find_program(VELMORA_GZIP gzip REQUIRED)

function(velmora_install_manpage source)
  get_filename_component(_name ${source} NAME_WLE)
  set(_page ${CMAKE_CURRENT_BINARY_DIR}/${_name})
  configure_file(${source} ${_page} @ONLY)
  add_custom_command(
    OUTPUT ${_page}.gz
    COMMAND ${VELMORA_GZIP} -9 -n -c ${_page} > ${_page}.gz
    DEPENDS ${_page}
    VERBATIM)
  add_custom_target(manpage_${_name} ALL DEPENDS ${_page}.gz)
  install(FILES ${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
