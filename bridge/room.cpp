#include "bridge/room.h"

#include <mutex>
#include <vector>

#include "bridge/whep.h"

namespace meetrelay {

void pick(bridge& b, const std::string& identity) {
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    b.picked = identity;
    b.tracks.clear();
    taken = takeSessionsLocked(b);
  }
  for (auto& s : taken) s->pc->close();
  // The picked participant's tracks are asked for once the room client exists.
}

void leave(bridge& b) {
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    taken = takeSessionsLocked(b);
  }
  for (auto& s : taken) s->pc->close();
}

}  // namespace meetrelay
