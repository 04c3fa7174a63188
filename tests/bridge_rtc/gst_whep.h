#pragma once
// The WHEP side of a webrtcbin player: the offer/answer exchange shared by the
// relay bench's light receivers and the room test's H.265 player.
#include <string>

typedef struct _GstElement GstElement;

namespace rtctest {

// A max-bundle webrtcbin added to `pipeline` whose ICE agent also gathers on
// loopback, where the endpoint listens.
GstElement* AddLoopbackWebrtc(GstElement* pipeline);

// Offers `webrtc`'s transceivers to http://`host`:`port``path` once its
// candidates are gathered and applies the answer; false with the reason when
// no session was made. The pipeline must be playing.
bool ExchangeWithWhep(GstElement* webrtc, const std::string& host, int port, const std::string& path,
                      std::string& why);

}  // namespace rtctest
