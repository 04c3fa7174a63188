/*
 * Every callback formats its arguments into one line and appends it to a shared list under g_mu,
 * then wakes WaitFor through g_cv. Take swaps the list out, and WantsVideo answers with the flag
 * set by SetWantsVideo. All of this state is process-wide, so tests see each other's calls unless
 * they Take or Clear in between.
 */
#include "plugins/pelko-transmit/tests/recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>

namespace transmit_test {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::string> g_calls;
bool g_wants = true;

void Add(std::string call) {
  {
    std::lock_guard<std::mutex> hold(g_mu);
    // The lock is released before notify_all, so woken waiters can take g_mu at once.
    g_calls.push_back(std::move(call));
  }
  g_cv.notify_all();
}

std::string Format(const char* fmt, auto... args) {
  char buffer[512];
  // snprintf cuts off any line longer than 511 characters.
  snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

void Connected(const char* host, const char* version, int64_t pid) {
  Add(Format("connected '%s' '%s' %lld", host, version, static_cast<long long>(pid)));
}
void Disconnected(const char* host) {
  Add(Format("disconnected '%s'", host));
}
void Control(const char* host, uint32_t word) {
  Add(Format("control '%s' 0x%x", host, word));
}
bool WantsVideo(const char* host, uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
  Add(Format("wants '%s' %ux%u %u/%u", host, w, h, num, den));
  // The call is recorded first; Add has already dropped g_mu, so taking it again here cannot
  // deadlock.
  std::lock_guard<std::mutex> hold(g_mu);
  return g_wants;
}
void Video(const char* host, platform::IOSurfaceRef surface, int64_t sent_us, uint32_t flags) {
  const platform::OSType f = platform::IOSurfaceGetPixelFormat(surface);
  // The four-character pixel format is printed from its top byte down.
  Add(Format("video '%s' %c%c%c%c %zux%zu sent %lld flags %u", host, char(f >> 24), char(f >> 16),
             char(f >> 8), char(f), platform::IOSurfaceGetWidth(surface),
             platform::IOSurfaceGetHeight(surface), static_cast<long long>(sent_us), flags));
}
void Audio(const char* host, uint32_t channels) {
  Add(Format("audio '%s' %u", host, channels));
}
void Dropped(const char* host, uint32_t reason) {
  Add(Format("dropped '%s' %u", host, reason));
}

// Positional initialisation: the order must follow the fields of pelko_listener_callbacks.
const pelko_listener_callbacks kTable = {Connected, Disconnected, Control, WantsVideo, Video, Audio, Dropped};

}  // namespace

const pelko_listener_callbacks* Recorder::Table() {
  return &kTable;
}

std::vector<std::string> Recorder::Take() {
  std::lock_guard<std::mutex> hold(g_mu);
  std::vector<std::string> out;
  out.swap(g_calls);
  return out;
}

void Recorder::SetWantsVideo(bool wants) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_wants = wants;
}

bool Recorder::WaitFor(size_t n, int ms) {
  std::unique_lock<std::mutex> lock(g_mu);
  // The predicate guards against spurious wakeups; the result is false only if fewer than n calls
  // are present when the time runs out.
  return g_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return g_calls.size() >= n; });
}

}  // namespace transmit_test
