// The meeting player: a source that plays meetrelay's WHEP endpoint (H.264
// pictures and Opus sound over WebRTC) into Studio.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace pelko::studio {

// What the player needs to know of the meeting.
struct MeetingState {
  std::string whep;                                   // the announced WHEP address; empty while none runs
  uint64_t generation = 0;                            // raised by every "selected", every end of meetrelay
  std::string codec;                                  // of the last "selected"; empty: no picture to play
  bool alive = false;                                 // meetrelay runs and has announced its address
  std::chrono::steady_clock::time_point selected_at;  // when the last "select" op went out
  bool selected_once = false;                         // a "select" op went out since Studio started
};

// Where the player hears of the meeting: Studio's meetrelay child.
class MeetingLink {
 public:
  virtual ~MeetingLink() = default;
  virtual MeetingState State() = 0;
  // `changed` runs on another thread after every change.
  virtual int Subscribe(std::function<void()> changed) = 0;
  virtual void Unsubscribe(int id) = 0;
};

// Registers the source type "whep_player". With a meeting, the player plays
// its announced address (unless the "url" setting names another) and starts
// over at every selection; without one (a module in OBS Studio), the address
// in its "url" setting.
void RegisterWhepPlayer(MeetingLink* meeting);

}  // namespace pelko::studio
