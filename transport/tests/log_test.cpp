// The plug-in log: configuration cases, line format, the cut of long
// messages, rotation with generations, and the per-line re-read.
#include "transport/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pelko::BuildConfig;
using pelko::LogLevel;
namespace fs = std::filesystem;

// HOME for the whole binary: the log fixes its file path at the first call.
class LogHome : public ::testing::Environment {
 public:
  // Runs once before any test; mkdtemp fills the XXXXXX in place and the result becomes HOME for
  // the rest of the process.
  void SetUp() override {
    char pattern[] = "/tmp/pelko-log-XXXXXX";
    home = mkdtemp(pattern);
    setenv("HOME", home.c_str(), 1);
    // Only the configuration folder is made here; the logs folder is left for BuildConfig to
    // create.
    fs::create_directories(home + "/.pelko-monitor");
  }
  void TearDown() override { fs::remove_all(home); }
  static inline std::string home;
};
// Registering at namespace scope hands the environment to googletest before the tests run.
const auto* gHome = ::testing::AddGlobalTestEnvironment(new LogHome);

std::string ConfigPath() {
  return LogHome::home + "/.pelko-monitor/pelko-monitor.config";
}
std::string LogDir() {
  return LogHome::home + "/.pelko-monitor/logs";
}
std::string LogPath() {
  return LogDir() + "/transmit.log";
}

void WriteConfig(const std::string& text) {
  std::ofstream(ConfigPath(), std::ios::trunc) << text;
  // Re-reads at once, so the next LogEnabled answers from the new text instead of a read up to 3
  // seconds old.
  pelko::LogRefresh();
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A missing file opens as a failed stream and yields no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PluginLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Flushes before deleting the folder so lines queued by the previous test cannot land in this
    // test's files.
    pelko::LogFlush();
    fs::remove_all(LogDir());
    fs::remove(ConfigPath());
    // With the file gone the re-read falls back to the defaults, which leave logging off.
    pelko::LogRefresh();
  }
  void TearDown() override {
    fs::remove(ConfigPath());
    pelko::LogRefresh();
    pelko::LogFlush();
  }
};

TEST_F(PluginLog, ConfigurationDecidesWhetherLoggingIsOn) {
  struct Case {
    const char* config;  // nullptr: no file
    bool on;
  };
  // In these cases only the lowercase level "debug" turns logging on; "enabled" takes numbers and
  // strings read as numbers or words, so 2, "YES" and " +0001" count as on and 0 and "no" as off.
  const Case cases[] = {
      {nullptr, false},
      {R"({"logging": {"level": "debug"}})", true},
      {R"({"logging": {"level": "debug", "enabled": false}})", false},
      {R"({"logging": {"level": "DEBUG"}})", false},
      {R"({"logging": {"level": "info"}})", false},
      {R"({"logging": {"level": "debug", "enabled": 0}})", false},
      {R"({"logging": {"level": "debug", "enabled": 2}})", true},
      {R"({"logging": {"level": "debug", "enabled": "YES"}})", true},
      {R"({"logging": {"level": "debug", "enabled": " +0001"}})", true},
      {R"({"logging": {"level": "debug", "enabled": "no"}})", false},
      // Values of a kind that cannot answer: the read fails, logging is off.
      {R"({"logging": {"level": "debug", "enabled": [true]}})", false},
      {R"({"logging": {"level": "debug", "enabled": null}})", false},
      {R"({"logging": {"level": 4}})", false},
      {R"({"logging": {"level": "debug", "rotateBytes": "10"}})", false},
      {R"({"logging": {"level": "debug", "rotateGenerations": {}}})", false},
      // Not the shape asked for: defaults, which are off.
      {R"([{"logging": {"level": "debug"}}])", false},
      {R"({"logging": "debug"})", false},
      {R"({"logging": {"level": "debug")", false},
      {"", false},
      // Kinds that are accepted.
      {R"({"logging": {"level": "debug", "directory": 7, "rotateGenerations": "5", "rotateBytes": 10}})",
       true},
  };
  for (const Case& c : cases) {
    if (c.config) {
      WriteConfig(c.config);
    } else {
      fs::remove(ConfigPath());
      pelko::LogRefresh();
    }
    EXPECT_EQ(pelko::LogEnabled(), c.on) << (c.config ? c.config : "(no file)");
  }
}

