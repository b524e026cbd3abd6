# The Debian package (make package): the program in /usr/bin, its resources in
# /usr/share/brindlecast, ONNX Runtime in /usr/lib/brindlecast/onnxruntime (the loader looks
# there), the desktop entry, the icons and lintian's overrides. The speech detector's weights
# are compiled into the program.
set(BC_APP_ID "app.brindlecast.desktop")

install(TARGETS brindlecast RUNTIME DESTINATION bin)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/resources/" DESTINATION share/brindlecast
  PATTERN "icons" EXCLUDE
  PATTERN "*.desktop" EXCLUDE)
install(FILES "${CMAKE_SOURCE_DIR}/third_party/onnxruntime/libonnxruntime.so.1"
  DESTINATION lib/brindlecast/onnxruntime
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${CMAKE_SOURCE_DIR}/resources/${BC_APP_ID}.desktop" DESTINATION share/applications)
foreach(icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts "${icon}")
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES "${CMAKE_SOURCE_DIR}/resources/icons/${file}"
    DESTINATION "share/icons/hicolor/${size}/apps" RENAME "${BC_APP_ID}.png")
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/tools/debian/copyright" DESTINATION share/doc/brindlecast)
# What lintian reports of the prebuilt ONNX Runtime and cannot change, each with its reason.
install(FILES "${CMAKE_SOURCE_DIR}/tools/debian/lintian-overrides"
  DESTINATION share/lintian/overrides RENAME brindlecast)
# Debian wants the changelog and the manual page compressed, reproducibly (no name, no time).
foreach(doc "changelog:share/doc/brindlecast:changelog.gz"
    "brindlecast.1:share/man/man1:brindlecast.1.gz")
  string(REPLACE ":" ";" parts "${doc}")
  list(GET parts 0 src)
  list(GET parts 1 dest)
  list(GET parts 2 out)
  execute_process(COMMAND gzip -9nc "${CMAKE_SOURCE_DIR}/tools/debian/${src}"
    OUTPUT_FILE "${BC_GENERATED}/${out}" COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/tools/debian/${src}")
  install(FILES "${BC_GENERATED}/${out}" DESTINATION "${dest}")
endforeach()

# cpack installs what is built and never builds: `make package` builds first, and the package
# test runs while other tests are using the built programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "brindlecast")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Brindlecast")
set(CPACK_PACKAGE_CONTACT "Brindlecast <support@brindlecast.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live voice changer for calls, streams and recordings")
set(CPACK_PACKAGE_DESCRIPTION
  "Brindlecast changes your voice as you speak, with neural voices and effects,\n\
and offers it to other programs through a virtual microphone.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brindlecast.app")
# The shared libraries from dpkg-shlibdeps; the sound server's tools and pkexec (updates) by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIVATE_LIBRARIES "/usr/lib/brindlecast")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pulseaudio-utils | pipewire-pulse")
# gstreamer1.0-libav: the window decodes AAC (.m4a) files with it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# ONNX Runtime is private to the program and opened by path; one folder down from /usr/lib, CPack
# adds no ldconfig run for it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The package marks itself as one, for the updater, and drops the compilers' notes
# (cmake/package_stage.cmake).
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/package_stage.cmake")
include(CPack)
