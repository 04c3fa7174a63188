#pragma once
// A program started for a test: standard output and error kept line by line
// (in arrival order), lines sent to its standard input, its exit awaited.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace resolve_e2e {

class Proc {
 public:
  // argv[0] is a path; `env` entries ("NAME=value") replace ours.
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Send(const std::string& line);
  // The first line after the mark that satisfies `pred`; the mark moves past it.
  std::optional<std::string> Wait(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::seconds timeout = std::chrono::seconds(60));
  std::optional<std::string> WaitPrefix(const std::string& prefix,
                                        std::chrono::seconds timeout = std::chrono::seconds(60));
  // Closes standard input and waits for the exit status; kills the program
  // after the timeout (-1 then, and when it died of a signal).
  int Finish(std::chrono::seconds timeout = std::chrono::seconds(120));

  std::vector<std::string> Lines();
  std::vector<std::string> With(const std::string& text);  // lines containing text
  std::string Text();

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  int in_ = -1;
  int exit_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t mark_ = 0;
  bool closed_ = false;
};

// Runs a program to its end; its output lines and exit status.
struct Outcome {
  int code = -1;
  std::vector<std::string> lines;
  bool Has(const std::string& line) const;
  size_t Count(const std::string& prefix) const;  // lines starting with prefix
  std::string Text() const;
};
Outcome RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 std::chrono::seconds timeout = std::chrono::seconds(240));

}  // namespace resolve_e2e
