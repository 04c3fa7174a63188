/*
 * Runs a program under test with its standard input, output and error on pipes, so a test can
 * write lines to it and wait for lines it prints. The constructor spawns the program and starts
 * two reader threads, which fill the shared line list and error text under one mutex and wake
 * waiters through the condition variable. Wait, WaitPrefix and Command scan that list from a
 * moving mark, so each matched line is handed out once. Finish closes the input and reaps the
 * process, and the destructor does the same with a kill as a last resort, then joins both readers.
 */
#include "tests/studio_transmit/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace transmit_test {

// An inherited entry is dropped when it starts with the same "NAME=" as an override. With env
// {"HOME=/x"}, an inherited "HOME=/root" goes and "HOMEDIR=/y" stays. The overrides are then
// appended after the kept entries.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& mine : env) {
      const size_t eq = mine.find('=');
      replaced = replaced || entry.compare(0, eq + 1, mine, 0, eq + 1) == 0;
    }
    if (!replaced) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so argv is copied into strings that live until
  // after the spawn, and their data() pointers are passed.
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // Every end is close-on-exec so none leaks into the child; the dup2 actions give the child plain
  // descriptors 0, 1 and 2, which do not carry that flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so each reader sees end of file once the child exits, and
  // the child sees end of input when in_ is closed.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    pid_ = -1;
    err_ = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
  }
  in_ = in[1];
  out_reader_ = std::thread([this, fd = out[0]] { Read(fd, false); });
  err_reader_ = std::thread([this, fd = err[0]] { Read(fd, true); });
}

Child::~Child() {
  // Finish sets pid_ to -1 once it reaps the child, so the kill runs only when the 30-second wait
  // ran out or waitpid failed, not when the child died by a signal.
  if (pid_ > 0 && Finish(30) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Standard output is split on newlines, with an unfinished tail held in partial until more bytes
// come; standard error is appended unsplit to err_.
void Child::Read(int fd, bool is_err) {
  std::string partial;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> hold(mu_);
    if (is_err) {
      err_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    partial.append(buffer, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> hold(mu_);
  if (!is_err && !partial.empty()) lines_.push_back(partial);
  ++closed_streams_;
  cv_.notify_all();
}

void Child::Send(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> Child::Wait(const std::function<bool(const std::string&)>& pred, int seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // mark_ persists across calls. With lines {"a", "ok 1", "ok 2"} and the prefix "ok ", the
    // first call returns "ok 1" and leaves mark_ at 2, and the second returns "ok 2". Lines
    // skipped on the way are never tested again.
    for (; mark_ < lines_.size(); ++mark_) {
      if (pred(lines_[mark_])) return lines_[mark_++];
    }
    if (closed_streams_ == 2) return std::nullopt;  // the program's output ended
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<std::string> Child::WaitPrefix(const std::string& prefix, int seconds) {
  return Wait([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, seconds);
}

std::string Child::Command(const std::string& line, int seconds) {
  Send(line);
  auto answer =
      Wait([](const std::string& l) { return l.rfind("ok ", 0) == 0 || l.rfind("error ", 0) == 0; }, seconds);
  return answer ? *answer : "error (no answer to \"" + line + "\")";
}

int Child::Finish(int seconds) {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ <= 0) return -1;
  // Polls with WNOHANG every 10 ms until the deadline; returns -1 on timeout, on a waitpid error,
  // or when the child did not exit normally.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Child::Lines() {
  std::lock_guard<std::mutex> hold(mu_);
  return lines_;
}

std::string Child::Text() {
  std::lock_guard<std::mutex> hold(mu_);
  std::string all;
  for (const std::string& l : lines_) all += l + "\n";
  return all + "--- stderr ---\n" + err_;
}

}  // namespace transmit_test
