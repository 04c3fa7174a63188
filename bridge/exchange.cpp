/*
 * Performs one JSON POST with libcurl, using a fresh easy handle for each call. postJson shares a
 * transfer record with the onBody callback. onBody caps the stored body at maxBody and aborts when
 * the status is 3xx, setting stopped so postJson can tell its own abort from a real write error.
 * Redirects are never followed, and a loopback server is reached without any environment proxy.
 */
#include "bridge/exchange.h"

#include <curl/curl.h>

#include <memory>

#include "bridge/links.h"

namespace meetrelay {

namespace {

struct transfer {
  CURL* curl;
  std::string* body;
  size_t maxBody;
  // Lets postJson treat the CURLE_WRITE_ERROR caused by an abort as a normal end.
  bool stopped = false;  // we ended the transfer on purpose
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  long status = 0;
  // The status is known by the time body data arrives.
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status <= 399) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Appends are capped, so the body never exceeds maxBody and this never underflows. For example,
  // with maxBody 10, a body of 8 and a chunk of 5, it keeps 2 bytes and stops.
  size_t room = t->maxBody - t->body->size();
  if (n > room) {
    t->body->append(data, room);
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body->append(data, n);
  return n;
}

std::string hostOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  std::string out;
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = host;
    curl_free(host);
  }
  // curl returns IPv6 hosts in brackets, so they are stripped for loopback. For example, "[::1]"
  // becomes "::1".
  if (out.size() >= 2 && out.front() == '[') out = out.substr(1, out.size() - 2);
  return out;
}

}  // namespace

// curl_global_init is not thread-safe, hence the rule that it runs before other threads start.
void exchangeInit() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

exchangeResult postJson(const std::string& url, const std::string& body, const exchangeLimits& limits) {
  exchangeResult r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.failed = true;
    r.error = "no HTTP client";
    return r;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  transfer t{c, &r.body, limits.maxBody};
  // "Expect:" keeps curl from waiting for a 100 Continue on larger bodies.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:"),
      curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without NOSIGNAL, curl's timeouts can raise signals, which multithreaded programs must avoid.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy POSTFIELDS; body is a reference that stays alive through perform.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A proxy from the environment is never asked for a loopback server.
  if (loopback(hostOf(url))) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The status stays 0 when no response line arrived.
  r.answered = r.status != 0;
  // A deliberate stop means either a truncated body or a 3xx, and both are returned as answers.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return r;
  if (r.answered && r.status >= 300 && r.status <= 399) return r;
  r.failed = true;
  // The detailed error buffer is preferred over curl's generic text for the code.
  r.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return r;
}

}  // namespace meetrelay
