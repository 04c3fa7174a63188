/*
 * Writes the transport's log lines to a file and to syslog or stderr, switched on only when a JSON
 * configuration in the home folder says enabled with level "debug". LogEnabled caches that answer
 * for three seconds. LogWrite formats each line on the caller's thread and hands the finished text
 * to one serial utility queue, where WriteLine rereads the configuration, rotates the file by size
 * and appends. A wrongly typed field makes BuildConfig throw LoggerConfigError, which callers
 * treat as off or as the defaults.
 */
#include "transport/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"

namespace pelko {
namespace {

using json = nlohmann::json;

// Three seconds between configuration rereads in LogEnabled.
constexpr uint64_t kRereadNs = 3'000'000'000ull;
constexpr size_t kMessageBytes = 2048;
// Larger than kMessageBytes to leave room for the level, source and pid prefix; vsnprintf and
// snprintf truncate anything longer.
constexpr size_t kLineBytes = 2200;
constexpr size_t kConfigMaxBytes = 1 << 20;

// LogSetSource stores the pointer itself, so the text it names must stay alive while lines are
// written.
std::atomic<const char*> gSource{"plugin"};
// 0 means the configuration has never been read.
std::atomic<uint64_t> gReadAt{0};
std::atomic<bool> gEnabled{false};

// Without HOME every path is rooted at /.pelko-monitor.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// NSString boolValue: leading blanks, an optional sign and zeros are skipped;
// true when what follows starts with Y, y, T, t or a digit 1-9.
bool StringBool(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Examples: "  -0007" is true, "0" and "" are false, "no" is false.
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// NSString intValue: leading blanks, an optional sign, digits; clamped to the
// int range; 0 when no digits follow.
int32_t StringInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // Stopping once past INT32_MAX + 1 keeps the int64 from overflowing; later digits are ignored
    // and the clamp below applies, so "-2147483648" comes out exact and "99999999999" gives
    // INT32_MAX.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) break;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// A JSON number (or boolean, which is a number to the platform) as a double.
bool NumberValue(const json& v, double* out) {
  // Booleans come first, and unsigned before integer, because the library's is_number_integer is
  // also true for unsigned values.
  if (v.is_boolean()) {
    *out = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_unsigned()) {
    *out = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    *out = static_cast<double>(v.get<int64_t>());
  } else if (v.is_number_float()) {
    *out = v.get<double>();
  } else {
    return false;
  }
  return true;
}

uint64_t ToU64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // A negative integer wraps, so -1 becomes the largest uint64_t.
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());  // as the platform wraps
  double d = 0;
  NumberValue(v, &d);
  // Floats truncate: NaN or anything at or below 0 gives 0, 1.5e6 gives 1500000, values at or
  // beyond 2^64 give the maximum.
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// Truncates toward zero and clamps: 3.9 gives 3, NaN gives 0.
int32_t ToI32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

// found means the file opened, even if it was empty or a read failed. Past kConfigMaxBytes reading
// stops, leaving cut-off text that parses as no object and so changes nothing.
std::string ReadFileText(const std::string& path, bool* found) {
  *found = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  *found = true;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kConfigMaxBytes) break;  // not a configuration any more
  }
  close(fd);
  return text;
}

bool ConfiguredOn() {
  try {
    LoggerConfig config = BuildConfig();
    return config.enabled && config.level == LogLevel::DEBUG;
  } catch (const LoggerConfigError&) {
    return false;
  }
}

platform::Queue& LogQueue() {
  // Lives for the process, as the platform's queues do; never torn down at exit
  // so that a line queued during shutdown finds its queue.
  static platform::QueueRef* queue =
      new platform::QueueRef(platform::CreateSerialQueue("io.pelko.transmit.log", platform::QoS::kUtility));
  return **queue;
}

