#pragma once
// A program started for a system test: its own process group, lines written
// to its standard input, every line of its output kept and awaited with a
// deadline, and at the end the whole group killed and reaped with no
// descriptor of ours left behind, in it or in us.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelko::testkit {

using namespace std::chrono_literals;

struct ChildOptions {
  // Standard error joins standard output's lines (in arrival order) instead
  // of being kept apart.
  bool mergeStderr = true;
  // Our environment variables left out (the argument is the name).
  std::function<bool(const std::string&)> dropEnv;
  // The program is killed when the thread that started it ends, so a test
  // that times out leaves nothing running.
  bool dieWithTest = true;
  // Runs in the new process just before exec; only async-signal-safe calls.
  // Returning false (errno saying why) means the program did not start.
  bool (*beforeExec)() = nullptr;
};

enum class Stream { out, err };

class Child {
 public:
  // argv[0] is looked up in PATH when it has no "/"; `env` entries
  // ("NAME=value") replace ours. When the program cannot be started,
  // started() is false and errno says why.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        ChildOptions options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // False when the program has closed its input.
  bool SendRaw(const std::string& bytes);
  bool Send(const std::string& line) { return SendRaw(line + "\n"); }
  void CloseInput();
  // Stops reading standard output: the program's next write to it fails.
  void CloseOutput();

  // The first line from the stream's mark on that satisfies `pred`; the mark
  // moves past it. Nothing when the deadline passes or the stream has ended.
  std::optional<std::string> Wait(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::milliseconds timeout = 60s, Stream stream = Stream::out);
  std::optional<std::string> WaitPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 60s,
                                        Stream stream = Stream::out);
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = 60s, Stream stream = Stream::out);
  // Waits until the stream holds at least `count` lines.
  bool WaitLines(size_t count, std::chrono::milliseconds timeout = 60s, Stream stream = Stream::out);

  std::vector<std::string> Lines(Stream stream = Stream::out);
  std::vector<std::string> With(const std::string& text, Stream stream = Stream::out);
  std::string Text();  // both streams, for failure messages

  // A signal to the program alone, or to its whole process group.
  void Signal(int signal);
  void SignalGroup(int signal);

  // The raw wait status once the program has ended (it is then reaped, what
  // it left running in its group killed, and its output read to the end),
  // or nothing when it is still running at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 60s);
  // Closes standard input and waits for the exit; after the timeout the
  // group is killed. The exit code, or -1 when the program died of a signal.
  int Finish(std::chrono::milliseconds timeout = 120s);
  // Asks the group to end (SIGTERM), kills it after `grace`; the exit code
  // as Finish gives it.
  int Stop(std::chrono::milliseconds grace = 5s);

 private:
  struct Lines_ {
    std::vector<std::string> lines;
    size_t mark = 0;
    bool ended = false;
  };
  void Read(int out, int err, int wake);
  Lines_& Of(Stream stream) { return stream == Stream::err && !merged_ ? err_ : out_; }
  void EndReader(std::chrono::milliseconds drain);
  static int CodeOf(int status);

  pid_t pid_ = -1;
  bool merged_ = true;
  int in_ = -1;
  int wake_ = -1;      // write end: 'o' stops reading output, 'q' ends the reader
  int wakeRead_ = -1;  // kept open until the reader is joined, so writes never fail
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  Lines_ out_, err_;
};

// What a process holds, read from /proc.
struct Usage {
  int fds = 0;
  int sockets = 0;
  int memfds = 0;
  int threads = 0;
  int shmMappings = 0;  // mappings of /dev/shm files and memfds
  long residentKiB = 0;
};
std::optional<Usage> UsageOf(pid_t pid);
std::string Describe(const Usage& usage);

// A process's descriptors counted by what they are, numbers left out: files
// by path, unix sockets by type and bound path ("socket unix seqpacket
// /run/x.sock"; an unbound end has none), other sockets by protocol, the
// rest as the kernel names them ("pipe", "anon_inode:[eventfd]").
std::map<std::string, int> DescriptorKinds(pid_t pid);
// " kind before->after" for every kind whose count differs.
std::string KindsChange(const std::map<std::string, int>& before, const std::map<std::string, int>& after);

}  // namespace pelko::testkit
