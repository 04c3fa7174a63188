/*
 * Runs a LiveKit server and headless Chromium participants as child processes for room tests.
 * liveKitServer::start writes a loopback-only config with the class's key pair into a fresh /tmp
 * folder, spawns the server in its own process group and polls its HTTP port until it answers;
 * token and api mint JWTs with that key pair for joining and for RoomService calls. publishers
 * runs a small HTTP server on its own thread that serves the publisher page and the LiveKit client
 * script to each Chromium it spawns. It also stores the reports those pages POST back, which
 * waitFor and last read under one mutex with a condition variable. Both classes end their children
 * through stop, which signals the whole process group.
 */
#include "tests/meetrelay_room/livekit_kit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace roomtest {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binding to port 0 makes the kernel pick a free loopback port, which getsockname reads back; the
// socket is closed so the server can bind that port itself.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// args is taken by value because argv needs non-const char pointers into it. The child's stdout is
// opened on `log` (created 0600, truncated) and stderr is duplicated onto it; setpgroup 0 makes
// the child lead a new group whose id equals its pid, which stop relies on. Returns -1 when
// spawning fails.
pid_t spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A negative pid signals the whole group, so the processes the child started end as well. It polls
// 50 times at 100 ms, about 5 s, then sends SIGKILL and waits without a limit, so the child is
// reaped either way.
void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(-pid, sig);
  int status;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(100000);
  }
  ::kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// mkdtemp fills in the trailing XXXXXX in place; an empty string means the folder could not be
// made.
std::string tempDir(const char* pattern) {
  std::string p = std::string("/tmp/") + pattern;
  std::vector<char> buf(p.begin(), p.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : "";
}

}  // namespace

// The first non-empty one wins: PELKO_LIVEKIT_DIR=/opt/lk gives /opt/lk; otherwise
// XDG_CACHE_HOME=/c gives /c/pelko/livekit; otherwise HOME is used, or /root when HOME is unset.
std::string liveKitDir() {
  if (const char* d = getenv("PELKO_LIVEKIT_DIR"); d && *d) return d;
  if (const char* c = getenv("XDG_CACHE_HOME"); c && *c) return std::string(c) + "/pelko/livekit";
  const char* home = getenv("HOME");
  return std::string(home ? home : "/root") + "/.cache/pelko/livekit";
}

// The server's log level: info, or what PELKO_LIVEKIT_LOG_LEVEL asks for
// (the folder of a server started so is kept, log included).
static std::string logLevel() {
  const char* l = getenv("PELKO_LIVEKIT_LOG_LEVEL");
  // Only debug or warn pass through; any other value, such as error, gives info.
  return l && (std::string(l) == "debug" || std::string(l) == "warn") ? l : "info";
}

liveKitServer::~liveKitServer() {
  kill();
  // A diagnostics run (a log level asked for) keeps the server's log.
  if (!dir_.empty() && !getenv("PELKO_LIVEKIT_LOG_LEVEL")) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool liveKitServer::start(std::string& why) {
  std::string binary = liveKitDir() + "/server";
  if (access(binary.c_str(), X_OK) != 0) {
    why = "no LiveKit server at " + binary + " (scripts/deps.sh installs it where Go exists)";
    return false;
  }
  dir_ = tempDir("livekit-XXXXXX");
  // Two ports: port_ for HTTP and signalling, which url() and api use, and the UDP port for media,
  // which rtcPort() exposes.
  port_ = freePort();
  int rtcPort = rtcPort_ = freePort();
  std::ofstream config(dir_ + "/config.yaml");
  // Loopback only: no external address lookup, candidates on 127.0.0.1.
  config << "port: " << port_ << "\n"
         << "bind_addresses: [\"127.0.0.1\"]\n"
         << "rtc:\n"
         << "  udp_port: " << rtcPort << "\n"
         << "  tcp_port: 0\n"
         << "  node_ip: 127.0.0.1\n"
         << "  use_external_ip: false\n"
         << "  enable_loopback_candidate: true\n"
         << "  interfaces:\n    includes: [\"lo\"]\n"
         << "keys:\n  " << key << ": " << secret << "\n"
         << "logging:\n  level: " << logLevel() << "\n";
  // The file is closed, and so flushed, before the spawn so that the server reads all of it.
  config.close();
  pid_ = spawn({binary, "--config", dir_ + "/config.yaml"}, dir_ + "/server.log");
  if (pid_ <= 0) {
    why = "the LiveKit server did not start";
    return false;
  }
  httplib::Client c("127.0.0.1", port_);
  // Up to 200 tries at 50 ms, about 10 s. Each try also checks whether the server has exited, and
  // then sets pid_ to -1 so that kill does not signal a reaped pid.
  for (int i = 0; i < 200; ++i) {
    if (auto res = c.Get("/")) {
      if (res->status == 200) return true;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why = "the LiveKit server ended: " + log();
      return false;
    }
    usleep(50000);
  }
  why = "the LiveKit server did not answer: " + log();
  return false;
}

// SIGKILL makes stop's wait short; resetting pid_ makes a later call, such as the destructor's
// after a test's own kill, do nothing.
void liveKitServer::kill() {
  stop(pid_, SIGKILL);
  pid_ = -1;
}

std::string liveKitServer::log() const {
  return readFile(dir_ + "/server.log");
}

// The grants cover only the named room; publish false gives a participant that can only subscribe.
// The token lives for mintToken's default 3600 s.
std::string liveKitServer::token(const std::string& identity, const std::string& room, bool publish) const {
  return mintToken(key, secret, identity,
                   {{"room", room}, {"roomJoin", true}, {"canPublish", publish}, {"canSubscribe", true}});
}

// Each call mints a fresh admin token scoped to the room and valid for 60 s. The body is parsed
// without exceptions, so invalid JSON becomes a discarded value while the call still returns true
// on status 200.
bool liveKitServer::api(const std::string& method, const std::string& room, const json& body, json* out) {
  std::string admin =
      mintToken(key, secret, "test-admin",
                {{"room", room}, {"roomAdmin", true}, {"roomCreate", true}, {"roomList", true}}, 60);
  httplib::Client c("127.0.0.1", port_);
  httplib::Headers h = {{"Authorization", "Bearer " + admin}};
  auto res = c.Post("/twirp/livekit.RoomService/" + method, h, body.dump(), "application/json");
  if (!res || res->status != 200) return false;
  if (out) *out = json::parse(res->body, nullptr, false);
  return true;
}

bool liveKitServer::removeParticipant(const std::string& room, const std::string& identity) {
  return api("RemoveParticipant", room, {{"room", room}, {"identity", identity}});
}

bool liveKitServer::deleteRoom(const std::string& room) {
  return api("DeleteRoom", room, {{"room", room}});
}

std::vector<std::string> liveKitServer::participants(const std::string& room) {
  json out;
  std::vector<std::string> ids;
  // A failed call or a response that is not an object gives an empty list; a participant without
  // an identity adds "".
  if (!api("ListParticipants", room, {{"room", room}}, &out) || !out.is_object()) return ids;
  for (auto& p : out.value("participants", json::array())) ids.push_back(p.value("identity", ""));
  return ids;
}

// The page and the client script are read once and copied into the handlers. The report handler
// replaces any earlier report for the same id and wakes every waiter.
publishers::publishers() {
  std::string page = readFile(std::string(ROOM_TEST_DIR) + "/publisher.html");
  std::string client = readFile(liveKitDir() + "/livekit-client-" LIVEKIT_CLIENT_VERSION ".umd.js");
  server_.Get("/publisher", [page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  server_.Get("/livekit-client.js", [client](const httplib::Request&, httplib::Response& res) {
    res.set_content(client, "application/javascript");
  });
  server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    json j = json::parse(req.body, nullptr, false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      reports_[req.get_param_value("id")] = std::move(j);
    }
    changed_.notify_all();
    res.status = 204;
  });
  // Binding before listening makes port_ known before the serving thread starts; the wait that
  // follows ensures the URL open hands to Chromium is already being served.
  port_ = server_.bind_to_any_port("127.0.0.1");
  serving_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The ids are copied under the lock and closed after it is released, because close takes mu_
// itself and std::mutex is not recursive; stopping the server then lets listen return so the join
// ends.
publishers::~publishers() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, b] : browsers_) ids.push_back(id);
  }
  for (auto& id : ids) close(id);
  server_.stop();
  if (serving_.joinable()) serving_.join();
}

