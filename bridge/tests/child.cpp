#include "bridge/tests/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>

extern char** environ;

namespace testing_meetrelay {

namespace {

std::atomic<size_t> checked{0};

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    std::string lowerName = name;
    for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "PELKO_API_URL" || lowerName.find("proxy") != std::string::npos) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A seccomp filter under which socket(2) fails with EACCES and every other
// call is allowed: the one way to make opening the listener fail for real.
bool denySocketCalls() {
  static sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  static sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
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
[[maybe_unused]] ::testing::Environment* const report = ::testing::AddGlobalTestEnvironment(new secretReport);
}  // namespace

child::child(childOptions options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> env = cleanEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(MEETRELAY_PATH), nullptr};

  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.denySockets && !denySocketCalls()) _exit(111);
    execve(MEETRELAY_PATH, argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  errReader_ = std::thread([this] { readStderr(); });
}

child::~child() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitExit(10s);
  }
  closeInput();
  // Everything left on standard output is read for the secret check.
  while (out_ >= 0 && nextLine(2s)) {
  }
  closeOutput();
  if (errReader_.joinable()) errReader_.join();
  if (err_ >= 0) close(err_);
  checkSecrets();
}

void child::sendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "writing ops: " << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
}

void child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void child::closeOutput() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

std::optional<std::string> child::nextLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      outLines_.push_back(line);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) {
      if (!outBuf_.empty()) outLines_.push_back(outBuf_);  // an unfinished line still gets checked
      outBuf_.clear();
      closeOutput();
      return std::nullopt;
    }
    outBuf_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> child::nextEvent(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = nextLine(timeout);
  if (!line) return std::nullopt;
  nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
  EXPECT_TRUE(event.is_object()) << "not an event: " << line->substr(0, 200);
  if (!event.is_object()) return std::nullopt;
  return event;
}

bool child::readListening() {
  auto event = nextEvent();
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

void child::readStderr() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(err_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) {
      if (!buf.empty()) errLines_.push_back(buf);
      errDone_ = true;
      errChanged_.notify_all();
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      errLines_.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    errChanged_.notify_all();
  }
}

bool child::waitStderrLines(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return errChanged_.wait_for(lock, timeout, [&] { return errLines_.size() >= count || errDone_; }) &&
         errLines_.size() >= count;
}

bool child::waitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto has = [&] {
    for (const auto& l : errLines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  errChanged_.wait_for(lock, timeout, [&] { return has() || errDone_; });
  return has();
}

std::vector<std::string> child::stderrLines() {
  std::lock_guard<std::mutex> lock(mu_);
  return errLines_;
}

std::optional<int> child::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

namespace {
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
    extra = gSecrets;
  }
  std::vector<std::pair<std::string, std::string>> lines;
  for (size_t i = 0; i < outLines_.size(); ++i)
    lines.emplace_back(i == 0 ? "first event" : "event", outLines_[i]);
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
    ++checked;
  }
}

}  // namespace testing_meetrelay
