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
  // Sessions taken are closed here, and the picked participant's tracks asked
  // for, once sessions and the room client exist.
}

void leave(bridge& b) {
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    taken = takeSessionsLocked(b);
  }
}

}  // namespace meetrelay
