#pragma once
// Which tracks of the picked participant are forwarded, and the codec
// announcement that follows a change of them.
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "bridge/livekit/room.h"

namespace meetrelay {

// "h264", "h265" or "" for the MIME type, letters in any case.
std::string codecOf(const std::string& mimeType);

// True for audio, and for video whose codec the players take.
bool playable(const livekit::publication& pub);

// The participant's one publication of the kind that would be forwarded:
// the playable one with the smallest SID, else the unplayable one with the
// smallest SID; none without a publication of the kind.
std::shared_ptr<livekit::publication> chosen(const livekit::participant& p, const std::string& kind);

bool wanted(const std::string& picked, const livekit::participant& p, const livekit::publication& pub);

// Brings the participant's subscriptions in line with `wanted`.
void subscribe(bridge& b, const std::string& picked, const livekit::participant& p);

void forget(bridge& b, const std::string& sid);
void drop(bridge& b, livekit::publication& pub);

// The room client's track-subscribed callback.
void subscribed(bridge& b, std::shared_ptr<remoteTrack> track, std::shared_ptr<livekit::publication> pub,
                std::shared_ptr<livekit::participant> p);

// The announce timer's action: closes the sessions, emits "selected".
void announceCodec(bridge& b);

// Milliseconds between the last new forward and "selected".
inline constexpr int kAnnounceDelayMs = 500;

}  // namespace meetrelay
