// Meeting access against the test meeting server, through the real program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "bridge/tests/child.h"
#include "bridge/tests/fixture.h"

namespace testing_meetrelay {
namespace {

using nlohmann::json;

// Appended to the path of the API base. For example, a base with "/base/v1/" receives the request
// at "/base/v1" followed by this path.
const std::string kAccessPath = "/api/conferencing/monitor";

// Events are compared as whole JSON objects, so an expected refusal must carry all five members,
// empty error and host included.
json refusedEvent(const std::string& code, bool failure, const std::string& error = "",
                  const std::string& host = "") {
  return {{"event", "refused"}, {"code", code}, {"error", error}, {"host", host}, {"failure", failure}};
}

json joinOp(const std::string& link, const std::string& password, const std::string& name) {
  return {{"op", "join"}, {"link", link}, {"password", password}, {"name", name}};
}

struct outcome {
  json event;  // the one event after "listening" (and "failed" after a grant)
  std::vector<std::string> stderrLines;
};

// One program per case: the op, its one event, the end of input.
outcome runOne(const std::vector<std::string>& env, const std::string& op) {
  // Starts one program with env and waits for "listening". It sends op and waits up to 30 s for
  // one event. A missing event becomes a null JSON value.
  child relay({.env = env});
  EXPECT_TRUE(relay.readListening());
  relay.send(op);
  auto event = relay.nextEvent(30s);
  // The fixture grants a room at plain ws on another host: refused unjoined.
  if (event && (*event)["event"] == "access") {
    // After an access grant, the room is refused, so "failed" must follow, and the stderr line for
    // it is checked and later removed. The returned lines then hold only stderr output that was
    // not expected.
    EXPECT_EQ(relay.nextEvent(), json({{"event", "failed"}}));
    // Written before "failed", read by another task than the events.
    EXPECT_TRUE(relay.waitStderr("room address refused: no TLS"));
  }
  // Closing input must end the program with exit status 0. No further output may appear within 100
  // ms.
  relay.closeInput();
  auto status = relay.waitExit();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(relay.nextLine(100ms));  // nothing more
  auto lines = relay.stderrLines();
  if (event && (*event)["event"] == "access") {
    auto refused = std::find(lines.begin(), lines.end(), "room address refused: no TLS");
    EXPECT_NE(refused, lines.end());
    if (refused != lines.end()) lines.erase(refused);
  }
  return {event.value_or(json()), lines};
}

TEST(Access, RefusalsRequestsAndAnswers) {
  meetingServer server;
  // The API base carries the path /base/v1/, so requests must arrive under "/base/v1".
  const std::string api = "PELKO_API_URL=" + server.base() + "/base/v1/";
  const std::string link = "http://127.0.0.1/meet/";

  // The exchange that never answers runs alongside the rest, on a server of its own.
  meetingServer silent;
  // This server never answers, so its case takes at least 9.5 s, as checked at the end. Running it
  // on another task overlaps that wait with the table.
  auto hang = std::async(std::launch::async, [&] {
    auto start = std::chrono::steady_clock::now();
    outcome o = runOne({"PELKO_API_URL=" + silent.base()},
                       joinOp(link + "hang-" + kCodeMark, kPassword, "Ann").dump());
    return std::make_pair(o, std::chrono::steady_clock::now() - start);
  });

  struct row {
    std::string what;
    json op;
    json event;
    // "*" means exactly one request whose body is not compared.
    std::string body;  // the request the server must have seen, "" for none
  };
  const json granted = grantedAccessEvent();
  const json roomOnly = {{"event", "access"}, {"room", "Review A"}, {"sources", json::array()}};
  // Malformed links, a foreign host, a missing meeting code, a blank name and a refresh before any
  // grant are refused without a request. The meeting code's prefix pairs with the server answer
  // named in each row. The expected bodies show how links map to requests. An uppercase scheme and
  // any port are accepted. Every path segment after /meet/ is kept, and %20 stays escaped. Only
  // the first invite value is used, and other query members and the fragment are dropped. The name
  // is trimmed. The password and invite members are absent when empty.
  const std::vector<row> rows = {
      {"no URL", joinOp("meet me at ten", kPassword, "Ann"), refusedEvent("not_a_link", false), ""},
      {"not http", joinOp("ftp://127.0.0.1/meet/grant-" + kCodeMark, kPassword, "Ann"),
       refusedEvent("not_a_link", false), ""},
      {"no host", joinOp("https:///meet/grant-" + kCodeMark, kPassword, "Ann"),
       refusedEvent("not_a_link", false), ""},
      {"other server", joinOp("https://Other.Example:8443/meet/grant-" + kCodeMark, kPassword, "Ann"),
       refusedEvent("not_a_pelko_server", false, "", "other.example"), ""},
      {"path /meet", joinOp("http://127.0.0.1/meet", kPassword, "Ann"),
       refusedEvent("no_meeting_code", false), ""},
      {"path /meet/", joinOp("http://127.0.0.1/meet/", kPassword, "Ann"),
       refusedEvent("no_meeting_code", false), ""},
      {"other path", joinOp("http://127.0.0.1/room/grant-" + kCodeMark, kPassword, "Ann"),
       refusedEvent("no_meeting_code", false), ""},
      {"blank name", joinOp(link + "grant-" + kCodeMark, kPassword, " \t "),
       refusedEvent("name_required", false), ""},
      {"refresh first", json{{"op", "refresh"}}, refusedEvent("not_a_link", false), ""},
      {"two segments, invite, trimmed name",
       joinOp("HTTP://127.0.0.1:9/meet/grant-" + kCodeMark + "/two?x=1&invite=" + kInvite +
                  "&invite=second#frag",
              kPassword, "  Ann Lee \t"),
       granted,
       R"({"accessToken":"grant-)" + kCodeMark + R"(/two","participantName":"Ann Lee","password":")" +
           kPassword + R"(","inviteToken":")" + kInvite + R"("})"},
      {"escaped space, no password, no invite", joinOp(link + "grant-" + kCodeMark + "%20x", "", "Ann"),
       granted, R"({"accessToken":"grant-)" + kCodeMark + R"(%20x","participantName":"Ann"})"},
      {"no sources", joinOp(link + "nosources-" + kCodeMark, "", "Ann"), roomOnly, "*"},
      {"only sources without identity", joinOp(link + "nobody-" + kCodeMark, "", "Ann"), roomOnly, "*"},
      {"302", joinOp(link + "redirect-" + kCodeMark, "", "Ann"), refusedEvent("redirect", true), "*"},
      {"401", joinOp(link + "refuse401-" + kCodeMark, "", "Ann"),
       refusedEvent("wrong_password", false, "The password is wrong"), "*"},
      {"503", joinOp(link + "refuse503-" + kCodeMark, "", "Ann"),
       refusedEvent("wrong_password", true, "The password is wrong"), "*"},
      {"200 refusal", joinOp(link + "refuse200-" + kCodeMark, "", "Ann"),
       refusedEvent("wrong_password", false, "The password is wrong"), "*"},
      {"empty token", joinOp(link + "notoken-" + kCodeMark, "", "Ann"), refusedEvent("failed", true), "*"},
      {"no room address", joinOp(link + "nourl-" + kCodeMark, "", "Ann"), refusedEvent("failed", true), "*"},
      {"member of the wrong type", joinOp(link + "wrongtype-" + kCodeMark, "", "Ann"),
       refusedEvent("failed", true), "*"},
      {"HTML", joinOp(link + "notjson-" + kCodeMark, "", "Ann"), refusedEvent("failed", true), "*"},
      {"HTML 500", joinOp(link + "notjson500-" + kCodeMark, "", "Ann"), refusedEvent("failed", true), "*"},
      {"grant in the first MiB", joinOp(link + "padded-" + kCodeMark, "", "Ann"), granted, "*"},
      {"grant past the first MiB", joinOp(link + "over-" + kCodeMark, "", "Ann"),
       refusedEvent("failed", true), "*"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Requests are counted before the run, so each row sees only its own request.
    size_t before = server.requests().size();
    outcome o = runOne({api}, r.op.dump());
    EXPECT_EQ(o.event, r.event);
    // The stream insertion is evaluated only on failure, when the vector is nonempty, so front()
    // is valid there.
    EXPECT_TRUE(o.stderrLines.empty()) << o.stderrLines.front();
    auto requests = server.requests();
    if (r.body.empty()) {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1);
    const recordedRequest& q = requests.back();
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/base/v1" + kAccessPath);
    EXPECT_EQ(q.contentType, "application/json");
    if (r.body != "*") {
      EXPECT_EQ(q.body, r.body);
    }
  }
  // The redirect row's target is counted by trapHits. Zero proves the program does not follow a
  // 302.
  EXPECT_EQ(server.trapHits(), 0u);  // the redirect target is never asked

