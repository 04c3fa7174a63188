#pragma once
// Room membership and the participant Studio picked.
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "bridge/livekit/room.h"

namespace meetrelay {

// Connects to the room (plain ws only to a loopback host), then reports the
// publishers and "joined"; "failed" when it cannot.
void join(bridge& b, const std::string& address, const std::string& token);

// Logs the line and emits "failed".
void joinFailed(const std::string& line);

// Emits "participants" with every participant who publishes a picture.
void publishers(bridge& b);

// The "select" op, on the reading task.
void pick(bridge& b, const std::string& identity);

// A participant whose tracks changed.
void changed(bridge& b, const livekit::participant& p);

// The room ended for us; emits "disconnected" with the reason in Studio's words.
void disconnected(bridge& b, livekit::reason why);

// "removed", "ended" or "lost" for the room client's reason; `recorded` is the
// reason the attached room recorded, if there is one.
std::string reasonText(livekit::reason why, bool attached, livekit::reason recorded);

// Detaches everything the bridge holds of the meeting; called by shutdown.
void leave(bridge& b);

}  // namespace meetrelay