TEST_F(PluginLog, ConfigValuesAreReadAsTheirKindsAllow) {
  std::ofstream(ConfigPath()) << R"({"logging": {"level": "debug", "directory": ")" << LogHome::home
                              << R"(/elsewhere", "rotateBytes": 1234, "rotateGenerations": " 7x"}})";
  pelko::LoggerConfig config = BuildConfig();
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.level, LogLevel::DEBUG);
  EXPECT_EQ(config.directory, LogHome::home + "/elsewhere");
  EXPECT_EQ(config.filePath, LogHome::home + "/elsewhere/transmit.log");
  EXPECT_EQ(config.rotateBytes, 1234u);
  // " 7x" reads as 7: the numeric read passes over leading blanks and stops at trailing
  // characters.
  EXPECT_EQ(config.rotateGenerations, 7);
  EXPECT_TRUE(fs::is_directory(config.directory));
  // The folder gets mode 0700, which is owner_all and nothing for group or others.
  EXPECT_EQ(fs::status(config.directory).permissions() & fs::perms::all, fs::perms::owner_all);

  // Defaults with no file; the folder is made one level deep only.
  fs::remove(ConfigPath());
  config = BuildConfig();
  EXPECT_FALSE(config.level == LogLevel::DEBUG);
  EXPECT_EQ(config.rotateBytes, 0x500000u);
  EXPECT_EQ(config.rotateGenerations, 3);
  EXPECT_EQ(config.filePath, LogPath());

  std::ofstream(ConfigPath()) << R"({"logging": {"level": "debug", "directory": ")" << LogHome::home
                              << R"(/no/such/parent"}})";
  // A directory whose parent is missing is not created, and BuildConfig still returns without
  // throwing.
  config = BuildConfig();
  EXPECT_FALSE(fs::exists(LogHome::home + "/no"));
  // A level given as an array cannot answer as a string, so BuildConfig throws instead of falling
  // back to defaults.
  EXPECT_THROW(
      {
        std::ofstream(ConfigPath(), std::ios::trunc) << R"({"logging": {"level": ["debug"]}})";
        BuildConfig();
      },
      pelko::LoggerConfigError);
}

TEST_F(PluginLog, LinesHaveTheirFormatAndLongMessagesAreCut) {
  WriteConfig(R"({"logging": {"level": "debug"}})");
  pelko::LogSetSource("premiere");
  pelko::LogWrite(LogLevel::INFO, "hello %d %s", 42, "world");
  pelko::LogWrite(LogLevel::ERROR, "bad");
  // A level outside the name table is still written, printed as INFO.
  pelko::LogWrite(static_cast<LogLevel>(7), "seven");
  pelko::LogWrite(LogLevel::DEBUG, "%s", std::string(3000, 'x').c_str());
  pelko::LogFlush();

  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 4u);
  const std::string pid = std::to_string(getpid());
  // Each line opens with a timestamp to the millisecond and a numeric UTC offset, then one space,
  // which body strips.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  auto body = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  EXPECT_EQ(body(lines[0]), "[INFO] pelkoTransmit premiere[" + pid + "]: hello 42 world");
  EXPECT_EQ(body(lines[1]), "[ERROR] pelkoTransmit premiere[" + pid + "]: bad");
  EXPECT_EQ(body(lines[2]), "[INFO] pelkoTransmit premiere[" + pid + "]: seven");
  // The 3000-character message keeps only 2047 characters in the line.
  EXPECT_EQ(body(lines[3]), "[DEBUG] pelkoTransmit premiere[" + pid + "]: " + std::string(2047, 'x'));
  // The log file is created with mode 0600.
  EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(pelko::LogFilePath(), LogPath());
  // The source is process-wide, so it is put back; a string literal meets its lifetime rule.
  pelko::LogSetSource("plugin");
}

