#pragma once
// A real LiveKit server on loopback, its room tokens and server API, and
// headless Chromium pages that join its rooms with LiveKit's JavaScript
// client as publishing participants.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "hosts/meeting/livekit_token.h"

namespace roomtest {

using json = nlohmann::json;

// HS256 JWT as LiveKit reads it: issuer the API key, subject the identity,
// the grants in "video".
inline std::string mintToken(const std::string& key, const std::string& secret, const std::string& identity,
                             const json& grants, int seconds = 3600) {
  return pelko::meeting::MintToken(key, secret, identity, grants, seconds);
}

class liveKitServer {
 public:
  ~liveKitServer();
  // Starts the server on 127.0.0.1 with a key pair in a config file of the
  // test's own; false with the reason when it cannot (not installed).
  bool start(std::string& why);
  void kill();  // SIGKILL, as a crash would end it

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string token(const std::string& identity, const std::string& room, bool publish) const;
  // The server API (RoomService over Twirp); true on 200.
  bool removeParticipant(const std::string& room, const std::string& identity);
  bool deleteRoom(const std::string& room);
  // Identities in the room, from the server API.
  std::vector<std::string> participants(const std::string& room);
  std::string log() const;
  pid_t pid() const { return pid_; }
  int rtcPort() const { return rtcPort_; }

  const std::string key = "APIpelkotest";
  const std::string secret = "pelko-test-secret-0123456789abcdef0123456789";

 private:
  bool api(const std::string& method, const std::string& room, const json& body, json* out = nullptr);
  pid_t pid_ = -1;
  int port_ = 0, rtcPort_ = 0;
  std::string dir_;
};

// Chromium pages of LiveKit participants, one Chromium per page.
class publishers {
 public:
  publishers();
  ~publishers();
  // Opens a participant that joins `url` with `token` and publishes the
  // codec ("h264", "vp8", or "none" for sound only), with sound unless `audio` is false.
  // `chromiumArgs` go to that participant's Chromium (e.g. its fake camera's picture file).
  bool open(const std::string& id, const std::string& url, const std::string& token, const std::string& codec,
            bool audio, std::string& why, const std::vector<std::string>& chromiumArgs = {});
  void close(const std::string& id);
  json waitFor(const std::string& id, const std::function<bool(const json&)>& pred,
               std::chrono::seconds timeout = std::chrono::seconds(60));
  json last(const std::string& id);
  // The camera size of pages opened from now on.
  int width = 640, height = 360;

 private:
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, json> reports_;
  std::map<std::string, std::pair<pid_t, std::string>> browsers_;  // pid, profile folder
};

// Where LiveKit's server and JavaScript client are installed.
std::string liveKitDir();

}  // namespace roomtest
