#include "tests/bridge_rtc/player.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace rtctest {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

double number(const json& j, const char* a, const char* b) {
  if (!j.is_object() || !j.contains(a)) return 0;
  const json& x = j.at(a);
  if (!b) return x.is_number() ? x.get<double>() : 0;
  if (!x.is_object() || !x.contains(b) || !x.at(b).is_number()) return 0;
  return x.at(b).get<double>();
}

player::player(whepHandler whep) : whep_(std::move(whep)) {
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
    int id = std::atoi(req.get_param_value("id").c_str());
    json j = json::parse(req.body, nullptr, false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      reports_[id] = std::move(j);
    }
    changed_.notify_all();
    res.status = 204;
  });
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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  std::string log = profile_ + "/chromium.log";
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);  // its helpers end with it
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int e = posix_spawnp(&chromium_, "chromium", &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    chromium_ = -1;
    why = "chromium did not start";
    return false;
  }
  return true;
}

void player::quit() {
  if (chromium_ > 0) {
    kill(-chromium_, SIGTERM);
    int status;
    for (int i = 0; i < 50; ++i) {
      if (waitpid(chromium_, &status, WNOHANG) == chromium_) break;
      if (i == 49) {
        kill(-chromium_, SIGKILL);
        waitpid(chromium_, &status, 0);
      }
      usleep(100000);
    }
    chromium_ = -1;
  }
  if (!profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
    profile_.clear();
  }
}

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
  return it == reports_.end() ? json() : it->second;
}

std::string player::chromiumLog() const {
  return readFile(profile_ + "/chromium.log");
}

}  // namespace rtctest
