# Development code-signing PKI and bundle signing.
#
# The PKI (an anchor, the maker's two team identities, a team-less identity and
# a foreign anchor for tests) is generated into the build folder by
# scripts/devpki/make-devpki.sh; nothing of it is committed.
#
#   pelko_sign_bundle(<target> <bundle-dir> TEAM 1|2 [IDENTITY <dir>])
#     signs <bundle-dir> (deep, replacing an old signature) after <target> is built.
#   PELKO_CODESIGN_TOOL  "$<TARGET_FILE:codesign>", the tool the installer runs.
#   PELKO_DEVPKI_DIR     the generated PKI.
include_guard(GLOBAL)

set(PELKO_DEVPKI_DIR "${CMAKE_BINARY_DIR}/devpki" CACHE INTERNAL "Development signing PKI")
set(PELKO_TRUST_ANCHOR_DEFAULT "${PELKO_DEVPKI_DIR}/anchor.pem"
    CACHE STRING "Trust anchor certificate compiled into the code that verifies signatures")
set(PELKO_CODESIGN_TOOL "$<TARGET_FILE:codesign>" CACHE INTERNAL "The codesign tool (generator expression)")
set_property(GLOBAL PROPERTY PELKO_CODESIGN_TOOL "$<TARGET_FILE:codesign>")

list(LENGTH PELKO_TEAM_IDS _pelko_team_count)
if(NOT _pelko_team_count EQUAL 2)
  message(FATAL_ERROR "PELKO_TEAM_IDS must hold two team identifiers, got '${PELKO_TEAM_IDS}'")
endif()
list(GET PELKO_TEAM_IDS 0 PELKO_TEAM_ID_1)
list(GET PELKO_TEAM_IDS 1 PELKO_TEAM_ID_2)
set(PELKO_TEAM_ID_1 "${PELKO_TEAM_ID_1}" CACHE INTERNAL "")
set(PELKO_TEAM_ID_2 "${PELKO_TEAM_ID_2}" CACHE INTERNAL "")

# The team list is a file so that changing the build setting remakes the PKI.
file(WRITE "${CMAKE_BINARY_DIR}/devpki-teams.txt.in" "${PELKO_TEAM_ID_1}\n${PELKO_TEAM_ID_2}\n")
configure_file("${CMAKE_BINARY_DIR}/devpki-teams.txt.in" "${CMAKE_BINARY_DIR}/devpki-teams.txt" COPYONLY)

add_custom_command(
  OUTPUT "${PELKO_DEVPKI_DIR}/anchor.pem" "${PELKO_DEVPKI_DIR}/teams.txt"
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/devpki/make-devpki.sh" "${PELKO_DEVPKI_DIR}"
          "${PELKO_TEAM_ID_1}" "${PELKO_TEAM_ID_2}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/devpki/make-devpki.sh" "${CMAKE_BINARY_DIR}/devpki-teams.txt"
  COMMENT "Development signing PKI"
  VERBATIM)
add_custom_target(pelko_devpki ALL DEPENDS "${PELKO_DEVPKI_DIR}/anchor.pem" "${PELKO_DEVPKI_DIR}/teams.txt")

function(pelko_sign_bundle target bundle_dir)
  cmake_parse_arguments(S "" "TEAM;IDENTITY" "" ${ARGN})
  if(NOT "platform/codesign" IN_LIST PELKO_COMPONENTS OR NOT "tools/codesign" IN_LIST PELKO_COMPONENTS)
    message(FATAL_ERROR "pelko_sign_bundle(${target}): add platform/codesign and tools/codesign to PELKO_COMPONENTS")
  endif()
  if(S_IDENTITY)
    set(identity "${S_IDENTITY}")
  elseif(S_TEAM STREQUAL "1" OR S_TEAM STREQUAL "2")
    set(identity "${PELKO_DEVPKI_DIR}/team${S_TEAM}")
  else()
    message(FATAL_ERROR "pelko_sign_bundle(${target}): TEAM 1 or 2 (or IDENTITY <dir>) is required")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "$<TARGET_FILE:codesign>" --sign "${identity}" --force --deep "${bundle_dir}"
    COMMENT "Signing ${bundle_dir}"
    VERBATIM)
  add_dependencies(${target} codesign pelko_devpki)
endfunction()
