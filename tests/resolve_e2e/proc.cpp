#include "tests/resolve_e2e/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace resolve_e2e {

Proc::Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name(*e, eq ? size_t(eq - *e) : std::strlen(*e));
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      return x.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) all.emplace_back(*e);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  const int fd = out[0];
  reader_ = std::thread([this, fd] { Read(fd); });
}

Proc::~Proc() {
  if (!reaped_) Finish(std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
}

void Proc::Read(int fd) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, size_t(n));
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      lines_.push_back(pending.substr(0, nl));
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending.empty()) lines_.push_back(pending);
  closed_ = true;
  cv_.notify_all();
}

void Proc::Send(const std::string& line) {
  if (in_ < 0) return;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::optional<std::string> Proc::Wait(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; mark_ < lines_.size(); ++mark_) {
      if (pred(lines_[mark_])) return lines_[mark_++];
    }
    if (closed_) return std::nullopt;
    if (cv_.wait_until(lock, end) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<std::string> Proc::WaitPrefix(const std::string& prefix, std::chrono::seconds timeout) {
  return Wait([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
}

int Proc::Finish(std::chrono::seconds timeout) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (pid_ <= 0 || reaped_) return exit_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return exit_;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return exit_ = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (reader_.joinable()) reader_.join();
  return exit_;
}

std::vector<std::string> Proc::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> Proc::With(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : Lines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

std::string Proc::Text() {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

bool Outcome::Has(const std::string& line) const {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t Outcome::Count(const std::string& prefix) const {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::string Outcome::Text() const {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Outcome RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 std::chrono::seconds timeout) {
  Proc p(argv, env);
  Outcome r;
  r.code = p.Finish(timeout);
  r.lines = p.Lines();
  return r;
}

}  // namespace resolve_e2e
