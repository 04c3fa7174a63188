#pragma once
// The loopback listener and the HTTP server that serves it.
#include <httplib.h>

#include <memory>
#include <string>

namespace meetrelay {

// A TCP listener on 127.0.0.1 at a port the system chooses; -1 with `error`
// set on failure.
int openListener(int& port, std::string& error);

// cpp-httplib server on a listener we opened, with the limits of the endpoint:
// 2 seconds for any read of a request, 30 seconds for an idle keep-alive
// connection, request lines and header lines of at most 8192 bytes (built
// into the library), and one thread per connection.
class whepServer : public httplib::Server {
 public:
  whepServer();
  // Serves `listener` until stop(); false when accepting failed.
  bool serve(int listener);
};

}  // namespace meetrelay
