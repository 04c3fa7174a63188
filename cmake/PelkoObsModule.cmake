# pelko_obs_module(target [DATA dir] [PLUGIN_DIR dir]): builds an OBS module into the standard
# plug-in layout inside the build folder, so a host can load it with
#   obs_add_module_path(<build>/obs-plugins/%module%/bin/64bit, <build>/obs-plugins/%module%/data)
# or open it directly:
#   <build>/obs-plugins/<target>/bin/64bit/<target>.so
#   <build>/obs-plugins/<target>/data/...     (copied from DATA, default ./data)
# PLUGIN_DIR puts it in another folder of the same layout (test-only modules).
# Modules in the standard folder also get install rules (component obs-plugins)
# for the same layout under the install prefix, which `make install` points at
# OBS Studio's per-user plug-in folder:
#   <prefix>/<target>/bin/64bit/<target>.so, <prefix>/<target>/data/...
include_guard(GLOBAL)

find_package(libobs CONFIG REQUIRED GLOBAL)

set(PELKO_OBS_PLUGIN_DIR ${CMAKE_BINARY_DIR}/obs-plugins CACHE INTERNAL "Build-tree OBS plug-in folder")

function(pelko_obs_module target)
  cmake_parse_arguments(M "" "DATA;PLUGIN_DIR" "" ${ARGN})
  if(NOT M_DATA)
    set(M_DATA ${CMAKE_CURRENT_SOURCE_DIR}/data)
  endif()
  if(NOT M_PLUGIN_DIR)
    set(M_PLUGIN_DIR ${PELKO_OBS_PLUGIN_DIR})
  endif()
  set(root ${M_PLUGIN_DIR}/${target})
  target_link_libraries(${target} PRIVATE OBS::libobs)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${root}/bin/64bit
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
  # libobs resolves module symbols at dlopen time; keep our own references
  # defined. Sanitizer runtimes live in the executable, so not there.
  if(NOT PELKO_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()

  file(GLOB_RECURSE data_files CONFIGURE_DEPENDS RELATIVE ${M_DATA} ${M_DATA}/*)
  set(outputs)
  foreach(f IN LISTS data_files)
    add_custom_command(OUTPUT ${root}/data/${f}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${M_DATA}/${f} ${root}/data/${f}
      DEPENDS ${M_DATA}/${f}
      COMMENT "OBS module data ${target}/${f}"
      VERBATIM)
    list(APPEND outputs ${root}/data/${f})
  endforeach()
  add_custom_target(${target}_data ALL DEPENDS ${outputs})
  add_dependencies(${target} ${target}_data)
  set_property(TARGET ${target} PROPERTY PELKO_OBS_MODULE_ROOT ${root})
  if(M_PLUGIN_DIR STREQUAL PELKO_OBS_PLUGIN_DIR)
    install(TARGETS ${target} LIBRARY DESTINATION ${target}/bin/64bit COMPONENT obs-plugins)
    install(DIRECTORY ${M_DATA}/ DESTINATION ${target}/data COMPONENT obs-plugins)
  endif()
endfunction()
