#pragma once
// The clip's sound, played to the system output (the sound server's default
// sink) while the clip plays, as Resolve plays a timeline's sound: a tone of
// the given pitch, 48 kHz float stereo. This is the editing application's own
// sound that Studio can record.
#include <atomic>
#include <string>
#include <thread>

namespace resolvehost {

class ClipSound {
 public:
  ClipSound() = default;
  ~ClipSound() { Stop(); }
  ClipSound(const ClipSound&) = delete;
  ClipSound& operator=(const ClipSound&) = delete;

  // Starts playing `hz` for `seconds`; false with a reason when there is no
  // sound server.
  bool Start(double hz, double seconds, std::string* error);
  // Stops and waits for what was written to play out.
  void Stop();

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace resolvehost
