/*
 * Turns pasted link and server-address text into checked parts. trimSpace strips ASCII and Unicode
 * white space, and parseUrl runs libcurl's URL parser after its own authority check. meetingLink
 * and envBase accept only http or https results: the meeting code comes from the percent-encoded
 * path and the invite from the decoded query. Hosts come out lower case and without IPv6 brackets,
 * the form loopback() compares.
 */
#include "bridge/links.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace meetrelay {

namespace {

// Length of the white-space character at the start of `s`, or 0.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  // Tab through carriage return covers "\t", "\n", "\v", "\f" and "\r".
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq ? seq.size() : 0; };
  // `is` gives the sequence's length on a match and 0 otherwise. The three sequences differ within
  // their first two bytes, so at most one term of the sum is non-zero.
  if (size_t n = is("\xc2\x85") + is("\xc2\xa0") + is("\xe1\x9a\x80")) return n;  // NEL, NBSP, ogham
  if (s.size() >= 3 && c == 0xe2) {
    auto c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
      return 3;                              // U+2000-200A, 2028, 2029, 202F
    if (c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  }
  if (is("\xe3\x80\x80")) return 3;  // U+3000
  return 0;
}

size_t spaceBefore(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes in turn. A match counts only if spaceAt spans exactly those
  // bytes, so it ends at the string's end.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component ("+" is a space); false on a broken escape.
bool unescapeQuery(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      // An escape needs two more bytes: "%4" with i = 0 fails, as 0 + 2 >= 2.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // E.g. "%2B" gives 2 * 16 + 11 = 43, a "+", which stays a "+" and is not turned into a
      // space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// The path in its percent-encoded form: escapes kept as written, every byte
// that may not stand bare in a path escaped. False on a broken escape.
bool escapedPath(std::string_view path, std::string& out) {
  static constexpr char kBare[] = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) return false;
      out.append(path.substr(i, 3));
      i += 2;
    } else if (std::isalnum(c) || std::strchr(kBare, c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // A byte such as 0xE9 becomes "%E9": its high nibble 14 and low nibble 9 index kHex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return true;
}

struct urlParts {
  std::string scheme, host, path, query;
};

// Parses with libcurl's own URL parser, so a host we check is the host the
// exchange connects to. An authority must follow "scheme://": curl would also
// read "https:///x" or "https:/x" as naming a host.
bool parseUrl(const std::string& text, urlParts& parts) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || text.compare(colon, 3, "://") != 0) return false;
  if (colon + 3 >= text.size() || text[colon + 3] == '/') return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                           CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  auto get = [&](CURLUPart part, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, 0) == CURLUE_OK && value != nullptr) {
      out = value;
      curl_free(value);
    }
  };
  get(CURLUPART_SCHEME, parts.scheme);
  get(CURLUPART_HOST, parts.host);
  get(CURLUPART_PATH, parts.path);
  get(CURLUPART_QUERY, parts.query);
  parts.scheme = lower(parts.scheme);
  parts.host = lower(parts.host);
  // "[::1]" becomes "::1", the form inet_pton reads in loopback().
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return true;
}

std::string firstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;  // not a pair we can read
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescapeQuery(pair.substr(0, eq), k)) continue;
    // A pair without "=" has an empty value. A broken escape in either half skips the pair.
    if (eq != std::string_view::npos && !unescapeQuery(pair.substr(eq + 1), v)) continue;
    // Keys are compared after decoding, so "invit%65" matches "invite". The first matching pair
    // wins.
    if (k == key) return v;
  }
  // An absent key and an empty value both give "".
  return {};
}

}  // namespace

// Removes whole characters from each end, one spaceAt or spaceBefore match at a time, until
// neither end holds white space.
std::string trimSpace(std::string_view text) {
  while (size_t n = spaceAt(text)) text.remove_prefix(n);
  while (size_t n = spaceBefore(text)) text.remove_suffix(n);
  return std::string(text);
}

bool loopback(std::string_view host) {
  if (lower(host) == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

parsedLink meetingLink(std::string_view text) {
  parsedLink link;
  urlParts parts;
  // The link is trimmed before parsing. Any failure leaves ok false and the other fields empty.
  if (!parseUrl(trimSpace(text), parts)) return link;
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.host.empty()) return link;
  std::string path;
  if (!escapedPath(parts.path, path)) return link;
  link.host = parts.host;
  static constexpr std::string_view kMeet = "/meet/";
  // The code stays percent-encoded: "/meet/a%2Fb" gives "a%2Fb". A path not starting with "/meet/"
  // leaves code empty, while ok still turns true.
  if (path.compare(0, kMeet.size(), kMeet) == 0) link.code = path.substr(kMeet.size());
  link.invite = firstQueryValue(parts.query, "invite");
  link.ok = true;
  return link;
}

apiServer envBase(std::string_view value) {
  apiServer api;
  std::string base = trimSpace(value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  urlParts parts;
  if (base.empty() || !parseUrl(base, parts)) return api;
  bool ok =
      (parts.scheme == "https" && !parts.host.empty()) || (parts.scheme == "http" && loopback(parts.host));
  if (!ok) return api;
  api.base = base;
  api.host = parts.host;
  api.ok = true;
  return api;
}

}  // namespace meetrelay
