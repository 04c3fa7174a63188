/*
 * Tests the line reader that splits input into lines and the decoder that turns one line into an
 * op. readAll drives a lineReader through a callback that hands out at most `piece` bytes per call
 * from an in-memory string. It collects lines until next stops returning status::line, then keeps
 * that final status and the reader's error text. The line tests repeat with several piece sizes so
 * that line ends, carriage returns and the length bound fall on different read boundaries.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "bridge/lines.h"
#include "bridge/ops.h"

namespace meetrelay {
namespace {

// Feeds `input` to a lineReader in pieces of at most `piece` bytes, then
// either ends the input or fails with EIO.
struct fed {
  // Every line next returned with status::line, in order.
  std::vector<std::string> lines;
  // The first status other than line, which is what ends the read loop.
  lineReader::status last;
  std::string error;
};
// With failAtEnd, once the input is used up the callback sets errno to EIO and returns -1 instead
// of 0.
fed readAll(const std::string& input, size_t piece, bool failAtEnd = false) {
  size_t pos = 0;
  // The callback follows read(2) conventions: it returns the bytes copied, 0 at end of input, or
  // -1 with errno set. pos is captured by reference, so it carries over from one call to the next.
  lineReader in([&](char* p, size_t n) -> ssize_t {
    if (pos == input.size()) {
      if (failAtEnd) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
    // The smallest of the reader's room, the piece size and what is left; for example n 65536,
    // piece 3 and 10 bytes left give 3.
    size_t take = std::min({n, piece, input.size() - pos});
    std::memcpy(p, input.data() + pos, take);
    pos += take;
    return static_cast<ssize_t>(take);
  });
  fed out;
  std::string line;
  while ((out.last = in.next(line)) == lineReader::status::line) out.lines.push_back(line);
  // Read after the loop, so it holds the failure that stopped it, if any.
  out.error = in.error();
  return out;
}

TEST(LineReader, SplitsLinesAndDropsCarriageReturns) {
  // With 1 byte per call every "\r\n" is split across two reads; with 65536 the whole input
  // arrives in one read.
  for (size_t piece : {1u, 3u, 65536u}) {
    fed f = readAll("a\r\nb\n\n\rc\r\r\nlast\r", piece);
    // Only a "\r" directly before the line end is dropped, and a final "\r" at end of input;
    // "\rc\r\r\n" keeps its first two "\r" and gives "\rc\r".
    EXPECT_EQ(f.lines, (std::vector<std::string>{"a", "b", "", "\rc\r", "last"})) << piece;
    EXPECT_EQ(f.last, lineReader::status::end);
  }
  // Empty input yields no line at all, not one empty line.
  EXPECT_TRUE(readAll("", 10).lines.empty());
}

TEST(LineReader, BoundsALineWithItsEndAt65536Bytes) {
  // 65535 characters plus "\n" is exactly 65536 bytes, the longest line accepted when its end is
  // counted.
  const std::string fits(65535, 'x');
  for (size_t piece : {4096u, 65536u}) {
    // fits.substr(1) plus "\r\n" is also 65536 bytes, so the dropped "\r" still counts toward the
    // bound.
    fed ok = readAll(fits + "\n" + fits.substr(1) + "\r\n" + "tail", piece);
    ASSERT_EQ(ok.lines.size(), 3u);
    EXPECT_EQ(ok.lines[0], fits);
    EXPECT_EQ(ok.lines[1], fits.substr(1));
    EXPECT_EQ(ok.last, lineReader::status::end);

    // 65536 characters plus "\n" is one byte over; "first" still comes through before the reader
    // fails.
    fed tooLong = readAll("first\n" + fits + "x\nnext\n", piece);
    EXPECT_EQ(tooLong.lines, std::vector<std::string>{"first"});
    EXPECT_EQ(tooLong.last, lineReader::status::failed);
    EXPECT_EQ(tooLong.error, "line longer than 65536 bytes");
  }
  // Without a line end at the end of input the same bound holds.
  EXPECT_EQ(readAll(fits, 65536).lines, std::vector<std::string>{fits});
  EXPECT_EQ(readAll(fits + "x", 65536).last, lineReader::status::failed);
}

TEST(LineReader, AReadErrorIsAFailure) {
  // "two" has no line end when the read fails, so it is lost rather than returned.
  fed f = readAll("one\ntwo", 100, true);
  EXPECT_EQ(f.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(f.last, lineReader::status::failed);
  EXPECT_EQ(f.error, std::strerror(EIO));
}

TEST(DecodeOp, Table) {
  struct row {
    std::string line;
    bool ok;
    op want;
    std::string error;
  };
  // Member names match in any case, but only exactly; "identity2" is ignored. Unknown members of
  // any type are ignored, null counts as absent, and a later duplicate wins. Trailing data, a
  // trailing comma, an out-of-range number and a byte that is not UTF-8 all give "not JSON". A
  // type error names the member in lowercase however it was spelled.
  const std::vector<row> rows = {
      {R"({"op":"join","link":"L","password":"P","name":"N","identity":"I"})",
       true,
       {"join", "L", "P", "N", "I"},
       ""},
      {R"({"OP":"join","LiNk":"L"})", true, {"join", "L", "", "", ""}, ""},
      {R"({"op":"JOIN"})", true, {"JOIN", "", "", "", ""}, ""},
      {R"({})", true, {}, ""},
      {R"({"op":"select","x":1,"y":{"z":[true]},"identity2":5})", true, {"select", "", "", "", ""}, ""},
      {R"({"op":null,"name":"N"})", true, {"", "", "", "N", ""}, ""},
      {R"({"op":"a","OP":"b"})", true, {"b", "", "", "", ""}, ""},
      {R"(  {"op":"refresh"}  )", true, {"refresh", "", "", "", ""}, ""},
      {"", false, {}, "not JSON"},
      {"[1,2]", false, {}, "not a JSON object"},
      {"\"join\"", false, {}, "not a JSON object"},
      {"null", false, {}, "not a JSON object"},
      {R"({"op":"join"} {})", false, {}, "not JSON"},
      {R"({"op":"join",})", false, {}, "not JSON"},
      {R"({"op":"join","x":1e520})", false, {}, "not JSON"},
      {R"({"op":1})", false, {}, "member \"op\" is not a string"},
      {R"({"op":"join","Password":["x"]})", false, {}, "member \"password\" is not a string"},
      {R"({"op":"join","identity":false})", false, {}, "member \"identity\" is not a string"},
      {"{\"op\":\"join\",\"password\":\"secret\xff\"}", false, {}, "not JSON"},
  };
  for (const row& r : rows) {
    std::string error;
    auto o = decodeOp(r.line, error);
    ASSERT_EQ(o.has_value(), r.ok) << r.line << " -> " << error;
    if (r.ok) {
      EXPECT_EQ(o->Op, r.want.Op) << r.line;
      EXPECT_EQ(o->Link, r.want.Link) << r.line;
      EXPECT_EQ(o->Password, r.want.Password) << r.line;
      EXPECT_EQ(o->Name, r.want.Name) << r.line;
      EXPECT_EQ(o->Identity, r.want.Identity) << r.line;
    } else {
      // rfind at 0 checks that the error starts with the expected text; more may follow.
      EXPECT_EQ(error.rfind(r.error, 0), 0u) << r.line << " -> " << error;
      // No error may quote the input, which the last row checks through its password.
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace meetrelay
