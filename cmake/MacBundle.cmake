# The macOS application bundle (Apple builds only):
#
#   korvale.app/Contents/Info.plist           packaging/macos/Info.plist.in
#   korvale.app/Contents/MacOS/korvale        the application
#   korvale.app/Contents/Helpers/             code other than the application, where
#                                             codesign and notarization expect it
#     korvale-helper                          the daemon
#     sing-box                                the pinned core (cmake/singbox.env)
#   korvale.app/Contents/Resources/
#     install-helper.sh, uninstall-helper.sh  run by the application as root
#     com.korvale.helper.plist.in             the helper's launchd job
#     geosite-category-ads-all.srs, geosite-cn.srs, geoip-cn.srs
#                                             pinned and checksum-checked
#                                             (packaging/macos/rule-sets.lock)
#     korvale.icns                            made from frontend/logo.png
#
# Every program is universal (x86_64 and arm64) when configured with
# -DCMAKE_OSX_ARCHITECTURES="x86_64;arm64" (the workflow does); the core is
# always both. `cmake --build BUILD --target korvale_bundle` assembles the
# Helpers and Resources and signs the bundle (ad hoc unless KORVALE_CODESIGN_IDENTITY names a
# certificate). Everything that is not part of macOS is linked statically
# (fmt header-only, libidn2 from its archives), so the programs need nothing
# outside /usr/lib and /System. It needs Go (for sing-box) and network access or
# KORVALE_RULE_SETS_DIR (for the rule sets), so a plain build leaves it out.
if(NOT APPLE)
  return()
endif()

set(KORVALE_CODESIGN_IDENTITY "-" CACHE STRING "codesign identity for the bundle ('-' = ad hoc)")

set(_pkg "${PROJECT_SOURCE_DIR}/packaging/macos")
set(_out "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_out}")

# Info.plist: configured here once, so nothing is left for CMake's own
# bundle template substitution.
set(KORVALE_VERSION "${PROJECT_VERSION}")
set(KORVALE_ICON_FILE "korvale.icns")
configure_file("${_pkg}/Info.plist.in" "${_out}/Info.plist" @ONLY)
set_target_properties(korvale PROPERTIES
  MACOSX_BUNDLE TRUE
  MACOSX_BUNDLE_INFO_PLIST "${_out}/Info.plist"
  XCODE_ATTRIBUTE_PRODUCT_BUNDLE_IDENTIFIER "com.korvale.mac")
# The deployment target is read when the project starts, so it is given at
# configure time (-DCMAKE_OSX_DEPLOYMENT_TARGET=12.0, as the CI does). 12.0:
# the core is built with Go 1.25 or later, which supports nothing older.
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET STREQUAL "12.0")
  message(WARNING "The bundle declares macOS 12.0; configure with -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0")
endif()

add_custom_command(
  OUTPUT "${_out}/sing-box"
  COMMAND "${_pkg}/build-singbox-darwin.sh" "${_out}/sing-box"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/singbox.env" "${_pkg}/build-singbox-darwin.sh"
  COMMENT "sing-box for darwin/amd64 and darwin/arm64"
  VERBATIM)

set(_rule_sets geosite-category-ads-all.srs geosite-cn.srs geoip-cn.srs)
list(TRANSFORM _rule_sets PREPEND "${_out}/rule-sets/" OUTPUT_VARIABLE _rule_set_files)
add_custom_command(
  OUTPUT ${_rule_set_files}
  COMMAND "${_pkg}/fetch-rule-sets.sh" "${_out}/rule-sets"
  DEPENDS "${_pkg}/rule-sets.lock" "${_pkg}/fetch-rule-sets.sh"
  COMMENT "rule sets (pinned, checksum-checked)"
  VERBATIM)

# The icon: an iconset of the sizes Finder asks for, then iconutil.
set(_iconset "${_out}/korvale.iconset")
set(_icon_cmds "")
foreach(size 16 32 128 256 512)
  math(EXPR double "${size} * 2")
  list(APPEND _icon_cmds
    COMMAND sips -z ${size} ${size} "${PROJECT_SOURCE_DIR}/frontend/logo.png" --out "${_iconset}/icon_${size}x${size}.png"
    COMMAND sips -z ${double} ${double} "${PROJECT_SOURCE_DIR}/frontend/logo.png" --out "${_iconset}/icon_${size}x${size}@2x.png")
endforeach()
add_custom_command(
  OUTPUT "${_out}/korvale.icns"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_iconset}"
  ${_icon_cmds}
  COMMAND iconutil -c icns "${_iconset}" -o "${_out}/korvale.icns"
  DEPENDS "${PROJECT_SOURCE_DIR}/frontend/logo.png"
  COMMENT "application icon"
  VERBATIM)

# The hardened runtime turns on library validation, which an ad hoc
# signature cannot satisfy for anything but the system's own libraries; it
# is for a real identity (with notarization) only.
if(KORVALE_CODESIGN_IDENTITY STREQUAL "-")
  set(_sign_options "")
else()
  set(_sign_options --options runtime)
endif()

set(_res "$<TARGET_BUNDLE_CONTENT_DIR:korvale>/Resources")
set(_helpers "$<TARGET_BUNDLE_CONTENT_DIR:korvale>/Helpers")
add_custom_target(korvale_bundle
  DEPENDS "${_out}/sing-box" ${_rule_set_files} "${_out}/korvale.icns"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_res}" "${_helpers}"
  COMMAND "${CMAKE_COMMAND}" -E copy
    "${_pkg}/install-helper.sh" "${_pkg}/uninstall-helper.sh" "${_pkg}/com.korvale.helper.plist.in"
    ${_rule_set_files} "${_out}/korvale.icns"
    "${_res}"
  COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:korvale-helper>" "${_out}/sing-box" "${_helpers}"
  COMMAND chmod 0755 "${_res}/install-helper.sh" "${_res}/uninstall-helper.sh"
    "${_helpers}/korvale-helper" "${_helpers}/sing-box"
  # Inner executables first, then the bundle itself (no --deep).
  COMMAND codesign --force ${_sign_options} --timestamp=none --sign "${KORVALE_CODESIGN_IDENTITY}"
    "${_helpers}/korvale-helper" "${_helpers}/sing-box"
  COMMAND codesign --force ${_sign_options} --timestamp=none --sign "${KORVALE_CODESIGN_IDENTITY}"
    --identifier com.korvale.mac "$<TARGET_BUNDLE_DIR:korvale>"
  COMMAND codesign --verify --strict --verbose=2 "$<TARGET_BUNDLE_DIR:korvale>"
  COMMENT "korvale.app"
  VERBATIM)
add_dependencies(korvale_bundle korvale korvale-helper)