  // No server at all.
  int closedPort;
  {
    // The port is taken from a server that is destroyed at the end of this block, so nothing
    // listens there any more when the join runs.
    meetingServer gone;
    closedPort = gone.port();
  }
  outcome refused = runOne({"PELKO_API_URL=http://127.0.0.1:" + std::to_string(closedPort)},
                           joinOp(link + "grant-" + kCodeMark, kPassword, "Ann").dump());
  EXPECT_EQ(refused.event["code"], "failed");
  EXPECT_EQ(refused.event["failure"], true);
  EXPECT_NE(refused.event["error"], "");

  // The silent exchange must end as a failure that mentions a time-out, after at least 9.5 s.
  auto [hung, took] = hang.get();
  EXPECT_EQ(hung.event["code"], "failed");
  EXPECT_EQ(hung.event["failure"], true);
  EXPECT_NE(hung.event["error"].get<std::string>().find("timed out"), std::string::npos) << hung.event;
  EXPECT_GE(took, 9500ms);
}

// The first join's grant is followed by "failed" because the room is refused. A later refused join
// under another name does not replace the grant. A refresh therefore resends the first request's
// body. The base here has no path, so the third request arrives at kAccessPath itself.
TEST(Access, RefreshAsksAgainWithTheLastGrantedJoin) {
  meetingServer server;
  child relay({.env = {"PELKO_API_URL=" + server.base()}});
  ASSERT_TRUE(relay.readListening());
  relay.send(
      joinOp("http://127.0.0.1/meet/grant-" + kCodeMark + "?invite=" + kInvite, kPassword, "Ann").dump());
  auto event = relay.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, grantedAccessEvent());
  EXPECT_EQ(relay.nextEvent(), json({{"event", "failed"}}));
  // A refused join keeps the granted one.
  relay.send(joinOp("http://127.0.0.1/meet/refuse401-" + kCodeMark, "", "Bob").dump());
  event = relay.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["event"], "refused");
  relay.send(R"({"op":"refresh"})");
  event = relay.nextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, grantedAccessEvent());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(requests[2].path, kAccessPath);
  relay.closeInput();
  relay.waitExit();
}

