// A second process for the Mach layer's tests and benchmark.
//   mach_peer hold <name>   register the name, say "registered" or "refused",
//                           then hold it (never reading) until stdin closes
//   mach_peer send <name>   send one message like a picture: a surface-like
//                           memfd port, a second port and 56 bytes of data;
//                           says "sent" or "failed"
//   mach_peer send-later <name>  the same, but says "connected" after the
//                           lookup and sends only when a line arrives on stdin
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mach/ports.h"

using namespace platform;

namespace {

int Memfd(const char* text) {
  int fd = memfd_create("peer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, 4096) != 0 || pwrite(fd, text, std::strlen(text), 0) < 0) return -1;
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
  return fd;
}

int Hold(const std::string& name) {
  auto port = MachBootstrapServer::sharedInstance().servicePortWithName(name);
  std::printf("%s\n", port ? "registered" : "refused");
  std::fflush(stdout);
  if (!port) return 1;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

int Send(const std::string& name, bool later) {
  auto port = MachBootstrapServer::sharedInstance().portForName(name);
  if (later) {
    std::printf("%s\n", port ? "connected" : "failed");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0 && c != '\n') {
    }
  }
  bool ok = false;
  if (port) {
    mach_port_t surface = PortNameInsert(Memfd("surface"));
    mach_port_t second = PortNameInsert(Memfd("second"));
    std::vector<uint8_t> payload(56);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0xa0 + i);
    try {
      ok = PortMessage(port, {PortRight{surface}, PortRight{second}, payload}, 2).SendBeforeTimeout(2.0);
    } catch (const PortException& e) {
      std::fprintf(stderr, "send threw %s\n", e.name().c_str());
    }
    mach_port_deallocate(surface);
    mach_port_deallocate(second);
  }
  std::printf("%s\n", ok ? "sent" : "failed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "send") == 0) return Send(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "send-later") == 0) return Send(argv[2], true);
  std::fprintf(stderr, "usage: mach_peer hold|send|send-later <name>\n");
  return 2;
}
