// pelko-meeting: a meeting server for one review meeting on this machine. It
// grants access to the meeting's LiveKit room (the access API meetrelay
// asks), mints the room tokens, lists who is in the room as the meeting's
// sources, and hands participants the page that joins the room and publishes
// the browser's camera and microphone.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "hosts/meeting/livekit_token.h"

namespace {

using json = nlohmann::json;
using pelko::meeting::MintToken;

// Settings from the command line and the environment, shared read-only by every handler after main
// fills it.
struct Config {
  std::string livekit;  // ws:// or wss:// address of the room's server
  std::string room = "review";
  std::string code = "review";
  std::string password;  // empty: none asked
  std::string key, secret;
  int port = 0;
  std::string page, client;  // the participants' page and LiveKit's JavaScript client
};

// Printed to stderr on any bad or missing argument; main then exits with status 2.
const char* kUsage =
    "usage: pelko-meeting --livekit ws://HOST:PORT [--room NAME] [--code CODE] [--port N]\n"
    "                     [--password-file FILE] [--page publisher.html --client livekit-client.umd.js]\n"
    "       LIVEKIT_API_KEY and LIVEKIT_API_SECRET name the LiveKit server's key pair.\n";

// Reads the whole file. `ok` stays true when the stream ended at end of file, so an empty readable
// file still counts as read.
std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return s.str();
}

// Each character takes the low 4 bits of one random_device draw, so n characters give 4n random
// bits; e.g. 8 gives 32.
std::string RandomHex(size_t n) {
  std::random_device rd;
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[rd() & 15];
  return out;
}

void Answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The room's participants as the meeting's sources: who publishes, from the
// LiveKit server's own API.
json Sources(const Config& cfg) {
  // Stays an empty array when the server cannot be reached, answers other than 200, or the body is
  // not a JSON object, so Access still answers.
  json sources = json::array();
  std::string http = cfg.livekit;
  if (http.rfind("ws://", 0) == 0) http = "http://" + http.substr(5);
  if (http.rfind("wss://", 0) == 0) http = "https://" + http.substr(6);
  httplib::Client client(http);
  client.set_connection_timeout(2);
  client.set_read_timeout(3);
  const std::string admin =
      MintToken(cfg.key, cfg.secret, "pelko-meeting", {{"room", cfg.room}, {"roomAdmin", true}}, 60);
  auto res =
      client.Post("/twirp/livekit.RoomService/ListParticipants", {{"Authorization", "Bearer " + admin}},
                  json({{"room", cfg.room}}).dump(), "application/json");
  if (!res || res->status != 200) return sources;
  json list = json::parse(res->body, nullptr, false);
  if (!list.is_object()) return sources;
  for (const json& p : list.value("participants", json::array())) {
    // Only participants with at least one track count as sources; watchers that publish nothing
    // are left out.
    if (!p.is_object() || p.value("tracks", json::array()).empty()) continue;
    sources.push_back({{"identity", p.value("identity", "")},
                       {"name", p.value("name", p.value("identity", ""))},
                       {"isOnline", true}});
  }
  return sources;
}

// Checks in order: a JSON body with a string accessToken (400), a token equal to the meeting code
// (404), then the password when one is set (401), then a non-empty participantName (400). Only
// then does it mint a token.
void Access(const Config& cfg, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("accessToken") || !body["accessToken"].is_string()) {
    Answer(res, 400,
           {{"success", false}, {"code", "bad_request"}, {"error", "The request is not understood"}});
    return;
  }
  if (body["accessToken"].get<std::string>() != cfg.code) {
    std::cerr << "access refused: no such meeting\n";
    Answer(res, 404, {{"success", false}, {"code", "meeting_not_found"}, {"error", "No such meeting"}});
    return;
  }
  // A missing password reads as empty, which passes only when no password is configured.
  const std::string password = body.value("password", "");
  if (!cfg.password.empty() && password != cfg.password) {
    std::cerr << "access refused: wrong password\n";
    Answer(res, 401, {{"success", false}, {"code", "wrong_password"}, {"error", "The password is wrong"}});
    return;
  }
  const std::string name = body.value("participantName", "");
  if (name.empty()) {
    Answer(res, 400, {{"success", false}, {"code", "name_required"}, {"error", "A name is required"}});
    return;
  }
  // Studio watches and never publishes.
  const std::string identity = "monitor-" + RandomHex(8);
  const json grants = {{"room", cfg.room}, {"roomJoin", true}, {"canPublish", false}, {"canSubscribe", true}};
  std::cerr << "access granted to " << name << " as " << identity << "\n";
  Answer(res, 200,
         {{"success", true},
          {"data",
           {{"token", MintToken(cfg.key, cfg.secret, identity, grants, 3600, name)},
            {"wsUrl", cfg.livekit},
            {"room", {{"name", cfg.room}}},
            {"sources", Sources(cfg)}}}});
}

}  // namespace

