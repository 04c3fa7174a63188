// The program as Studio runs it: start-up, the op loop, the exit paths and
// the WHEP endpoint's address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/tests/child.h"
#include "bridge/tests/fixture.h"

namespace testing_meetrelay {
namespace {

using nlohmann::json;

bool exitedZero(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string apiEnv(const meetingServer& server) {
  return "PELKO_API_URL=" + server.base() + "/";
}

std::string joinOp(const std::string& code, const std::string& name = "Ann") {
  return json{
      {"op", "join"}, {"link", "http://127.0.0.1/meet/" + code}, {"password", kPassword}, {"name", name}}
      .dump();
}

// Errno of a TCP connection attempt to addr:port, 0 when it connects.
int connectError(const char* addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = r == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Local addresses of the process's listening TCP sockets on `port`, as
// /proc shows them (hex, network order).
std::vector<std::string> listenersOn(pid_t pid, int port) {
  std::vector<std::string> found;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

TEST(Process, ListeningComesFirstAndTheEndpointAnswersOnLoopbackOnly) {
  child relay;
  ASSERT_TRUE(relay.readListening()) << relay.whepUrl();

  httplib::Client http("127.0.0.1", relay.port());
  auto options = http.Options(relay.whepPath().c_str());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->get_header_value("Accept-Post"), "application/sdp");
  EXPECT_EQ(options->body, "");
  auto post = http.Post(relay.whepPath().c_str(), "v=0\r\n", "application/sdp");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 409);
  EXPECT_EQ(post->get_header_value("Retry-After"), "2");
  EXPECT_EQ(post->body, "no picture forwarded\n");
  auto del = http.Delete((relay.whepPath() + "/NEVERISSUED").c_str());
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  auto get = http.Get(relay.whepPath().c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);

  // Bound to 127.0.0.1 alone: another loopback address is refused, and the
  // only listening socket on the port is 127.0.0.1's.
  EXPECT_EQ(connectError("127.0.0.2", relay.port()), ECONNREFUSED);
  EXPECT_EQ(listenersOn(relay.pid(), relay.port()), std::vector<std::string>{"0100007F"});

  // A token of its own per process.
  child other;
  ASSERT_TRUE(other.readListening());
  EXPECT_NE(other.token(), relay.token());

  relay.closeInput();
  EXPECT_TRUE(exitedZero(relay.waitExit()));
  EXPECT_TRUE(relay.stderrLines().empty());
}

// Plays `pieces` on a new connection to 127.0.0.1:port, `pause` between them,
// and returns what the server wrote and how long until it ended the
// connection.
std::pair<std::string, std::chrono::milliseconds> tryConnection(int port,
                                                                const std::vector<std::string>& pieces,
                                                                std::chrono::milliseconds pause) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(pause);
      if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  timeval tv{40, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  return {answer, took};
}

TEST(Process, TheEndpointHoldsItsReadDeadlines) {
  child relay;
  ASSERT_TRUE(relay.readListening());
  const std::string options = "OPTIONS " + relay.whepPath() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::string> dripped;  // 4 bytes a second
  for (size_t at = 0; at < options.size(); at += 4) dripped.push_back(options.substr(at, 4));
  const std::string post = "POST " + relay.whepPath() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  std::pair<std::string, std::chrono::milliseconds> silent, drip, late;
  std::thread a([&] { silent = tryConnection(relay.port(), {}, 0ms); });
  std::thread b([&] { drip = tryConnection(relay.port(), dripped, 1000ms); });
  // A body 3 s after its headers is still within the whole request's 10 s.
  const std::string last =
      "OPTIONS " + relay.whepPath() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::thread c([&] { late = tryConnection(relay.port(), {post, "v=0\r\n" + last}, 3000ms); });
  a.join();
  b.join();
  c.join();
  // Closed at the 2 s header deadline, not kept for the 30 s keep-alive.
  EXPECT_EQ(silent.first, "");
  EXPECT_GE(silent.second, 1900ms);
  EXPECT_LE(silent.second, 3500ms);
  EXPECT_EQ(drip.first, "");
  EXPECT_GE(drip.second, 1900ms);
  EXPECT_LE(drip.second, 3500ms);
  EXPECT_EQ(late.first.substr(0, late.first.find("\r\n")), "HTTP/1.1 409 Conflict");
  EXPECT_NE(late.first.find("HTTP/1.1 204 No Content"), std::string::npos);  // the next request on it
  relay.closeInput();
  EXPECT_TRUE(exitedZero(relay.waitExit()));
}

TEST(Process, OpLinesAreDecodedByTheirRules) {
  meetingServer server;
  child relay({.env = {apiEnv(server)}});
  ASSERT_TRUE(relay.readListening());

  struct row {
    std::string line;
    std::string logged;  // the diagnostic it gives, or "" for an op served
  };
  const std::vector<row> rows = {
      {"", "unreadable op from Studio: "},
      {"[1,2]", "unreadable op from Studio: not a JSON object"},
      {"null", "unreadable op from Studio: not a JSON object"},
      {R"({"op":"JOIN"})", R"(unknown op "JOIN")"},
      {R"({"op":"nope","password":")" + kPassword + R"("})", R"(unknown op "nope")"},
      {R"({"op":5})", R"(unreadable op from Studio: member "op" is not a string)"},
      {R"({"op":"join","Link":true})", R"(unreadable op from Studio: member "link" is not a string)"},
      // A broken line that holds secrets is reported without quoting it.
      {"{\"op\":\"join\",\"password\":\"" + kPassword + "\x01\",\"link\":\"http://127.0.0.1/meet/grant-" +
           kCodeMark + "\"}",
       "unreadable op from Studio: not JSON"},
      {R"({"op":"select","identity":"cam-1","junk":{"a":[1,{}]}})", ""},
  };
  size_t expected = 0;
  for (const row& r : rows) {
    relay.send(r.line);
    if (r.logged.empty()) continue;
    ASSERT_TRUE(relay.waitStderrLines(++expected)) << r.line;
    EXPECT_EQ(relay.stderrLines().back().rfind(r.logged, 0), 0u) << relay.stderrLines().back();
  }

  // Member names in any case: "OP" is the op, "LINK" the link...
  relay.send(R"({"OP":"join","LINK":"http://127.0.0.1:1/meet/grant-)" + kCodeMark + R"(","PassWord":")" +
             kPassword + R"(","NAME":"Ann","Unknown":[1]})");
  auto event = relay.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, grantedAccessEvent());
  // The fixture's room address is plain ws to another host: refused unjoined.
  EXPECT_EQ(relay.nextEvent(), json({{"event", "failed"}}));
  ++expected;
  ASSERT_TRUE(server.waitRequests(1));
  EXPECT_EQ(
      json::parse(server.requests()[0].body),
      json({{"accessToken", "grant-" + kCodeMark}, {"participantName", "Ann"}, {"password", kPassword}}));

