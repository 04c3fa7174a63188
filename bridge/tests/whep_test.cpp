// The WHEP endpoint's routing on a real loopback server in this process.
#include "bridge/whep.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server.h"

namespace meetrelay {
namespace {

// routeFor takes the method, the request path and the endpoint path, and sets id for a remove
// route. Methods match case-sensitively. POST and OPTIONS match only the exact path. DELETE
// matches only below it after "/", and everything after that slash becomes the id, even when empty
// or holding slashes. Every other method, path or one-character difference is notFound.
TEST(WhepRoute, Table) {
  const std::string P = "/whep/ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct row {
    std::string method, path;
    whepRoute want;
    std::string id;
  };
  const std::vector<row> rows = {
      {"POST", P, whepRoute::offer, ""},
      {"OPTIONS", P, whepRoute::options, ""},
      {"DELETE", P + "/S1", whepRoute::remove, "S1"},
      {"DELETE", P + "/", whepRoute::remove, ""},
      {"DELETE", P + "/a/b", whepRoute::remove, "a/b"},
      {"DELETE", P, whepRoute::notFound, ""},
      {"POST", P + "/", whepRoute::notFound, ""},
      {"OPTIONS", P + "/x", whepRoute::notFound, ""},
      {"GET", P, whepRoute::notFound, ""},
      {"HEAD", P, whepRoute::notFound, ""},
      {"PUT", P, whepRoute::notFound, ""},
      {"POST", P + "A", whepRoute::notFound, ""},
      {"DELETE", P + "A/x", whepRoute::notFound, ""},
      {"POST", P.substr(0, P.size() - 1) + "7", whepRoute::notFound, ""},
      {"POST", "/whep/BBCDEFGHIJKLMNOPQRSTUVWXYZ", whepRoute::notFound, ""},
      {"POST", P.substr(0, P.size() - 1), whepRoute::notFound, ""},
      {"POST", "/", whepRoute::notFound, ""},
      {"post", P, whepRoute::notFound, ""},
  };
  for (const row& r : rows) {
    // A fresh id on each row, so the rows that expect "" show that no other route leaves an id
    // behind.
    std::string id;
    EXPECT_EQ(routeFor(r.method, r.path, P, id), r.want) << r.method << " " << r.path;
    EXPECT_EQ(id, r.id) << r.method << " " << r.path;
  }
}

// Runs the real endpoint on a loopback port. openListener fills port_, which starts at 0 and is
// then used by every client. whepHandler installs the routes for path_ on server_ with bridge_,
// and serve runs on its own thread until TearDown.
class whepServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    int listener = openListener(port_, error);
    ASSERT_GE(listener, 0) << error;
    whepHandler(server_, path_, bridge_);
    thread_ = std::thread([this, listener] { server_.serve(listener); });
  }
  void TearDown() override {
    // Stop comes first so that the serving thread can return and be joined.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // One request on a connection of its own; the raw answer.
  std::string raw(const std::string& request) {
    // Sends the whole request, looping over partial sends, then reads until the server closes the
    // connection; the raw requests ask for Connection: close for that reason.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // SO_RCVTIMEO bounds each recv, so a server that never closes fails the test after 10 s
    // instead of hanging it.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    return answer;
  }
  // The text before the first CRLF, or the whole answer if there is none.
  static std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  static std::string body(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    // "" when the answer has no end of headers.
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  // The same path as in the routing table: "/whep/" followed by 26 capital letters.
  const std::string path_ = "/whep/ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  bridge bridge_;
  whepServer server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(whepServerTest, AnswersOfTheEndpoint) {
  httplib::Client http("127.0.0.1", port_);
  auto options = http.Options(path_.c_str());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->get_header_value("Accept-Post"), "application/sdp");
  EXPECT_EQ(options->body, "");

  // Any content type, an empty body and a body of exactly kMaxOffer bytes are all read and
  // answered 409 with Retry-After 2, since this bridge forwards no picture.
  for (const std::string& offer : {std::string("v=0\r\n"), std::string(), std::string(kMaxOffer, 'v')}) {
    auto post = http.Post(path_.c_str(), offer, "text/whatever");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 409) << offer.size();
    EXPECT_EQ(post->get_header_value("Retry-After"), "2");
    EXPECT_EQ(post->body, "no picture forwarded\n");
  }
  // One byte over kMaxOffer gives 400 with its own body text.
  auto tooBig = http.Post(path_.c_str(), std::string(kMaxOffer + 1, 'v'), "application/sdp");
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(tooBig->status, 400);
  EXPECT_EQ(tooBig->body, "unreadable offer\n");

  // A new client, since an answer other than 204 or 409 ends its connection, as deadlineTest
  // checks below.
  httplib::Client again("127.0.0.1", port_);
  // DELETE answers 200 for any id, including one never issued and an empty one.
  for (const char* id : {"never-issued", ""}) {
    auto del = again.Delete((path_ + "/" + std::string(id)).c_str());
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
  }
  // A trailing slash, an extra letter, or a bare "/whep/" all give 404.
  for (const std::string& p : {path_ + "/", path_.substr(0, path_.size() - 1) + "A", std::string("/whep/")}) {
    auto post = again.Post(p.c_str(), "v=0", "application/sdp");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404) << p;
  }
  auto get = again.Get(path_.c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
}

