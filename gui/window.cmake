# The program: GTK window, embedded page, command line. Included from
# gui/CMakeLists.txt.

include(GNUInstallDirs)

pkg_check_modules(VELMORA_WEBVIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# Page assets, the bridge script and the icons are compiled into the
# executable. The generated source registers its resources from a constructor,
# so it belongs to the executable itself, not to a static library.
set(_velmora_gresource_xml ${CMAKE_CURRENT_SOURCE_DIR}/src/window/velmora.gresource.xml)
set(_velmora_gresource_c ${CMAKE_CURRENT_BINARY_DIR}/velmora_resources.c)
set(_velmora_gresource_files
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/index.html
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/main.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/page.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/scheduler.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/store.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/actions.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/intake.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/tables.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/connection.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/orderbar.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/locate.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/dialog.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/market.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/ladder.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/tape.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/safety.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/orderedit.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/alerts.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/riskbar.js
  ${CMAKE_CURRENT_SOURCE_DIR}/assets/styles.css
  ${CMAKE_CURRENT_SOURCE_DIR}/src/window/bridge.js
  ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png
  ${CMAKE_CURRENT_SOURCE_DIR}/icons/128x128.png
  ${CMAKE_CURRENT_SOURCE_DIR}/icons/256x256.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_velmora_gresource_xml})
add_custom_command(
  OUTPUT ${_velmora_gresource_c}
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${_velmora_gresource_c} --generate-source
          --sourcedir=${CMAKE_CURRENT_SOURCE_DIR} ${_velmora_gresource_xml}
  DEPENDS ${_velmora_gresource_xml} ${_velmora_gresource_files}
  COMMENT "Embedding the page assets"
  VERBATIM)

# The window code is an object library so that its tests link exactly the
# objects the program links, embedded resources included.
file(GLOB_RECURSE VELMORA_WINDOW_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/window/*.cpp)
add_library(velmora_window OBJECT ${VELMORA_WINDOW_SOURCES} ${_velmora_gresource_c})
target_include_directories(velmora_window PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_definitions(velmora_window PRIVATE
  VELMORA_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  VELMORA_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  VELMORA_VERSION_PATCH=${PROJECT_VERSION_PATCH})
# The generated resource source is C and not ours to keep warning-free.
set_source_files_properties(${_velmora_gresource_c} PROPERTIES COMPILE_OPTIONS "-w")
target_link_libraries(velmora_window PUBLIC velmora_shell PkgConfig::VELMORA_WEBVIEW)

add_executable(velmora_gui ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
set_target_properties(velmora_gui PROPERTIES OUTPUT_NAME velmora-gui)
target_link_libraries(velmora_gui PRIVATE velmora_window velmora_shell PkgConfig::VELMORA_WEBVIEW CLI11::CLI11)

# Sanitizer build: libstdc++'s shared-pointer release routine is a template,
# instantiated in our objects with UBSan's vptr check and exported from the
# executable, so WebKit's own calls (its objects carry no RTTI) would land in
# our checked copy and be reported as type errors. The window objects skip the
# vptr check, and the core's and shell's copies stay inside the executable;
# AddressSanitizer and the other checks remain on.
if(VELMORA_SANITIZE)
  target_compile_options(velmora_window PRIVATE -fno-sanitize=vptr)
  target_compile_options(velmora_gui PRIVATE -fno-sanitize=vptr)
  target_link_options(velmora_gui PRIVATE -Wl,--exclude-libs,ALL)
endif()

install(TARGETS velmora_gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/com.tarnwick.velmora.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 32 128 256)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/${_size}x${_size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
    RENAME com.tarnwick.velmora.png)
endforeach()
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME com.tarnwick.velmora.svg)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/com.tarnwick.velmora.metainfo.xml.in
  ${CMAKE_CURRENT_BINARY_DIR}/com.tarnwick.velmora.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/com.tarnwick.velmora.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
velmora_install_manpage(${CMAKE_CURRENT_SOURCE_DIR}/velmora-gui.1.in)
