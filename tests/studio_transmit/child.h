#pragma once
// A program started for a test, spoken to line by line: commands on its
// standard input, every line of its standard output (and error) kept.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace transmit_test {

class Child {
 public:
  // Starts argv[0] with our environment plus `env` ("NAME=value", replacing).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Send(const std::string& line);
  // The first output line from the last mark on that satisfies `pred`,
  // waiting up to `seconds`; the mark moves past it.
  std::optional<std::string> Wait(const std::function<bool(const std::string&)>& pred, int seconds = 60);
  std::optional<std::string> WaitPrefix(const std::string& prefix, int seconds = 60);
  // Sends a command and returns its answer: the next line starting "ok " or "error ".
  std::string Command(const std::string& line, int seconds = 60);

  // Closes standard input and waits for the exit status (-1 when killed).
  int Finish(int seconds = 60);
  std::vector<std::string> Lines();
  std::string Text();  // everything, for failure messages

 private:
  void Read(int fd, bool is_err);

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string err_;
  size_t mark_ = 0;
  int closed_streams_ = 0;
};

}  // namespace transmit_test
