#pragma once
// A webrtcbin WHEP player that takes H.265 (the Chromium here has no H.265):
// it depayloads and parses what arrives and counts the pictures. It does not
// decode: Debian's libde265 element crashes on x265's streams here.
#include <atomic>
#include <string>

typedef struct _GstElement GstElement;

namespace roomtest {

class h265Player {
 public:
  h265Player() = default;
  ~h265Player();
  h265Player(const h265Player&) = delete;
  h265Player& operator=(const h265Player&) = delete;
  // Offers to `path` on 127.0.0.1:`port`; false with the reason when the
  // session was not made.
  bool start(int port, const std::string& path, std::string& why);
  int pictures() const { return pictures_.load(); }
  int width() const { return width_.load(); }
  int height() const { return height_.load(); }

  std::atomic<int> pictures_{0}, width_{0}, height_{0};

 private:
  GstElement* pipeline_ = nullptr;
};

// Writes `count` pictures of `width`x`height` as an H.265 stream (Annex B,
// a key picture each second at 25/s); false when the encoder is missing.
bool writeH265(const std::string& path, int count, int width, int height, std::string& why);

}  // namespace roomtest
