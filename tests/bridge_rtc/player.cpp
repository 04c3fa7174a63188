/*
 * Serves the player page, a WHEP endpoint and a report endpoint on a local HTTP server, and runs
 * headless Chromium against them. The page posts stats as JSON to /report with an id; the handler
 * keeps the latest report per id and wakes waitFor(), which blocks until a predicate holds on that
 * id's latest report. WHEP offers go to the handler given at construction, whose status and body
 * become the response.
 */
#include "tests/bridge_rtc/player.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace rtctest {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Reads j[a], or j[a][b] when `b` is given, as a number; any missing key, non-object or non-number
// gives 0, so predicates can compare before the first report arrives.
double number(const json& j, const char* a, const char* b) {
  if (!j.is_object() || !j.contains(a)) return 0;
  const json& x = j.at(a);
  if (!b) return x.is_number() ? x.get<double>() : 0;
  if (!x.is_object() || !x.contains(b) || !x.at(b).is_number()) return 0;
  return x.at(b).get<double>();
}

player::player(whepHandler whep) : whep_(std::move(whep)) {
  // The page is read once, from the path compiled in as RTC_PLAYER_PAGE; an unreadable file gives
  // an empty page.
  std::string page = readFile(RTC_PLAYER_PAGE);
  server_.Get("/player", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  server_.Post("/whep", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    res.status = whep_(req.body, body);
    if (res.status == 201) {
      res.set_header("Location", "/whep/session");
      res.set_content(body, "application/sdp");
    } else {
      res.set_content(body + "\n", "text/plain");
    }
  });
  server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    // A missing or non-numeric id reads as 0. A body that is not JSON parses to a discarded value
    // without throwing, replaces the last report, and then reads as 0 through number().
    int id = std::atoi(req.get_param_value("id").c_str());
    json j = json::parse(req.body, nullptr, false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      reports_[id] = std::move(j);
    }
    changed_.notify_all();
    res.status = 204;
  });
  // Binding first makes `port_` known before serving starts, and the loop below keeps the
  // constructor from returning before the server accepts requests.
  port_ = server_.bind_to_any_port("127.0.0.1");
  serving_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

player::~player() {
  quit();
  server_.stop();
  if (serving_.joinable()) serving_.join();
}

bool player::launch(int count, std::string& why, bool view) {
  // mkdtemp replaces the XXXXXX in place, so `dir` holds the created folder's name.
  char dir[] = "/tmp/rtc-player-XXXXXX";
  if (!mkdtemp(dir)) {
    why = "no profile folder";
    return false;
  }
  profile_ = dir;
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/player?n=" + std::to_string(count) +
                    "&whep=/whep" + (view ? "" : "&view=0");
  std::vector<std::string> args = {
      "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile_, "--autoplay-policy=no-user-gesture-required",
      // plain addresses in candidates, no mDNS names
      "--disable-features=WebRtcHideLocalIpsWithMdns", url};
  // Its own process group: its helpers end with it.
  chromium_ = std::make_unique<pelko::testkit::Child>(args);
  if (!chromium_->started()) {
    chromium_.reset();
    why = "chromium did not start";
    return false;
  }
  return true;
}

void player::quit() {
  if (chromium_) {
    // Stop is given five seconds before the child is reset.
    chromium_->Stop(std::chrono::seconds(5));
    chromium_.reset();
  }
  if (!profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
    profile_.clear();
  }
}

// The predicate is checked under `mu_` at once and on every report, so a report that already
// satisfies it returns immediately; on timeout the result is a null json.
json player::waitFor(int id, const std::function<bool(const json&)>& pred, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  json found;
  changed_.wait_for(lock, timeout, [&] {
    auto it = reports_.find(id);
    if (it != reports_.end() && pred(it->second)) {
      found = it->second;
      return true;
    }
    return false;
  });
  return found;
}

json player::last(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reports_.find(id);
  // Returns a copy, or null json when that id has not reported yet.
  return it == reports_.end() ? json() : it->second;
}

std::string player::chromiumLog() const {
  return chromium_ ? chromium_->Text() : std::string();
}

}  // namespace rtctest
