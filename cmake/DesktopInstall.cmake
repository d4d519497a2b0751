# What `cmake --install` puts on a Linux system, and the Debian package made from it: the launcher, its
# desktop entry, the icon at every size of the hicolor theme plus the scalable image, and the AppStream
# metadata that software centres show.
include(GNUInstallDirs)
# Installing (and packaging) takes what is built; it does not build every test program first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(EF_APP_ID "net.emberfield.Launcher" CACHE STRING "Desktop and AppStream id (reverse DNS)")
set(EF_HOMEPAGE_URL "https://emberfield.net" CACHE STRING "The launcher's home page, named in the AppStream metadata")
set(EF_SCREENSHOT_URL "${EF_HOMEPAGE_URL}/screenshots/launcher.png" CACHE STRING "The screenshot software centres show")
# The window's X11 class, which the desktop entry names so that the desktop groups the window with it.
set(EF_WINDOW_CLASS "Emberfield")
string(TIMESTAMP EF_RELEASE_DATE "%Y-%m-%d" UTC)

set(_desk ${CMAKE_BINARY_DIR}/generated/desktop)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/launcher.desktop.in ${_desk}/${EF_APP_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/launcher.metainfo.xml.in ${_desk}/${EF_APP_ID}.metainfo.xml @ONLY)

set(_icon_svg ${CMAKE_SOURCE_DIR}/src/shell/assets/emberfield-icon.svg)
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (librsvg2-bin) is needed to render the desktop icons")
endif()
set(_icons "")
foreach(size 16 22 24 32 36 48 64 72 96 128 192 256 512)
  set(png ${_desk}/icons/${size}/${EF_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${_desk}/icons/${size}
                     COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -f png -o ${png} ${_icon_svg}
                     DEPENDS ${_icon_svg} VERBATIM)
  list(APPEND _icons ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# Built with the launcher, so that an install never meets a missing icon.
add_custom_target(ef_desktop_icons ALL DEPENDS ${_icons})

install(TARGETS emberfield RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_desk}/${EF_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${EF_APP_ID}.svg)
install(FILES ${_desk}/${EF_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The Debian package. Its run-time dependencies are worked out from the launcher's linked libraries by
# dpkg-shlibdeps, so they follow whatever the build links. Named by hand: the certificate store, which libcurl
# only recommends but without whose file every HTTPS request fails ("error setting certificate file"), and Wine,
# which the launcher runs rather than links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME emberfield)
set(CPACK_PACKAGE_VERSION ${EF_VERSION})
set(CPACK_PACKAGE_VENDOR "The Emberfield developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Launcher for the Vyrn game: install, update, addons and play")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Emberfield developers <launcher@emberfield.net>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${EF_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine")
set(CPACK_STRIP_FILES ON)
include(CPack)
