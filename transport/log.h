#pragma once
// The editor plug-ins' log. Off unless ~/.pelko-monitor/pelko-monitor.config
// turns it on; then every line goes to a rotating file and to the system log.
// Lines are formatted on the caller's thread and written on one serial queue,
// so a render or push call never waits on file output. The log never reports
// about itself: every failure of its own is silent.
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko {

enum class LogLevel : int32_t {
  OFF = 0,
  ERROR = 1,
  WARN = 2,
  INFO = 3,
  DEBUG = 4,
};

// Name printed for a level; any value outside the table prints as "INFO".
const char* LogLevelName(LogLevel level);

struct LoggerConfig {
  bool enabled = true;
  LogLevel level = LogLevel::OFF;
  std::string directory;  // default: $HOME/.pelko-monitor/logs
  uint64_t rotateBytes = 0x500000;
  int32_t rotateGenerations = 3;
  std::string filePath;  // directory + "/transmit.log"
};

// The defaults, with the home folder taken from HOME.
LoggerConfig DefaultLoggerConfig();

// Applies a configuration text to `config`. Text that is not JSON, a top level
// or "logging" member that is not an object: `config` stays as it is. A value
// of a kind that cannot answer its question (a non-string "level", a string
// "rotateBytes", an array for "enabled", ...) throws LoggerConfigError.
struct LoggerConfigError {
  const char* key;
};
void ApplyLoggerConfig(std::string_view text, LoggerConfig& config);

// Defaults, then the configuration file, then creates the log folder (mode
// 0700, one level only, errors ignored) and sets filePath. May throw
// LoggerConfigError.
LoggerConfig BuildConfig();

// Formats and queues one line when logging is on; otherwise returns at once.
void LogWrite(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether logging is on, re-reading the configuration when the last read is
// more than 3 seconds old.
bool LogEnabled();
// Re-reads the configuration now.
void LogRefresh();
// The word printed as the line's source; `source` must live for the process.
void LogSetSource(const char* source);
// The log file path as the configuration gave it at the first call.
std::string LogFilePath();
// Waits until every line queued so far has been written (tests, unload).
void LogFlush();

// Stand-in for the unified system log handle (subsystem "io.pelko.transmit",
// category "log"): the journal through syslog(3) when /dev/log exists, else
// standard error.
class UnifiedLog {
 public:
  enum class Type { kDefault, kError };
  enum class Sink { kSyslog, kStderr };

  UnifiedLog();
  Sink sink() const { return sink_; }
  const char* subsystem() const { return "io.pelko.transmit"; }
  const char* category() const { return "log"; }
  bool TypeEnabled(Type) const { return true; }
  // Signposts have no journal form; the sender writes them as DEBUG lines.
  bool SignpostsEnabled() const { return true; }
  void Log(Type type, std::string_view text) const;

 private:
  Sink sink_;
};

const UnifiedLog& LogUnified();

}  // namespace pelko
