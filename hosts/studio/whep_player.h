// The meeting player: a source that plays meetrelay's WHEP endpoint (H.264
// pictures and Opus sound over WebRTC) into Studio.
#pragma once

namespace pelko::studio {

// Registers the source type "whep_player".
void RegisterWhepPlayer();

}  // namespace pelko::studio