// Accepts one connection and reports whether it began with a TLS handshake.
class tlsProbe {
 public:
  // Listens on loopback at a port the system picks. One asynchronous task accepts a single
  // connection and waits for exactly 3 bytes with MSG_WAITALL. Fewer bytes, or a failed accept,
  // give "".
  tlsProbe() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    first_ = std::async(std::launch::async, [this] {
      int c = accept(fd_, nullptr, nullptr);
      unsigned char head[3] = {};
      ssize_t n = c >= 0 ? recv(c, head, sizeof head, MSG_WAITALL) : -1;
      if (c >= 0) close(c);
      return n == 3 ? std::string(reinterpret_cast<char*>(head), 3) : std::string();
    });
  }
  ~tlsProbe() { close(fd_); }
  int port() const { return port_; }
  // Blocks until the connection has been read. A std::future can be read once only, so this can be
  // called only once.
  std::string firstBytes() { return first_.get(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> first_;
};

// Leading and trailing spaces, a doubled or trailing slash, and an uppercase host name all reduce
// to the base path plus kAccessPath. Links with https, port 443 or localhost are accepted as links
// to the same server.
TEST(Access, ApiUrlForms) {
  meetingServer server;
  const std::string code = "grant-" + kCodeMark;
  struct row {
    std::string api;
    std::string link;
    std::string path;  // where the request must arrive
  };
  const std::vector<row> rows = {
      {server.base() + "/", "http://127.0.0.1/meet/" + code, kAccessPath},
      {"  " + server.base() + "/base/v1//  ", "https://127.0.0.1:443/meet/" + code, "/base/v1" + kAccessPath},
      {"http://LOCALHOST:" + std::to_string(server.port()) + "/x/", "https://localhost/meet/" + code,
       "/x" + kAccessPath},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.api);
    size_t before = server.requests().size();
    outcome o = runOne({"PELKO_API_URL=" + r.api}, joinOp(r.link, "", "Ann").dump());
    EXPECT_EQ(o.event, grantedAccessEvent());
    EXPECT_TRUE(o.stderrLines.empty());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, r.path);
  }

  // https: the exchange opens with a TLS handshake at the given port.
  tlsProbe probe;
  // A TLS client opens with a handshake record (0x16) whose version begins with 0x03. The probe
  // closes after 3 bytes, so the exchange ends as a failure.
  outcome tls = runOne({"PELKO_API_URL=https://127.0.0.1:" + std::to_string(probe.port()) + "/sub/"},
                       joinOp("http://127.0.0.1/meet/" + code, "", "Ann").dump());
  std::string head = probe.firstBytes();
  ASSERT_EQ(head.size(), 3u);
  EXPECT_EQ(head[0], '\x16');  // handshake record
  EXPECT_EQ(head[1], '\x03');
  EXPECT_EQ(tls.event["code"], "failed");
  EXPECT_EQ(tls.event["failure"], true);

  // Plain http elsewhere than on loopback is refused at start, and its host
  // is then no server of ours.
  for (const char* rejected : {"http://meet.other.example/", "ftp://127.0.0.1/", "not a url"}) {
    SCOPED_TRACE(rejected);
    outcome o = runOne({"PELKO_API_URL=" + std::string(rejected)},
                       joinOp("http://meet.other.example/meet/" + code, "", "Ann").dump());
    EXPECT_EQ(o.event, refusedEvent("not_a_pelko_server", false, "", "meet.other.example"));
    ASSERT_EQ(o.stderrLines.size(), 1u);
    EXPECT_EQ(o.stderrLines[0], "PELKO_API_URL rejected, https or plain http on this Mac required");
  }
  // Unset or blank: nothing to reject.
  outcome blank = runOne({"PELKO_API_URL="}, R"({"op":"refresh"})");
  EXPECT_TRUE(blank.stderrLines.empty());
}

}  // namespace
}  // namespace testing_meetrelay
