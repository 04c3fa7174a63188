#pragma once
// Runs the real meetrelay as Studio does: piped standard input, output and
// error. On destruction the process is ended if still running, and every
// line it wrote is checked for the secrets the tests hand it.
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/testkit/child.h"

namespace testing_meetrelay {

using namespace std::chrono_literals;

// Secrets used by every case; none may ever appear on standard error or in
// an event.
inline const std::string kPassword = "pw-Hunter2-Q9x";
inline const std::string kCodeMark = "mc7Rq2Vd";  // part of every meeting code
inline const std::string kInvite = "inv-Zx81KqW";
inline const std::string kRoomToken = "rt-Mq83xVp-roomtoken";

struct childOptions {
  std::vector<std::string> env;  // NAME=value added to a clean environment
  bool denySockets = false;      // socket(2) fails with EACCES in the program
};

class child {
 public:
  explicit child(childOptions options = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return kid_.pid(); }
  bool started() const { return kid_.started(); }

  void send(const std::string& line) { sendRaw(line + "\n"); }
  void sendRaw(const std::string& bytes);
  // For input the program stops reading midway: a closed pipe is no failure.
  bool trySend(const std::string& line) { return kid_.Send(line); }
  void closeInput() { kid_.CloseInput(); }
  void closeOutput() { kid_.CloseOutput(); }  // Studio stops reading events

  // The next line of standard output, or nullopt on timeout or end.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 20s);
  // The next event; fails the test when the line is no JSON object.
  std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = 20s);
  // Reads "listening" and remembers its address.
  bool readListening();
  const std::string& whepUrl() const { return whepUrl_; }
  const std::string& whepPath() const { return whepPath_; }
  const std::string& token() const { return token_; }
  int port() const { return port_; }

  // Waits until standard error holds at least `count` lines.
  bool waitStderrLines(size_t count, std::chrono::milliseconds timeout = 20s);
  // Waits for a line of standard error containing `text`.
  bool waitStderr(const std::string& text, std::chrono::milliseconds timeout = 20s);
  std::vector<std::string> stderrLines() { return kid_.Lines(pelko::testkit::Stream::err); }

  // The wait status, or nullopt when the process has not ended in time.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s) { return kid_.WaitExit(timeout); }

 private:
  void checkSecrets();

  pelko::testkit::Child kid_;
  std::string whepUrl_, whepPath_, token_;
  int port_ = 0;
};

// One more secret (a minted room token) that no line may hold.
void addSecret(const std::string& secret);

// Lines scanned for secrets so far, over all processes of this test run.
size_t linesChecked();

}  // namespace testing_meetrelay