TEST_F(PluginLog, RotatesBeforeEveryLineWithZeroBytesKeepingThreeGenerations) {
  WriteConfig(R"({"logging": {"level": "debug", "rotateBytes": 0, "rotateGenerations": 3}})");
  for (int i = 1; i <= 6; ++i) {
    pelko::LogWrite(LogLevel::INFO, "line %d", i);
    pelko::LogFlush();
    if (i == 1) {
      EXPECT_FALSE(fs::exists(LogPath() + ".1"));
    }
    if (i == 2) {
      ASSERT_EQ(Lines(LogPath() + ".1").size(), 1u);
      EXPECT_TRUE(Lines(LogPath() + ".1")[0].ends_with(": line 1"));
    }
  }
  auto only = [](const std::string& path) {
    std::vector<std::string> lines = Lines(path);
    return lines.size() == 1 ? lines[0].substr(lines[0].rfind(": ") + 2)
                             : "(" + std::to_string(lines.size()) + ")";
  };
  EXPECT_EQ(only(LogPath()), "line 6");
  EXPECT_EQ(only(LogPath() + ".1"), "line 5");
  EXPECT_EQ(only(LogPath() + ".2"), "line 4");
  EXPECT_EQ(only(LogPath() + ".3"), "line 3");  // the old .3 (line 2) was replaced
  EXPECT_FALSE(fs::exists(LogPath() + ".4"));

  // Below two generations only the file itself moves.
  WriteConfig(R"({"logging": {"level": "debug", "rotateBytes": 0, "rotateGenerations": 1}})");
  pelko::LogWrite(LogLevel::INFO, "line 7");
  pelko::LogFlush();
  EXPECT_EQ(only(LogPath()), "line 7");
  EXPECT_EQ(only(LogPath() + ".1"), "line 6");
  EXPECT_EQ(only(LogPath() + ".2"), "line 4");

  // A file under the size limit grows.
  WriteConfig(R"({"logging": {"level": "debug", "rotateBytes": 100000}})");
  pelko::LogWrite(LogLevel::INFO, "line 8");
  pelko::LogFlush();
  EXPECT_EQ(Lines(LogPath()).size(), 2u);
}

TEST_F(PluginLog, WritesNothingWhenOffAndDropsQueuedLinesWhenTurnedOff) {
  pelko::LogWrite(LogLevel::ERROR, "nobody asked");
  pelko::LogFlush();
  // With no configuration file logging is off and neither the file nor its folder appears.
  EXPECT_FALSE(fs::exists(LogPath()));

  // On when the line was queued, off when it is written: dropped.
  WriteConfig(R"({"logging": {"level": "debug"}})");
  // Written without LogRefresh, so LogEnabled keeps its cached answer while the queued line is
  // still dropped.
  std::ofstream(ConfigPath(), std::ios::trunc) << R"({"logging": {"level": "debug", "enabled": false}})";
  ASSERT_TRUE(pelko::LogEnabled());  // the last read is younger than 3 s
  pelko::LogWrite(LogLevel::INFO, "late");
  pelko::LogFlush();
  EXPECT_FALSE(fs::exists(LogPath()));

  // A folder that cannot be made: nothing is written, nothing is reported.
  WriteConfig(R"({"logging": {"level": "debug", "directory": "/proc/none/logs"}})");
  pelko::LogWrite(LogLevel::INFO, "lost");
  pelko::LogFlush();
  // The log creates only the last folder level, so /proc/none never appears and the line is lost
  // without any report.
  EXPECT_FALSE(fs::exists("/proc/none"));
}

TEST(PluginLogUnified, UsesTheJournalWhenThereIsOneElseStandardError) {
  // A writable /dev/log is taken as a present journal, and the expected sink follows from that.
  const bool journal = access("/dev/log", W_OK) == 0;
  EXPECT_EQ(pelko::LogUnified().sink(),
            journal ? pelko::UnifiedLog::Sink::kSyslog : pelko::UnifiedLog::Sink::kStderr);
  EXPECT_STREQ(pelko::LogUnified().subsystem(), "io.pelko.transmit");
  EXPECT_STREQ(pelko::LogUnified().category(), "log");
}

}  // namespace