TEST_F(whepServerTest, RawRequests) {
  // No length and no chunks: an empty offer, answered at once.
  std::string noBody = raw("POST " + path_ + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(noBody), "HTTP/1.1 409 Conflict");
  // The chunked body is decoded and gives the same 409 as a plain one.
  std::string chunked = raw("POST " + path_ +
                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nv=0\r\n0\r\n\r\n");
  EXPECT_EQ(statusLine(chunked), "HTTP/1.1 409 Conflict");
  // Methods other than the routed ones give 404 even at the endpoint path.
  EXPECT_EQ(statusLine(raw("TRACE " + path_ + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statusLine(raw("PUT " + path_ +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")),
            "HTTP/1.1 404 Not Found");

  // A Range header as long as the library reads: parsed without harm, and
  // the answer is not cut into ranges.
  std::string ranges = "bytes=0-0";
  while (ranges.size() < 8000) ranges += ",0-0";
  // About 8000 bytes of "0-0" ranges on an unknown path; the 404 still has its plain body.
  std::string answer =
      raw("OPTIONS /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: " + ranges + "\r\n\r\n");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body(answer), "404 page not found\n");
  // The server still answers normally after the long header.
  EXPECT_EQ(statusLine(raw("OPTIONS " + path_ + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 204 No Content");
}

TEST_F(whepServerTest, EveryOpenConnectionIsServed) {
  // More kept-alive connections than the library's own pool has threads.
  std::vector<std::unique_ptr<httplib::Client>> clients;
  // Each client keeps its connection open. The second round reuses the connections from the first,
  // and the 10 s read timeout turns a connection left unserved into a failure.
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", port_));
    clients.back()->set_keep_alive(true);
    clients.back()->set_read_timeout(10, 0);
  }
  for (int round = 0; round < 2; ++round) {
    for (auto& c : clients) {
      auto r = c->Options(path_.c_str());
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 204);
    }
  }
}

// The same server with short limits, so the deadlines can be watched.
class deadlineTest : public ::testing::Test {
 protected:
  using clock = std::chrono::steady_clock;
  // kHeader bounds the time until the header block is complete, kRequest the whole request with
  // its body, and kIdle the wait for a next request on a kept-alive connection.
  static constexpr auto kHeader = std::chrono::milliseconds(300);
  static constexpr auto kRequest = std::chrono::milliseconds(2500);
  static constexpr auto kIdle = std::chrono::milliseconds(1200);
  // How late the server may be on a loaded machine; less than the gap
  // between the limits, so each row tells which limit ended it.
  static constexpr auto kSlack = std::chrono::milliseconds(900);

  void SetUp() override {
    std::string error;
    int listener = openListener(port_, error);
    ASSERT_GE(listener, 0) << error;
    whepHandler(server_, path_, bridge_);
    thread_ = std::thread([this, listener] { server_.serve(listener); });
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A plain loopback connection to the test server; the caller owns and closes the fd.
  int connectTo() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  // One step of a client: bytes to send after a pause, `every` bytes at a
  // time with the pause between the pieces.
  struct step {
    // The pause comes before each piece, including the first.
    std::chrono::milliseconds pause;
    std::string bytes;
    size_t every = 0;  // 0: all at once
  };
  struct outcome {
    std::string answer;
    clock::duration closedAfter;  // from connecting until the server ended the connection
  };

  // Plays the steps on a fresh connection while reading everything the server
  // writes, until it closes the connection (or 5 s pass).
  outcome play(const std::vector<step>& steps) {
    int fd = connectTo();
    const clock::time_point start = clock::now();
    // The writer copies fd and steps, so it does not depend on this frame. It writes while this
    // thread reads, so each answer is collected as it comes.
    std::thread writer([fd, steps] {
      for (const step& s : steps) {
        // With an empty bytes string the inner loop never runs, so that step does not even pause.
        size_t piece = s.every == 0 ? s.bytes.size() : s.every;
        for (size_t at = 0; at < s.bytes.size(); at += piece) {
          std::this_thread::sleep_for(s.pause);
          if (send(fd, s.bytes.data() + at, std::min(piece, s.bytes.size() - at), MSG_NOSIGNAL) <= 0) return;
        }
      }
    });
    outcome out;
    // After 5 s of silence recv fails and the connection counts as closed then; only one row
    // allows that long.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.answer.append(buf, static_cast<size_t>(n));
    out.closedAfter = clock::now() - start;
    // Once the socket is shut down, a writer that wakes to send fails and returns, so join does
    // not wait for every remaining piece.
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    return out;
  }

  // Counts occurrences, moving one character past each match, so overlapping ones count too.
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  const std::string path_ = "/whep/ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  bridge bridge_;
  // The arguments are the header, request and idle limits, then 8192 as the largest header block.
  whepServer server_{requestLimits{kHeader, kRequest, kIdle, 8192}};
  std::thread thread_;
  int port_ = 0;
};

TEST_F(deadlineTest, LimitsAreDeadlinesAndEndTheConnection) {
  using ms = std::chrono::milliseconds;
  // Content-Length 5 matches tail, "v=0\r\n", exactly.
  const std::string post = "POST " + path_ + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  const std::string options = "OPTIONS " + path_ + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // Grows past 9000 bytes, so the block is over the 8192 limit.
  std::string manyHeaders = "OPTIONS " + path_ + " HTTP/1.1\r\n";
  while (manyHeaders.size() < 9000) manyHeaders += "X-Filler: 0123456789abcdef\r\n";
  manyHeaders += "\r\n";
  const std::string tail = "v=0\r\n";
  struct row {
    const char* name;
    std::vector<step> steps;
    std::vector<std::string> answers;  // status lines, in order
    ms closedFrom, closedBy;           // when the server must have ended it
  };
  // The 62-byte OPTIONS sent 4 bytes per 100 ms needs 1.6 s, so the 300 ms header deadline ends it
  // with no answer. The 100 body bytes sent 1 per 100 ms need 10 s, so the 2.5 s request deadline
  // gives 400. A body at 500 ms is in time, and the idle limit ends the connection later. A body
  // at 2.8 s is late, so the following request is never served. A declared body, even one that
  // holds a request, is not parsed as a request. A pause between requests counts toward the idle
  // limit, not the header deadline.
  const std::vector<row> rows = {
      {"silent connection", {}, {}, kHeader - ms(50), kHeader + kSlack},
      {"headers dripped", {{ms(100), options, 4}}, {}, kHeader - ms(50), kHeader + kSlack},
      {"body dripped",
       {{ms(0), "POST " + path_ + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"},
        {ms(100), std::string(100, 'v'), 1}},
       {"HTTP/1.1 400 Bad Request"},
       kRequest - ms(50),
       kRequest + kSlack},
      {"body after the header deadline, within the request's",
       {{ms(0), post}, {kHeader + ms(200), tail}},
       {"HTTP/1.1 409 Conflict"},
       kHeader + kIdle,
       ms(5000)},
      {"body after the request deadline, then another request",
       {{ms(0), post}, {kRequest + ms(300), tail + options}},
       {"HTTP/1.1 400 Bad Request"},
       kRequest - ms(50),
       kRequest + kSlack},
      {"header block over 8192 bytes", {{ms(0), manyHeaders}}, {"HTTP/1.1 400 Bad Request"}, ms(0), kSlack},
      {"unread body holding a request",
       {{ms(0), "PUT " + path_ + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(options.size()) +
                    "\r\n\r\n" + options}},
       {"HTTP/1.1 404 Not Found"},
       ms(0),
       kSlack},
      {"offer over the limit, then another request",
       {{ms(0), "POST " + path_ +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxOffer + 100) +
                    "\r\n\r\n" + std::string(kMaxOffer + 100 - options.size(), 'v') + options}},
       {"HTTP/1.1 400 Bad Request"},
       ms(0),
       kSlack},
      {"two requests in one write",
       {{ms(0), options + options}},
       {"HTTP/1.1 204 No Content", "HTTP/1.1 204 No Content"},
       kIdle - ms(50),
       kIdle + kSlack},
      {"second request after a pause longer than the header deadline",
       {{ms(0), options}, {kHeader + ms(200), options}},
       {"HTTP/1.1 204 No Content", "HTTP/1.1 204 No Content"},
       kHeader + ms(200) + kIdle - ms(50),
       kHeader + ms(200) + kIdle + kSlack},
  };
  // Rows run side by side: the server serves each connection on its own.
  std::vector<outcome> outcomes(rows.size());
  // Every row plays at once, so the test takes about as long as its longest row rather than their
  // sum.
  std::vector<std::thread> players;
  for (size_t i = 0; i < rows.size(); ++i)
    players.emplace_back([&, i] { outcomes[i] = play(rows[i].steps); });
  for (auto& p : players) p.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    const outcome& o = outcomes[i];
    SCOPED_TRACE(r.name);
    std::vector<std::string> statuses;
    // Collects each status line in order; a following request that went unserved adds none.
    for (size_t at = o.answer.find("HTTP/1.1 "); at != std::string::npos;
         at = o.answer.find("HTTP/1.1 ", at + 1))
      statuses.push_back(o.answer.substr(at, o.answer.find("\r\n", at) - at));
    EXPECT_EQ(statuses, r.answers) << o.answer.substr(0, 600);
    const auto took = std::chrono::duration_cast<ms>(o.closedAfter);
    EXPECT_GE(took, r.closedFrom);
    EXPECT_LE(took, r.closedBy);
    // An answer after which the connection ends says so.
    if (!r.answers.empty() && r.answers.back() != "HTTP/1.1 204 No Content" &&
        r.answers.back() != "HTTP/1.1 409 Conflict") {
      EXPECT_EQ(count(o.answer, "Connection: close\r\n"), 1) << o.answer.substr(0, 600);
      EXPECT_EQ(count(o.answer, "Keep-Alive"), 0);
    }
  }
  // Row 2, the dripped body, gets the same body text as an oversized offer.
  EXPECT_EQ(outcomes[2].answer.substr(outcomes[2].answer.find("\r\n\r\n") + 4), "unreadable offer\n");
}

}  // namespace
}  // namespace meetrelay