bool publishers::open(const std::string& id, const std::string& url, const std::string& token,
                      const std::string& codec, bool audio, std::string& why,
                      const std::vector<std::string>& chromiumArgs) {
  // A missing client script is reported before any Chromium is spawned.
  if (access((liveKitDir() + "/livekit-client-" LIVEKIT_CLIENT_VERSION ".umd.js").c_str(), R_OK) != 0) {
    why = "no livekit-client in " + liveKitDir() + " (scripts/deps.sh installs it where npm exists)";
    return false;
  }
  // Each Chromium gets its own profile folder, which also holds its log and is removed by close.
  std::string profile = tempDir("lk-publisher-XXXXXX");
  // width and height are read now, so changing them affects only pages opened later.
  httplib::Params q = {{"id", id},
                       {"url", url},
                       {"token", token},
                       {"codec", codec},
                       {"audio", audio ? "1" : "0"},
                       {"width", std::to_string(width)},
                       {"height", std::to_string(height)}};
  std::string page =
      "http://127.0.0.1:" + std::to_string(port_) + "/publisher?" + httplib::detail::params_to_query_str(q);
  std::vector<std::string> args = {"chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--use-fake-device-for-media-stream",
                                   "--use-fake-ui-for-media-stream",
                                   "--allow-loopback-in-peer-connection",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--disable-features=WebRtcHideLocalIpsWithMdns"};
  // Extra arguments go before the page, so the URL stays the last argument.
  args.insert(args.end(), chromiumArgs.begin(), chromiumArgs.end());
  args.push_back(page);
  pid_t pid = spawn(args, profile + "/chromium.log");
  if (pid <= 0) {
    why = "chromium did not start";
    return false;
  }
  // The browser is registered only after the spawn has succeeded.
  std::lock_guard<std::mutex> lock(mu_);
  browsers_[id] = {pid, profile};
  return true;
}

// An unknown id does nothing. The entry is removed under the lock but the process is stopped
// outside it, since stop may wait 5 s and the report handler needs mu_. The id's last report stays
// readable through last.
void publishers::close(const std::string& id) {
  std::pair<pid_t, std::string> b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = browsers_.find(id);
    if (it == browsers_.end()) return;
    b = it->second;
    browsers_.erase(it);
  }
  stop(b.first, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(b.second, ec);
}

// The predicate runs under mu_, once at once and again after each report. The result is a copy of
// the first matching report, or null JSON when the timeout passes first.
json publishers::waitFor(const std::string& id, const std::function<bool(const json&)>& pred,
                         std::chrono::seconds timeout) {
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

// Null JSON when the page has not reported yet.
json publishers::last(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = reports_.find(id);
  return it == reports_.end() ? json() : it->second;
}

}  // namespace roomtest
