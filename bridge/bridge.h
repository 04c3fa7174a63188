#pragma once
// The single state record of meetrelay, shared by every task of the process.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace meetrelay {

// One relayed track and one WHEP session; their contents arrive with the
// media path, the maps that hold them are already part of the record.
struct forward;
struct session;
class announceTimer;
namespace livekit {
class room;
}

// The last join whose access was granted, exactly as the "join" op gave it.
struct meeting {
  std::string link;
  std::string password;
  std::string name;
};

struct bridge {
  std::mutex mu;  // guards every field below
  std::shared_ptr<livekit::room> room;
  std::string picked;
  std::map<std::string, std::shared_ptr<forward>> tracks;  // by media kind
  std::map<std::string, std::shared_ptr<session>> sessions;
  std::shared_ptr<announceTimer> announce;
  ::meetrelay::meeting meeting;
  std::map<std::string, bool> requested;  // by track SID: the subscription last asked for
};

}  // namespace meetrelay