// Only when the file has reached rotateBytes: with three generations, .2 becomes .3, .1 becomes
// .2, then the live file becomes .1, overwriting the oldest. With fewer than two generations only
// the last rename happens.
void Rotate(const LoggerConfig& config) {
  struct stat st {};
  if (stat(config.filePath.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) < config.rotateBytes) return;
  for (int32_t g = config.rotateGenerations; g >= 2; --g) {
    const std::string from = config.filePath + "." + std::to_string(g - 1);
    const std::string to = config.filePath + "." + std::to_string(g);
    rename(from.c_str(), to.c_str());  // a missing generation is skipped
  }
  rename(config.filePath.c_str(), (config.filePath + ".1").c_str());
}

// Runs on the log queue and rereads the configuration per line, so a line queued just before
// logging was switched off is dropped, and a changed directory takes effect at once. The system
// log gets the text without the timestamp, the file gets the stamped text.
void WriteLine(const std::string& bracketed, const std::string& full, UnifiedLog::Type type) {
  LoggerConfig config;
  try {
    config = BuildConfig();
  } catch (const LoggerConfigError&) {
    return;
  }
  if (!config.enabled || config.level != LogLevel::DEBUG) return;

  const UnifiedLog& unified = LogUnified();
  if (unified.TypeEnabled(type)) unified.Log(type, bracketed);

  Rotate(config);
  // A new file is created readable and writable by the owner only.
  int fd = open(config.filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string out = full;
  out.push_back('\n');
  // One write per line keeps lines whole between processes appending at once.
  ssize_t ignored = write(fd, out.data(), out.size());
  (void)ignored;
  close(fd);
}

}  // namespace

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::OFF:
      return "OFF";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::WARN:
      return "WARN";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::DEBUG:
      return "DEBUG";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

LoggerConfig DefaultLoggerConfig() {
  LoggerConfig config;
  config.directory = HomeDir() + "/" + ".pelko-monitor/logs";
  config.filePath = config.directory + "/transmit.log";
  return config;
}

// Text that is not JSON, or has no "logging" object, leaves config unchanged. A present field of
// the wrong type throws with its key, after earlier fields were already applied.
void ApplyLoggerConfig(std::string_view text, LoggerConfig& config) {
  const json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return;
  const auto logging = root.find("logging");
  if (logging == root.end() || !logging->is_object()) return;
  const json& l = *logging;

  if (auto it = l.find("enabled"); it != l.end()) {
    double number = 0;
    if (it->is_string()) {
      config.enabled = StringBool(it->get<std::string>());
    } else if (NumberValue(*it, &number)) {
      config.enabled = number != 0;
    } else {
      throw LoggerConfigError{"enabled"};
    }
  }
  if (auto it = l.find("level"); it != l.end()) {
    if (!it->is_string()) throw LoggerConfigError{"level"};
    // Case-sensitive: any string but "debug", including "info", turns logging off.
    config.level = it->get<std::string>() == "debug" ? LogLevel::DEBUG : LogLevel::OFF;
  }
  // A non-string directory is ignored silently, unlike the other fields.
  if (auto it = l.find("directory"); it != l.end() && it->is_string()) {
    // Taken as written (no tilde expansion); an empty text names no folder.
    std::string directory = it->get<std::string>();
    if (!directory.empty()) config.directory = std::move(directory);
  }
  if (auto it = l.find("rotateBytes"); it != l.end()) {
    double ignored = 0;
    // Unlike enabled and rotateGenerations, rotateBytes takes no strings.
    if (!NumberValue(*it, &ignored)) throw LoggerConfigError{"rotateBytes"};
    config.rotateBytes = ToU64(*it);
  }
  if (auto it = l.find("rotateGenerations"); it != l.end()) {
    double number = 0;
    if (it->is_string()) {
      config.rotateGenerations = StringInt(it->get<std::string>());
    } else if (NumberValue(*it, &number)) {
      config.rotateGenerations = ToI32(number);
    } else {
      throw LoggerConfigError{"rotateGenerations"};
    }
  }
}

