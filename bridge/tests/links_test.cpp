/*
 * Tests the parsing of text and addresses: space trimming, the loopback host check, meeting links,
 * the API server setting, and how accessBase and accessRequest use them. setApiServer changes
 * state shared across the process, so the test that sets it ends by resetting it with an empty
 * apiServer.
 */
#include "bridge/links.h"

#include <gtest/gtest.h>

#include "bridge/access.h"

namespace meetrelay {
namespace {

TEST(Links, TrimSpace) {
  // ASCII whitespace, including vertical tab and form feed, goes from both ends; the inner space
  // stays.
  EXPECT_EQ(trimSpace(" \t\r\n Ann Lee \v\f"), "Ann Lee");
  EXPECT_EQ(trimSpace("\xc2\xa0\xe2\x80\x83 Ann\xe3\x80\x80"), "Ann");  // NBSP, em space, ideographic space
  EXPECT_EQ(trimSpace("   "), "");
  // A lone lead byte is not trimmed.
  EXPECT_EQ(trimSpace("\xc2"), "\xc2");  // a broken sequence is no space
}

TEST(Links, Loopback) {
  // Accepted: the name localhost in any case, any 127.x.y.z in full four-part form, ::1 and its
  // IPv4-mapped form. Rejected: a trailing dot, longer names, short forms such as 127.1, brackets
  // and zone suffixes.
  for (const char* yes : {"localhost", "LocalHost", "127.0.0.1", "127.255.1.2", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(loopback(yes)) << yes;
  }
  for (const char* no : {"", "localhost.", "localhost.example", "128.0.0.1", "0.0.0.0", "127.1", "::2",
                         "127.0.0.1.example", "[::1]", "::1%lo"}) {
    EXPECT_FALSE(loopback(no)) << no;
  }
}

TEST(Links, MeetingLink) {
  struct row {
    std::string text;
    bool ok;
    std::string host, code, invite;
  };
  // The host is lowercased and its port dropped. The code is the path after "/meet/", with
  // non-ASCII and quote bytes escaped in uppercase hex and valid escapes kept. The invite is the
  // first invite value that decodes, with "+" as a space; "%zz" is skipped for the next one. A
  // fragment is ignored. A path outside /meet parses with an empty code. A bad escape in the code,
  // a missing host, another scheme, no scheme or a raw space fails.
  const std::vector<row> rows = {
      {"https://meet.pelko.example/meet/abc?invite=xyz", true, "meet.pelko.example", "abc", "xyz"},
      {"  HTTP://Meet.Pelko.Example:8080/meet/abc  ", true, "meet.pelko.example", "abc", ""},
      {"https://h/meet/a/b/c", true, "h", "a/b/c", ""},
      {"https://h/meet/a%20b", true, "h", "a%20b", ""},
      {"https://h/meet/%C3%A4", true, "h", "%C3%A4", ""},
      {"https://h/meet/\xc3\xa4\"x", true, "h", "%C3%A4%22x", ""},
      {"https://h/meet/a?invite=a+b%21&invite=second", true, "h", "a", "a b!"},
      {"https://h/meet/a?x;y=1&invite=%zz&invite=ok", true, "h", "a", "ok"},
      {"https://h/meet/a#invite=no", true, "h", "a", ""},
      {"https://h/meet", true, "h", "", ""},
      {"https://h/meet/", true, "h", "", ""},
      {"https://h/meeting/a", true, "h", "", ""},
      {"https://h", true, "h", "", ""},
      {"http://[::1]:9/meet/a", true, "::1", "a", ""},
      {"https://h/meet/%zz", false, "", "", ""},
      {"https:///meet/a", false, "", "", ""},
      {"https:/h/meet/a", false, "", "", ""},
      {"ftp://h/meet/a", false, "", "", ""},
      {"h/meet/a", false, "", "", ""},
      {"https://h/meet/a b", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const row& r : rows) {
    parsedLink l = meetingLink(r.text);
    EXPECT_EQ(l.ok, r.ok) << r.text;
    // Host, code and invite are only checked for rows that parse.
    if (!r.ok) continue;
    EXPECT_EQ(l.host, r.host) << r.text;
    EXPECT_EQ(l.code, r.code) << r.text;
    EXPECT_EQ(l.invite, r.invite) << r.text;
  }
}

TEST(Links, EnvBase) {
  struct row {
    std::string value;
    bool ok;
    std::string base, host;
  };
  // The base loses surrounding space and trailing slashes but keeps its case. The host is
  // lowercased, without port or brackets. https is accepted for any host, and plain http only for
  // a loopback host. In the backslash row the host is what follows "@", so it is loopback and
  // accepted. In the ":80@" row the host is evil.example over http, so it is refused.
  const std::vector<row> rows = {
      {"https://api.example.com/", true, "https://api.example.com", "api.example.com"},
      {" HTTPS://API.Example.com:8443/v1/// ", true, "HTTPS://API.Example.com:8443/v1", "api.example.com"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080", "127.0.0.1"},
      {"http://LOCALHOST/x", true, "http://LOCALHOST/x", "localhost"},
      {"http://[::1]:7/", true, "http://[::1]:7", "::1"},
      {"http://api.example.com", false, "", ""},
      {"http://localhost.example.com", false, "", ""},
      {"http://10.0.0.1", false, "", ""},
      {"http://evil.example\\@127.0.0.1/", true, "http://evil.example\\@127.0.0.1", "127.0.0.1"},
      {"http://127.0.0.1:80@evil.example/", false, "", ""},
      {"ftp://127.0.0.1", false, "", ""},
      {"https://", false, "", ""},
      {"///", false, "", ""},
      {"", false, "", ""},
  };
  for (const row& r : rows) {
    apiServer a = envBase(r.value);
    EXPECT_EQ(a.ok, r.ok) << r.value;
    // On failure, base and host must both be empty, so they are checked for every row.
    EXPECT_EQ(a.base, r.base) << r.value;
    EXPECT_EQ(a.host, r.host) << r.value;
  }
}

TEST(Access, BaseForAHost) {
  // The default server is always asked over https at its host name.
  EXPECT_EQ(defaultMeetingHost(), PELKO_MEETING_HOST);
  // With a loopback API server set, the default meeting host still maps to https at the built-in
  // host, whatever scheme and port the link has. The server's own host maps to its trimmed base,
  // and any other host, even localhost, maps to "".
  setApiServer(envBase("http://127.0.0.1:7000/api-base/"));
  EXPECT_EQ(accessBase(meetingLink("http://MEET.PELKO.EXAMPLE:8080/meet/x").host),
            "https://" PELKO_MEETING_HOST);
  EXPECT_EQ(accessBase(meetingLink("https://meet.pelko.example/meet/x").host), "https://" PELKO_MEETING_HOST);
  EXPECT_EQ(accessBase("127.0.0.1"), "http://127.0.0.1:7000/api-base");
  EXPECT_EQ(accessBase("localhost"), "");
  // envBase refuses plain http to a remote host, so no server is set and accessBase gives "" even
  // for that host.
  setApiServer(envBase("http://remote.example"));
  EXPECT_EQ(accessBase("remote.example"), "");
  // Resets the shared server so later tests start without one.
  setApiServer({});
}

TEST(Access, RequestBodyOrderAndOmissions) {
  // Members come in a fixed order; password and inviteToken are left out when empty, and "c/d"
  // keeps its slash unescaped.
  EXPECT_EQ(accessRequest("c/d", "Ann", "pw", "inv"),
            R"({"accessToken":"c/d","participantName":"Ann","password":"pw","inviteToken":"inv"})");
  EXPECT_EQ(accessRequest("c", "Ann", "", ""), R"({"accessToken":"c","participantName":"Ann"})");
  EXPECT_EQ(accessRequest("c", "Ann", "", "i"),
            R"({"accessToken":"c","participantName":"Ann","inviteToken":"i"})");
}

}  // namespace
}  // namespace meetrelay