// Parses the flags, requires the LiveKit key pair, and reads the password and page files. It
// blocks the stop signals, registers the handlers, and binds to 127.0.0.1. It prints the meeting
// address and serves until a signal stops the server.
int main(int argc, char** argv) {
  Config cfg;
  std::string password_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the flag's argument and advances i past it; a flag given last with no argument prints
    // usage and exits.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << kUsage;
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--livekit") {
      cfg.livekit = value();
    } else if (a == "--room") {
      cfg.room = value();
    } else if (a == "--code") {
      cfg.code = value();
    } else if (a == "--port") {
      // atoi gives 0 for text that is no number, which then means "any free port".
      cfg.port = atoi(value().c_str());
    } else if (a == "--password-file") {
      password_file = value();
    } else if (a == "--page") {
      cfg.page = value();
    } else if (a == "--client") {
      cfg.client = value();
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  const char* key = getenv("LIVEKIT_API_KEY");
  const char* secret = getenv("LIVEKIT_API_SECRET");
  if (cfg.livekit.empty() || !key || !*key || !secret || !*secret || cfg.code.empty() ||
      cfg.page.empty() != cfg.client.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  cfg.key = key;
  cfg.secret = secret;
  bool ok = true;
  if (!password_file.empty()) {
    cfg.password = ReadFile(password_file, &ok);
    // Drops trailing newlines and carriage returns, so a password file ending in a newline matches
    // the typed password.
    while (!cfg.password.empty() && (cfg.password.back() == '\n' || cfg.password.back() == '\r')) {
      cfg.password.pop_back();
    }
    if (!ok) {
      std::cerr << "pelko-meeting: cannot read " << password_file << "\n";
      return 2;
    }
  }
  std::string page, client;
  if (!cfg.page.empty()) {
    bool page_ok = true, client_ok = true;
    page = ReadFile(cfg.page, &page_ok);
    client = ReadFile(cfg.client, &client_ok);
    // An empty page or client is refused as well, since the GET routes register only when the page
    // is non-empty.
    if (!page_ok || !client_ok || page.empty() || client.empty()) {
      std::cerr << "pelko-meeting: cannot read the participants' page or client\n";
      return 2;
    }
  }

  // Signals end the server from a thread of their own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked before any thread starts, so the server's threads inherit the mask and the signals
  // reach only the waiter's sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  std::mutex reports_mu;
  // One body per id; a later POST with the same id replaces the earlier one.
  std::map<std::string, std::string> reports;  // the participants' pages report their state here
  server.Post("/api/conferencing/monitor",
              [&cfg](const httplib::Request& req, httplib::Response& res) { Access(cfg, req, res); });
  if (!page.empty()) {
    server.Get("/publisher", [&page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html");
    });
    server.Get("/livekit-client.js", [&client](const httplib::Request&, httplib::Response& res) {
      res.set_content(client, "application/javascript");
    });
    // A participant's entry: the page with a room token for that identity.
    server.Get("/publish", [&cfg](const httplib::Request& req, httplib::Response& res) {
      const std::string identity = req.get_param_value("identity");
      // The "monitor-" prefix is kept for the watcher identities that Access mints.
      if (identity.empty() || identity.rfind("monitor-", 0) == 0) {
        res.status = 400;
        res.set_content("identity required\n", "text/plain");
        return;
      }
      const std::string name = req.has_param("name") ? req.get_param_value("name") : identity;
      const json grants = {
          {"room", cfg.room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", true}};
      httplib::Params q = {{"id", identity},
                           {"url", cfg.livekit},
                           {"token", MintToken(cfg.key, cfg.secret, identity, grants, 3600, name)},
                           {"codec", req.has_param("codec") ? req.get_param_value("codec") : "h264"}};
      // Sends the browser to the page with its id, room address, token and codec in the query; the
      // codec defaults to h264.
      res.set_redirect("/publisher?" + httplib::detail::params_to_query_str(q));
    });
    server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(reports_mu);
      // A missing id parameter reads as the empty string and is stored under that key.
      reports[req.get_param_value("id")] = req.body;
      res.status = 204;
    });
    server.Get("/report", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(reports_mu);
      auto it = reports.find(req.get_param_value("id"));
      if (it == reports.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/json");
    });
  }
  // With --port the bind either succeeds on that port or gives -1. Without it, bind_to_any_port
  // picks a free port and returns it.
  const int port = cfg.port ? (server.bind_to_port("127.0.0.1", cfg.port) ? cfg.port : -1)
                            : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "pelko-meeting: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // Captures the signal set by value, since main's locals are only valid while listen_after_bind
  // runs; stop() makes that call return.
  std::thread waiter([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });
  waiter.detach();
  // Printed only once the port is bound, so a reader of stdout can connect at once.
  std::cout << "meeting http://127.0.0.1:" << port << "/meet/" << cfg.code << std::endl;
  server.listen_after_bind();
  return 0;
}
