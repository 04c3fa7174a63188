#pragma once
// A meeting server for the tests: plain HTTP on 127.0.0.1. What it answers
// depends on the meeting code the request carries: the code's text before
// its first "-" names the case (see fixture.cpp).
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace testing_meetrelay {

struct recordedRequest {
  std::string method, path, contentType, body;
};

class meetingServer {
 public:
  meetingServer();
  ~meetingServer();

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<recordedRequest> requests();
  bool waitRequests(size_t count);
  size_t trapHits();
  void releaseHangs();
  // The "live" case grants the room at `wsUrl` with a token from `mint`
  // (called for every request).
  void setLiveRoom(std::string wsUrl, std::function<std::string()> mint);

 private:
  void answer(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<recordedRequest> requests_;
  size_t trapHits_ = 0;
  bool released_ = false;
  std::string liveUrl_;
  std::function<std::string()> mint_;
};

// The grant the "grant" case answers: the room and sources Studio must see.
nlohmann::json grantedAccessEvent();
// The same grant with 1500 sources.
nlohmann::json wideAccessEvent();

}  // namespace testing_meetrelay