  // ...and a "\r" before the line end is dropped.
  relay.sendRaw("{\"op\":\"refresh\"}\r\n");
  event = relay.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, grantedAccessEvent());

  EXPECT_EQ(relay.stderrLines().size(), expected);  // "select" and the rest were served silently
  relay.closeInput();
  EXPECT_TRUE(exitedZero(relay.waitExit()));
}

TEST(Process, ALineOverTheLimitStopsTheLoop) {
  child relay;
  ASSERT_TRUE(relay.readListening());
  // 65,536 bytes with the line end: still read.
  std::string op = R"({"op":"refresh","pad":")";
  std::string fits = op + std::string(65535 - op.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size() + 1, 65536u);
  relay.send(fits);
  auto event = relay.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["code"], "not_a_link");  // "refresh" before any join

  // One byte more ends the loop, and the program, without closing the input
  // (it may be gone before the last bytes are written).
  relay.trySend(fits + "x");
  EXPECT_TRUE(exitedZero(relay.waitExit()));
  EXPECT_TRUE(relay.waitStderr("ops from Studio stopped: "));
}

TEST(Process, EndOfInputExitsWhileAJoinHangs) {
  meetingServer server;
  child relay({.env = {apiEnv(server)}});
  ASSERT_TRUE(relay.readListening());
  relay.send(joinOp("hang-" + kCodeMark));
  ASSERT_TRUE(server.waitRequests(1));  // the exchange is under way
  auto start = std::chrono::steady_clock::now();
  relay.closeInput();
  EXPECT_TRUE(exitedZero(relay.waitExit(5s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(relay.nextLine(1s));  // no event for the abandoned join
}

TEST(Process, StopSignalsExitZeroAndSigpipeDoesNot) {
  meetingServer server;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    child relay({.env = {apiEnv(server)}});
    ASSERT_TRUE(relay.readListening());
    relay.send(joinOp("hang-" + kCodeMark));
    kill(relay.pid(), sig);
    EXPECT_TRUE(exitedZero(relay.waitExit(5s))) << strsignal(sig);
  }

  child relay;
  ASSERT_TRUE(relay.readListening());
  kill(relay.pid(), SIGPIPE);
  httplib::Client http("127.0.0.1", relay.port());
  auto options = http.Options(relay.whepPath().c_str());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_FALSE(relay.waitExit(100ms));
  relay.closeInput();
  EXPECT_TRUE(exitedZero(relay.waitExit()));
}

TEST(Process, WithEventsNoLongerReadItKeepsServingUntilInputEnds) {
  child relay;
  ASSERT_TRUE(relay.readListening());
  relay.closeOutput();
  relay.send(R"({"op":"refresh"})");
  ASSERT_TRUE(relay.waitStderr("event to Studio lost: Broken pipe"));

  httplib::Client http("127.0.0.1", relay.port());
  auto options = http.Options(relay.whepPath().c_str());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);

  relay.send(R"({"op":"refresh"})");
  ASSERT_TRUE(relay.waitStderrLines(2));
  EXPECT_FALSE(relay.waitExit(100ms));
  relay.closeInput();
  EXPECT_TRUE(exitedZero(relay.waitExit()));
}

TEST(Process, EventsOfConcurrentJoinsAreWholeLines) {
  meetingServer server;
  child relay({.env = {apiEnv(server)}});
  ASSERT_TRUE(relay.readListening());
  constexpr int kJoins = 8;
  std::string ops;
  for (int i = 0; i < kJoins; ++i) ops += joinOp("wide-" + kCodeMark) + "\n";
  relay.sendRaw(ops);
  const json expected = wideAccessEvent();
  ASSERT_GT(expected.dump().size(), 100000u);
  // Each grant is followed by "failed": the fixture's room is no room to join.
  int granted = 0, failed = 0;
  for (int i = 0; i < 2 * kJoins; ++i) {
    auto event = relay.nextEvent();
    ASSERT_TRUE(event) << i;
    if (*event == json({{"event", "failed"}})) {
      ++failed;
    } else {
      EXPECT_EQ(*event, expected);
      ++granted;
    }
  }
  EXPECT_EQ(granted, kJoins);
  EXPECT_EQ(failed, kJoins);
  relay.closeInput();
  EXPECT_TRUE(exitedZero(relay.waitExit()));
}

TEST(Process, NoLoopbackListenerExitsOne) {
  child relay({.env = {}, .denySockets = true});
  auto status = relay.waitExit();
  ASSERT_TRUE(status);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 111) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_FALSE(relay.nextLine(1s));  // no event at all
  auto lines = relay.stderrLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("no loopback listener: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace testing_meetrelay
