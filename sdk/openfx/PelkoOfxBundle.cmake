# pelko_ofx_bundle(<target> NAME <name> [ROOT <dir>] [IDENTIFIER <id>] [VERSION <x.y.z>])
# Lays a MODULE library out as an OpenFX bundle:
#   <ROOT>/<name>.ofx.bundle/Contents/Linux-x86-64/<name>.ofx
#   <ROOT>/<name>.ofx.bundle/Contents/Info.plist
# ROOT defaults to <build>/ofx-plugins. Only the OpenFX entry points are
# exported. The bundle folder is the target property PELKO_OFX_BUNDLE_DIR.
include_guard(GLOBAL)

set(PELKO_OFX_PLIST_IN ${CMAKE_CURRENT_LIST_DIR}/Info.plist.in CACHE INTERNAL "OpenFX bundle Info.plist template")

function(pelko_ofx_bundle target)
  cmake_parse_arguments(B "" "NAME;ROOT;IDENTIFIER;VERSION" "" ${ARGN})
  if(NOT B_NAME)
    message(FATAL_ERROR "pelko_ofx_bundle: NAME is required")
  endif()
  if(NOT B_ROOT)
    set(B_ROOT ${CMAKE_BINARY_DIR}/ofx-plugins)
  endif()
  if(NOT B_IDENTIFIER)
    set(B_IDENTIFIER "io.pelko.ofx.${B_NAME}")
  endif()
  if(NOT B_VERSION)
    set(B_VERSION "1.0.0")
  endif()
  set(bundle ${B_ROOT}/${B_NAME}.ofx.bundle)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".ofx"
    OUTPUT_NAME ${B_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${bundle}/Contents/Linux-x86-64
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # Catch missing symbols at link time; sanitizer runtimes live in the host
  # executable, so sanitized modules leave theirs open.
  if(NOT PELKO_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${target} PRIVATE pelko_ofx_support)
  set(PELKO_OFX_BUNDLE_EXECUTABLE ${B_NAME}.ofx)
  set(PELKO_OFX_BUNDLE_IDENTIFIER ${B_IDENTIFIER})
  set(PELKO_OFX_BUNDLE_VERSION ${B_VERSION})
  configure_file(${PELKO_OFX_PLIST_IN} ${bundle}/Contents/Info.plist @ONLY)
  set_property(TARGET ${target} PROPERTY PELKO_OFX_BUNDLE_DIR ${bundle})
endfunction()
