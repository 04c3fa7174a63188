#include "bridge/tests/fixture.h"

#include <nlohmann/json.hpp>

#include "bridge/tests/child.h"

namespace testing_meetrelay {

using nlohmann::json;

namespace {

// Member names in mixed case: the bridge matches them without regard to case.
json grantBody() {
  // The token is kRoomToken, so any line repeating it fails the secret check. Only cam-1 and cam-2
  // have identities, matching grantedAccessEvent.
  return json::parse(R"({
    "success": true,
    "Data": {
      "token": ")" + kRoomToken +
                     R"(",
      "WSURL": "ws://rooms.example/rtc",
      "room": {"Name": "Review A", "sid": "RM_1"},
      "sources": [
        {"identity": "cam-1", "name": "Camera 1", "isOnline": true, "extra": [1, 2]},
        {"identity": "", "name": "nobody", "isOnline": true},
        {"name": "no identity"},
        {"IDENTITY": "cam-2", "name": "Camera 2", "IsOnline": false}
      ]
    },
    "unknown": {"deep": [null, {}]}
  })");
}

// Enough sources that one "access" line is far larger than a pipe's buffer.
json wideSources(const char* onlineMember) {
  // The member name is a parameter so one list serves as server input ("isOnline") and as expected
  // event ("online"). For i = 27: identity "cam-27", 60 'b's, online false.
  json list = json::array();
  for (int i = 0; i < 1500; ++i) {
    list.push_back({{"identity", "cam-" + std::to_string(i)},
                    {"name", std::string(60, static_cast<char>('a' + i % 26))},
                    {onlineMember, i % 2 == 0}});
  }
  return list;
}

json refusalBody() {
  return {{"success", false}, {"code", "wrong_password"}, {"error", "The password is wrong"}};
}

}  // namespace

json grantedAccessEvent() {
  return json::parse(R"({"event": "access", "room": "Review A", "sources": [
    {"identity": "cam-1", "name": "Camera 1", "online": true},
    {"identity": "cam-2", "name": "Camera 2", "online": false}]})");
}

json wideAccessEvent() {
  return {{"event", "access"}, {"room", "Review A"}, {"sources", wideSources("online")}};
}

meetingServer::meetingServer() {
  // 32 worker threads, so requests blocked in "hang" leave others served.
  server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Paths here are short, so the library's regex routing is fine.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
  server_.Post(".*", handler);
  server_.Get(".*", handler);
  // Bound before the thread starts, so port_ is known when the constructor returns; the loop below
  // waits until the server accepts.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

meetingServer::~meetingServer() {
  // Wakes handlers held in the "hang" case before the server is stopped and its thread joined.
  releaseHangs();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<recordedRequest> meetingServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool meetingServer::waitRequests(size_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  // Gives up after 20 seconds and returns false; the predicate is checked again on every notify.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
}

size_t meetingServer::trapHits() {
  std::lock_guard<std::mutex> lock(mu_);
  return trapHits_;
}

void meetingServer::releaseHangs() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  changed_.notify_all();
}

void meetingServer::setLiveRoom(std::string wsUrl, std::function<std::string()> mint) {
  std::lock_guard<std::mutex> lock(mu_);
  liveUrl_ = std::move(wsUrl);
  mint_ = std::move(mint);
}

void meetingServer::answer(const httplib::Request& req, httplib::Response& res) {
  // "/trap" is the redirect target; its hits show whether the client followed the redirect, and
  // they are kept out of requests_.
  if (req.path == "/trap") {
    std::lock_guard<std::mutex> lock(mu_);
    ++trapHits_;
    res.status = 200;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
    changed_.notify_all();
  }
  json body = json::parse(req.body, nullptr, false);
  // A body that is not an object, or lacks accessToken, gives an empty code, which falls to the
  // unknown-case 404.
  std::string code =
      body.is_object() && body.contains("accessToken") ? body["accessToken"].get<std::string>() : "";
  // With no "-", find gives npos and the whole code is the kind; "refuse401-x" gives "refuse401".
  std::string kind = code.substr(0, code.find('-'));

  auto jsonAnswer = [&](int status, const json& j) {
    res.status = status;
    res.set_content(j.dump(), "application/json");
  };
  if (kind == "grant") {
    jsonAnswer(200, grantBody());
  } else if (kind == "live") {
    json g = grantBody();
    std::function<std::string()> mint;
    {
      std::lock_guard<std::mutex> lock(mu_);
      g["Data"]["WSURL"] = liveUrl_;
      mint = mint_;
    }
    // mint runs outside the lock; without one the token is empty.
    g["Data"]["token"] = mint ? mint() : "";
    jsonAnswer(200, g);
  } else if (kind == "nosources") {
    json g = grantBody();
    g["Data"].erase("sources");
    jsonAnswer(200, g);
  } else if (kind == "nobody") {  // only sources without identity
    json g = grantBody();
    g["Data"]["sources"] = json::parse(R"([{"identity": ""}, null, {"name": "x"}])");
    jsonAnswer(200, g);
  } else if (kind == "refuse401" || kind == "refuse503" || kind == "refuse200") {
    // The text after "refuse" is the status: "refuse503" gives 503, always with the same refusal
    // body.
    jsonAnswer(std::stoi(kind.substr(6)), refusalBody());
  } else if (kind == "notoken") {
    json g = grantBody();
    g["Data"]["token"] = "";
    jsonAnswer(200, g);
  } else if (kind == "nourl") {
    json g = grantBody();
    g["Data"].erase("WSURL");
    jsonAnswer(200, g);
  } else if (kind == "wrongtype") {
    json g = grantBody();
    g["Data"]["sources"][0]["isOnline"] = "yes";
    jsonAnswer(200, g);
  } else if (kind == "redirect") {
    res.status = 302;
    res.set_header("Location", base() + "/trap");
    res.set_content("moved", "text/plain");
  } else if (kind == "notjson") {
    res.status = 200;
    res.set_content("<html>maintenance</html>", "text/html");
  } else if (kind == "notjson500") {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain");
  } else if (kind == "padded" || kind == "over") {
    // "padded": the grant ends within the first MiB, spaces fill it and
    // garbage follows that must never be read. "over": the grant itself
    // ends one byte past the first MiB.
    constexpr size_t kMiB = 1024 * 1024;
    // "padded" fills the dump with spaces to exactly 1 MiB, then adds 64 KiB of '#'.
    std::string text = grantBody().dump();
    if (kind == "padded") {
      text.resize(kMiB, ' ');
      text.append(64 * 1024, '#');
    } else {
      json g = grantBody();
      g["pad"] = "";
      size_t base = g.dump().size();
      // The dump with an empty pad measures `base`; adding kMiB + 1 - base characters makes the
      // whole dump 1048577 bytes.
      g["pad"] = std::string(kMiB + 1 - base, 'p');
      text = g.dump();
    }
    res.status = 200;
    res.set_content(text, "application/json");
  } else if (kind == "wide") {
    json g = grantBody();
    g["Data"]["sources"] = wideSources("isOnline");
    jsonAnswer(200, g);
  } else if (kind == "hang") {
    std::unique_lock<std::mutex> lock(mu_);
    // Blocks until releaseHangs, then answers 503.
    changed_.wait(lock, [&] { return released_; });
    res.status = 503;
  } else {
    // The error text echoes the unknown kind.
    jsonAnswer(404, {{"success", false}, {"code", "unknown_case"}, {"error", kind}});
  }
}

}  // namespace testing_meetrelay
