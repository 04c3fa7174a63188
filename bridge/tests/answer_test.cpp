/*
 * Checks readAccess against a table of HTTP statuses and response bodies, turning each result into
 * one string with describe and comparing it with the row's expected text. By these rows, member
 * names match without regard to case, and only sources with a non-empty identity survive. Any
 * missing, empty or wrongly typed required member gives a "failed" refusal marked as failure. A
 * well-formed refusal is a verdict below status 500 and a failure from 500 up.
 */
#include "bridge/answer.h"

#include <gtest/gtest.h>

namespace meetrelay {
namespace {

// Renders a grant as token, URL, quoted room and each kept source as identity:name:on/off with a
// trailing space. A refusal renders as code, quoted message and failure or verdict, so an empty
// code shows as two spaces in a row.
std::string describe(const accessResult& r) {
  if (auto* g = std::get_if<grant>(&r)) {
    std::string s = "grant " + g->token + " " + g->wsUrl + " '" + g->room + "' [";
    for (const auto& src : g->sources)
      s += src.Identity + ":" + src.Name + ":" + (src.Online ? "on" : "off") + " ";
    return s + "]";
  }
  // Any result that is not a grant is read as a refusal.
  const auto& f = std::get<refusal>(r);
  return "refusal " + f.Code + " '" + f.Message + "' " + (f.Failure ? "failure" : "verdict");
}

TEST(ReadAccess, Table) {
  // The rows expect only "a" and "b" from this list: the empty identity, the null entry and the
  // entry without identity are dropped, while upper-case names and the unknown "more" member are
  // accepted.
  const std::string grantBody =
      R"({"success":true,"data":{"token":"T","wsUrl":"wss://r","room":{"name":"Room"},"sources":[
           {"identity":"a","name":"A","isOnline":true},{"identity":"","name":"x"},null,{"name":"y"},
           {"Identity":"b","NAME":"B","ISONLINE":false,"more":{}}]}})";
  const std::string refusalBody = R"({"success":false,"code":"bad","error":"Bad password"})";
  struct row {
    long status;
    std::string body;
    std::string want;
  };
  // For example, the 404 row carries a full grant body yet expects an empty-code verdict, and the
  // -1e999 row expects a failure even though its token and URL are valid.
  const std::vector<row> rows = {
      {200, grantBody, "grant T wss://r 'Room' [a:A:on b:B:off ]"},
      {201, R"({"SUCCESS":true,"Data":{"Token":"T","WSURL":"w"}})", "grant T w '' []"},
      {200, R"({"success":true,"data":{"token":"T","wsUrl":"w","sources":[]}})", "grant T w '' []"},
      {200, R"({"success":true,"data":{"token":"T","wsUrl":"w","sources":null,"room":null}})",
       "grant T w '' []"},
      {200, R"({"success":true,"data":{"token":"","wsUrl":"w"}})", "refusal failed '' failure"},
      {200, R"({"success":true,"data":{"token":"T"}})", "refusal failed '' failure"},
      {200, R"({"success":true})", "refusal failed '' failure"},
      {401, refusalBody, "refusal bad 'Bad password' verdict"},
      {499, refusalBody, "refusal bad 'Bad password' verdict"},
      {500, refusalBody, "refusal bad 'Bad password' failure"},
      {503, refusalBody, "refusal bad 'Bad password' failure"},
      {200, refusalBody, "refusal bad 'Bad password' verdict"},
      {404, grantBody, "refusal  '' verdict"},  // a grant with an error status is no grant
      {200, R"({"success":false})", "refusal  '' verdict"},
      {200, R"({"success":true,"data":null,"code":"c"})", "refusal failed '' failure"},
      {200, "", "refusal failed '' failure"},
      {200, "<html>", "refusal failed '' failure"},
      {500, "Internal Server Error", "refusal failed '' failure"},
      {200, "null", "refusal failed '' failure"},
      {200, R"({"success":true,"data":{"token":"T","wsUrl":"w"},"n":-1e999})", "refusal failed '' failure"},
      {200, "[]", "refusal failed '' failure"},
      {200, R"({"success":"true"})", "refusal failed '' failure"},
      {401, R"({"success":false,"code":5})", "refusal failed '' failure"},
      {200, R"({"success":true,"data":{"token":"T","wsUrl":"w","sources":{}}})", "refusal failed '' failure"},
      {200, R"({"success":true,"data":{"token":"T","wsUrl":"w","sources":[{"isOnline":1}]}})",
       "refusal failed '' failure"},
      {200, R"({"success":true,"data":{"token":"T","wsUrl":"w","room":"Room"}})",
       "refusal failed '' failure"},
      {200, R"({"success":true,"data":{"token":"T","wsUrl":"w"}} trailing)", "refusal failed '' failure"},
  };
  // The stream text names the status and body of any row that does not match.
  for (const row& r : rows)
    EXPECT_EQ(describe(readAccess(r.status, r.body)), r.want) << r.status << " " << r.body;
}

}  // namespace
}  // namespace meetrelay
