#pragma once
// The loopback listener and the HTTP server that serves it.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace meetrelay {

// A TCP listener on 127.0.0.1 at a port the system chooses; -1 with `error`
// set on failure.
int openListener(int& port, std::string& error);

// Limits of a request, each a deadline from the moment the request begins:
// at accept for a connection's first request, at its first byte for a later
// one on the same connection. A connection whose deadline passes is closed
// once what was read has been answered; nothing after it is read.
struct requestLimits {
  std::chrono::milliseconds header{2000};    // request line and every header
  std::chrono::milliseconds request{10000};  // the same and the whole body
  std::chrono::milliseconds idle{30000};     // between requests on a kept-alive connection
  size_t headerBytes = 8192;                 // request line and headers together
};

// cpp-httplib server on a listener we opened, with the limits above (the
// library's own per-read time-outs never apply), no practical write limit,
// and one thread per connection.
class whepServer : public httplib::Server {
 public:
  explicit whepServer(requestLimits limits = {});
  // Serves `listener` until stop(); false when accepting failed.
  bool serve(int listener);

 private:
  bool process_and_close_socket(int sock) override;

  const requestLimits limits_;
};

// For a handler: the connection it answers is closed after this answer, since
// bytes of its request were left unread and must not be taken for another.
void closeAfterAnswer();

// Whether the request announces a body (a length other than 0, or chunks).
// Without either an HTTP/1.1 request has none.
bool announcesBody(const httplib::Request& req);

}  // namespace meetrelay
