#pragma once
// Helpers shared by the Mach layer's tests.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mach/mach_msg.h"
#include "platform/mach/ports.h"
#include "platform/mach/run_loop.h"

namespace machtest {

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own runtime folder; spawned peers inherit it.
class TempRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelko-mach-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::string root_;
};

inline int CountOpenFds() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count - 1;  // the directory's own descriptor
}

// Mappings of memfds: what the receive path maps (allocator mappings would
// make a plain count noisy under sanitizers).
inline int CountMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) count += line.find("/memfd:") != std::string::npos;
  return count;
}

inline int MemfdWith(const std::string& text, size_t size = 0, bool seal = true) {
  int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (ftruncate(fd, static_cast<off_t>(std::max(size, text.size()))) != 0) std::abort();
  if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
  if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return fd;
}

inline std::string ReadFd(int fd, size_t n) {
  std::string s(n, '\0');
  ssize_t got = pread(fd, s.data(), n, 0);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

// One descriptor as it arrived, read out of the Mach layout at its offsets.
struct Descriptor {
  uint8_t type;
  mach_port_t name = MACH_PORT_NULL;
  uint8_t disposition = 0;
  uint64_t address = 0;
  uint32_t size = 0;
};

struct Message {
  std::vector<uint8_t> raw;  // header through trailer
  uint32_t bits, size;
  int32_t id;
  mach_port_t remote, local;
  std::vector<Descriptor> descriptors;
  mach_msg_audit_trailer_t trailer;
  std::thread::id thread;
};

// Copies every message out by raw offsets and keeps its rights and regions
// until Release().
class Collector : public MachPortDelegate {
 public:
  void handleMachMessage(void* header) override {
    const auto* base = static_cast<const uint8_t*>(header);
    Message m{};
    uint32_t word;
    std::memcpy(&m.bits, base + 0, 4);
    std::memcpy(&m.size, base + 4, 4);
    std::memcpy(&m.remote, base + 8, 4);
    std::memcpy(&m.local, base + 12, 4);
    std::memcpy(&m.id, base + 20, 4);
    size_t trailer_at = (m.size + 3u) & ~3u;
    std::memcpy(&m.trailer, base + trailer_at, 52);
    m.raw.assign(base, base + trailer_at + 52);
    if (m.bits & 0x80000000u) {
      std::memcpy(&word, base + 24, 4);
      size_t at = 28;
      for (uint32_t i = 0; i < word; ++i) {
        Descriptor d{base[at + 11]};
        if (d.type == 0) {
          std::memcpy(&d.name, base + at, 4);
          d.disposition = base[at + 10];
          at += 12;
        } else {
          std::memcpy(&d.address, base + at, 8);
          std::memcpy(&d.size, base + at + 12, 4);
          at += 16;
        }
        m.descriptors.push_back(d);
      }
    }
    m.thread = std::this_thread::get_id();
    messages.push_back(std::move(m));
  }
  void Release() {
    for (auto& m : messages) mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(m.raw.data()));
    messages.clear();
  }
  ~Collector() { Release(); }
  std::vector<Message> messages;
};

// Runs the loop until pred holds or the (generous) timeout passes.
inline bool RunUntil(RunLoop& loop, const std::function<bool()>& pred, std::chrono::seconds timeout = 10s) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    loop.RunOnce(std::min(end, Clock::now() + 100ms));
  }
  return true;
}

}  // namespace machtest
