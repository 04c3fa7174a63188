// Studio's side of the meeting bridge: meetrelay runs as a child with piped
// standard input and output; Studio writes ops and reads events, one JSON
// object per line, and shows meetrelay's diagnostics in its own log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/whep_player.h"

namespace pelko::studio {

struct Participant {
  std::string identity, name;
  bool playable = false;
};

class MeetingChild : public MeetingLink {
 public:
  static MeetingChild& Get();

  // Starts meetrelay and waits for its "listening" event. `api` (when not
  // empty) becomes the child's PELKO_API_URL.
  bool Start(const std::string& api, std::string* error);
  // Closes meetrelay's input and waits for it to end (signals after a grace time).
  void Stop();
  bool Running();
  pid_t Pid();

  // Writes one op; false when meetrelay does not run or the write failed.
  bool Send(const nlohmann::json& op, std::string* error);

  // The first event named `name` after the one the last call found; false
  // while there is none.
  bool TakeEvent(const std::string& name, nlohmann::json* event);

  std::vector<Participant> Participants();
  MeetingState State() override;

  // Called on the event reader's thread after every event and when meetrelay ends.
  int Subscribe(std::function<void()> changed) override;
  void Unsubscribe(int id) override;

 private:
  MeetingChild() = default;
  void ReadEvents(int fd);
  void ReadDiagnostics(int fd);
  void Ended();
  void Notify();

  std::mutex mu_;
  std::mutex calling_;  // held while listeners are called; never under mu_
  std::condition_variable cv_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool stopping_ = false;
  std::thread events_, diagnostics_;
  MeetingState state_;
  std::vector<Participant> participants_;
  std::vector<nlohmann::json> events_seen_;
  size_t event_cursor_ = 0;  // TakeEvent searches from here
  std::map<int, std::function<void()>> listeners_;
  int next_listener_ = 1;
};

// Ends meetrelay at Studio's end (closing its input).
void StopMeeting();

}  // namespace pelko::studio
