# Studio's meeting road: meetrelay as a child and the WHEP player source.
find_package(CURL REQUIRED)
pkg_check_modules(STUDIO_GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0
                  gstreamer-sdp-1.0 gstreamer-webrtc-1.0)
target_sources(pelko-studio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/meeting_child.cpp ${CMAKE_CURRENT_LIST_DIR}/whep_player.cpp)
# webrtcbin's library calls its API unstable; 1.22 is what we build on.
target_compile_definitions(pelko-studio PRIVATE GST_USE_UNSTABLE_API)
target_link_libraries(pelko-studio PRIVATE PkgConfig::STUDIO_GST CURL::libcurl)
if(TARGET meetrelay)
  target_compile_definitions(pelko-studio PRIVATE PELKO_MEETRELAY_BUILT="$<TARGET_FILE:meetrelay>")
  add_dependencies(pelko-studio meetrelay)
endif()
