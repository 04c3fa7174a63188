#pragma once
// Headless Chromium as a WHEP player: a page served here posts its offer to
// the test's handler and reports its statistics back every quarter second.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/testkit/child.h"

namespace rtctest {

using json = nlohmann::json;

class player {
 public:
  // Answers an offer: the HTTP status and the body (the answer SDP on 201).
  using whepHandler = std::function<int(const std::string& offer, std::string& body)>;

  explicit player(whepHandler whep);
  ~player();
  player(const player&) = delete;
  player& operator=(const player&) = delete;

  // Opens the page with `count` players in one Chromium; without `view`
  // the pictures are not shown.
  bool launch(int count, std::string& why, bool view = true);
  void quit();

  // The newest report of player `id` that satisfies `pred`, or null after
  // the timeout.
  json waitFor(int id, const std::function<bool(const json&)>& pred,
               std::chrono::seconds timeout = std::chrono::seconds(60));
  json last(int id);
  int port() const { return port_; }  // of the page and of POST /whep
  std::string chromiumLog() const;    // its output so far

 private:
  whepHandler whep_;
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
  std::unique_ptr<pelko::testkit::Child> chromium_;
  std::string profile_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, json> reports_;
};

// Count of a JSON number member, 0 when missing.
double number(const json& j, const char* a, const char* b = nullptr);

}  // namespace rtctest
