/*
 * Starts the meetrelay binary through pelko::testkit::Child with proxy variables and PELKO_API_URL
 * dropped from its environment, and optionally with socket(2) denied by a seccomp filter. Standard
 * output is read as JSON events, and readListening takes the port, path and token from the first
 * "listening" event. On destruction the process is finished and every stdout and stderr line is
 * scanned for the fixed secrets, for tokens registered through addSecret and for the WHEP token
 * outside the first event. A global count of scanned lines is printed when the whole run ends.
 */
#include "bridge/tests/child.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <regex>

namespace testing_meetrelay {

namespace {

// Atomic so linesChecked and the end-of-run report can read it while destructors add to it,
// without a lock.
std::atomic<size_t> checked{0};

// Our meeting address and proxies would reach servers the test did not start.
bool keptFromOurs(const std::string& name) {
  // A lowered copy makes "HTTP_PROXY", "http_proxy" and "No_Proxy" all match "proxy";
  // PELKO_API_URL is compared exactly, in upper case only.
  std::string lowerName = name;
  for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name != "PELKO_API_URL" && lowerName.find("proxy") == std::string::npos;
}

// A seccomp filter under which socket(2) fails with EACCES and every other
// call is allowed: the one way to make opening the listener fail for real.
bool denySocketCalls() {
  // The first instruction loads the syscall number. If it equals SYS_socket the jump offset 0
  // falls through to the EACCES return; otherwise offset 1 skips that return and reaches ALLOW.
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length counts instructions, not bytes: four here.
  static sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // No-new-privileges must be set before an unprivileged process may install a filter; the &&
  // skips the second call when the first fails, and either failure returns false.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

size_t linesChecked() {
  return checked.load();
}

namespace {
// Says at the end how many lines the secret check read.
class secretReport : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("secret check: %zu lines of events and diagnostics read\n", linesChecked());
  }
};
// Registered during static initialization; googletest takes ownership of the environment.
[[maybe_unused]] ::testing::Environment* const report = ::testing::AddGlobalTestEnvironment(new secretReport);
}  // namespace

namespace {
pelko::testkit::ChildOptions kitOptions(const childOptions& options) {
  pelko::testkit::ChildOptions kit;
  // Keeping stderr apart means standard output holds only events, and stderrLines sees only
  // diagnostics.
  kit.mergeStderr = false;
  kit.dropEnv = [](const std::string& name) { return !keptFromOurs(name); };
  // The socket filter is handed over only when denySockets is set.
  kit.beforeExec = options.denySockets ? denySocketCalls : nullptr;
  return kit;
}
}  // namespace

// A failed start records a failure but does not throw, so later calls still run on the unstarted
// child; errno is read right away, before another call can change it.
child::child(childOptions options) : kid_({MEETRELAY_PATH}, options.env, kitOptions(options)) {
  if (!kid_.started()) ADD_FAILURE() << "meetrelay did not start: " << std::strerror(errno);
}

child::~child() {
  // Everything it wrote, read to the end, is checked for secrets.
  kid_.Finish(0s);
  checkSecrets();
}

void child::sendRaw(const std::string& bytes) {
  // An ASSERT failure returns only from sendRaw, not from the calling test.
  ASSERT_TRUE(kid_.SendRaw(bytes)) << "writing ops: " << std::strerror(errno);
}

std::optional<std::string> child::nextLine(std::chrono::milliseconds timeout) {
  return kid_.NextLine(timeout);
}

std::optional<nlohmann::json> child::nextEvent(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = nextLine(timeout);
  if (!line) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so the check
  // below catches it.
  nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
  EXPECT_TRUE(event.is_object()) << "not an event: " << line->substr(0, 200);
  if (!event.is_object()) return std::nullopt;
  return event;
}

bool child::readListening() {
  auto event = nextEvent();
  // A missing "event" member compares unequal and returns false before "whep" is read.
  if (!event || (*event)["event"] != "listening") return false;
  whepUrl_ = (*event)["whep"].get<std::string>();
  std::smatch m;
  static const std::regex shape(R"(^http://127\.0\.0\.1:(\d{1,5})(/whep/([A-Z2-7]{26}))$)");
  if (!std::regex_match(whepUrl_, m, shape)) return false;
  port_ = std::stoi(m[1]);
  whepPath_ = m[2];
  token_ = m[3];
  return event->size() == 2;  // "event" and "whep", nothing else
}

bool child::waitStderrLines(size_t count, std::chrono::milliseconds timeout) {
  return kid_.WaitLines(count, timeout, pelko::testkit::Stream::err);
}

bool child::waitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `seen` indexes the stderr lines already searched, so each line is checked once. Each round
  // waits for one more line than seen, e.g. WaitLines(4, left) after three lines without a match.
  for (size_t seen = 0;;) {
    std::vector<std::string> lines = stderrLines();
    for (; seen < lines.size(); ++seen) {
      if (lines[seen].find(text) != std::string::npos) return true;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !kid_.WaitLines(seen + 1, left, pelko::testkit::Stream::err)) {
      // On timeout, lines that arrived after the last snapshot are searched once more before
      // giving up.
      lines = stderrLines();
      for (; seen < lines.size(); ++seen) {
        if (lines[seen].find(text) != std::string::npos) return true;
      }
      return false;
    }
  }
}

namespace {
// Shared by every child in the run; the mutex lets addSecret and checkSecrets run on different
// threads.
std::mutex gSecretsMu;
std::vector<std::string> gSecrets;
}  // namespace

void addSecret(const std::string& secret) {
  std::lock_guard<std::mutex> lock(gSecretsMu);
  gSecrets.push_back(secret);
}

void child::checkSecrets() {
  std::vector<std::string> extra;
  {
    std::lock_guard<std::mutex> lock(gSecretsMu);
    // Copied under the lock so the scan below runs without holding it.
    extra = gSecrets;
  }
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::string> out = kid_.Lines();
  // Only the first stdout line may carry the WHEP token, since readListening reads "listening" as
  // the first event.
  for (size_t i = 0; i < out.size(); ++i) lines.emplace_back(i == 0 ? "first event" : "event", out[i]);
  for (const auto& l : stderrLines()) lines.emplace_back("standard error", l);
  for (const auto& [where, line] : lines) {
    for (const std::string& secret : {kPassword, kCodeMark, kInvite, kRoomToken}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << where << " holds a secret: " << line.substr(0, 300);
    }
    for (const std::string& secret : extra) {
      EXPECT_EQ(line.find(secret), std::string::npos)
          << where << " holds a room token: " << line.substr(0, 300);
    }
    // The WHEP token goes to Studio once, in "listening", and nowhere else.
    if (!token_.empty() && where != "first event") {
      EXPECT_EQ(line.find(token_), std::string::npos)
          << where << " holds the WHEP token: " << line.substr(0, 300);
    }
    // Counts each scanned line once, however many secrets it was tested for.
    ++checked;
  }
}

}  // namespace testing_meetrelay