// A missing file gives the defaults. The folder is created on every call, its error ignored, and
// filePath is rebuilt so a configured directory also moves the file.
LoggerConfig BuildConfig() {
  LoggerConfig config = DefaultLoggerConfig();
  bool found = false;
  const std::string text = ReadFileText(HomeDir() + "/.pelko-monitor/pelko-monitor.config", &found);
  if (found) ApplyLoggerConfig(text, config);
  mkdir(config.directory.c_str(), 0700);
  config.filePath = config.directory + "/transmit.log";
  return config;
}

// On the first call or after three seconds, the one caller that wins the compare-and-swap rereads;
// losers return the previous answer, which on the very first call is still false.
bool LogEnabled() {
  const uint64_t now = platform::UptimeNs();
  uint64_t readAt = gReadAt.load(std::memory_order_acquire);
  if (readAt == 0 || now - readAt > kRereadNs) {
    // One of several racing callers re-reads; the others keep the last answer.
    if (gReadAt.compare_exchange_strong(readAt, now, std::memory_order_acq_rel)) {
      gEnabled.store(ConfiguredOn(), std::memory_order_relaxed);
    }
  }
  return gEnabled.load(std::memory_order_relaxed);
}

// Rereads unconditionally and restarts the three-second window.
void LogRefresh() {
  gReadAt.store(platform::UptimeNs(), std::memory_order_release);
  gEnabled.store(ConfiguredOn(), std::memory_order_relaxed);
}

void LogSetSource(const char* source) {
  gSource.store(source ? source : "plugin", std::memory_order_release);
}

// Computed once per process, so a later change of directory is not reflected here even though
// WriteLine follows it.
std::string LogFilePath() {
  static std::once_flag once;
  static std::string* path = nullptr;
  std::call_once(once, [] {
    LoggerConfig config;
    try {
      config = BuildConfig();
    } catch (const LoggerConfigError&) {
      config = DefaultLoggerConfig();
    }
    path = new std::string(config.filePath);
  });
  return *path;
}

void LogFlush() {
  // An empty block run synchronously on the serial log queue returns only after every line queued
  // before it.
  LogQueue().Sync([] {});
}

void LogWrite(LogLevel level, const char* format, ...) {
  // Checked first so that a disabled log pays for no formatting.
  if (!LogEnabled()) return;

  char message[kMessageBytes];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char date[64];
  char zone[16];
  strftime(date, sizeof date, "%FT%T", &local);
  strftime(zone, sizeof zone, "%z", &local);
  char stamp[96];
  snprintf(stamp, sizeof stamp, "%s.%03ld%s", date, now.tv_nsec / 1'000'000, zone);

  char line[kLineBytes];
  snprintf(line, sizeof line, "[%s] pelkoTransmit %s[%d]: %s", LogLevelName(level),
           gSource.load(std::memory_order_acquire), static_cast<int>(getpid()), message);

  std::string bracketed(line);
  std::string full = std::string(stamp) + " " + bracketed;
  // ERROR lines go to the system log as errors; every other level as default.
  const UnifiedLog::Type type =
      level == LogLevel::ERROR ? UnifiedLog::Type::kError : UnifiedLog::Type::kDefault;
  LogQueue().Async(
      [bracketed = std::move(bracketed), full = std::move(full), type] { WriteLine(bracketed, full, type); });
}

// The sink is chosen once: syslog when /dev/log is writable, otherwise stderr.
UnifiedLog::UnifiedLog() : sink_(access("/dev/log", W_OK) == 0 ? Sink::kSyslog : Sink::kStderr) {}

void UnifiedLog::Log(Type type, std::string_view text) const {
  if (sink_ == Sink::kSyslog) {
    // "%.*s" bounds the view, which need not end in a NUL, and keeps percent signs in the text
    // from being read as a format.
    syslog(LOG_USER | (type == Type::kError ? LOG_ERR : LOG_NOTICE), "%.*s", static_cast<int>(text.size()),
           text.data());
    return;
  }
  std::string out(text);
  out.push_back('\n');
  ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
  (void)ignored;
}

const UnifiedLog& LogUnified() {
  // Allocated once and never destroyed, so lines logged during exit still find it.
  static const UnifiedLog* log = new UnifiedLog();
  return *log;
}

}  // namespace pelko
