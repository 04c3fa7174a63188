// A WHEP offer as the endpoint takes it: the size limits, then the SDP parser
// the WebRTC stack reads it with, and what the answer side walks of it.
#include <gst/sdp/sdp.h>

#include <cstdint>
#include <string>

#include "bridge/whep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > meetrelay::kMaxOffer) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!meetrelay::offerBeyondLimits(text).empty()) return 0;
  if (text.empty() || text.find('\0') != std::string::npos) return 0;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || !sdp) return 0;
  // Within the limits the parser cannot have found more than there are.
  if (gst_sdp_message_medias_len(sdp) > meetrelay::kMaxOfferMedia) __builtin_trap();
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) (void)gst_sdp_media_get_format(media, i);
    for (guint j = 0; gst_sdp_media_get_attribute_val_n(media, "rtpmap", j); ++j) {
    }
  }
  gchar* again = gst_sdp_message_as_text(sdp);
  g_free(again);
  gst_sdp_message_free(sdp);
  return 0;
}
