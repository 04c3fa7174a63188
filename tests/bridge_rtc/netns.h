#pragma once
// A network of the test's own: Chromium gathers candidates only on an
// interface with a route, and nothing of the test may leave the host.
#include <string>

namespace rtctest {

// Moves the calling process into a new network namespace holding the
// loopback interface and a veth pair with a test address and the default
// route. Call before any thread starts. False (with the reason) when the
// process may not create namespaces.
bool enterTestNetwork(std::string& why);

}  // namespace rtctest
