# Where the set-up put the pinned core: ${KORVALE_CACHE}/sing-box-<version>/sing-box.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/singbox.env" _sb_lines REGEX "^SINGBOX_")
foreach(line IN LISTS _sb_lines)
  if(line MATCHES "^([A-Z_]+)=(.*)$")
    set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(DEFINED ENV{KORVALE_CACHE})
  set(_sb_cache "$ENV{KORVALE_CACHE}")
else()
  set(_sb_cache "$ENV{HOME}/.cache/korvale")
endif()
set(KORVALE_SINGBOX "${_sb_cache}/sing-box-${SINGBOX_VERSION}/sing-box"
    CACHE FILEPATH "The pinned sing-box binary the tests run")
if(NOT EXISTS "${KORVALE_SINGBOX}")
  message(WARNING "The pinned sing-box core is missing at ${KORVALE_SINGBOX}: run "
                  "scripts/setup-singbox.sh. The tests that need it will fail until then.")
endif()
