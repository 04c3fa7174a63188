/*
 * Tests parts of Studio that need no display: splitting script lines into verb, words and tail;
 * parsing key=value options; UiLoop's handling of tasks and lines between threads; and PNG
 * write/read round trips.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "hosts/studio/png_io.h"
#include "hosts/studio/script.h"
#include "hosts/studio/ui_loop.h"

namespace pelko::studio {
namespace {

TEST(ScriptTest, SplitsWordsAndKeepsTheTail) {
  // Empty lines, lines of only whitespace and '#' comment lines give no command.
  EXPECT_FALSE(ParseCommand("", 1));
  EXPECT_FALSE(ParseCommand("   \t", 2));
  EXPECT_FALSE(ParseCommand("  # comment", 3));
  // Runs of spaces separate words, the trailing \r is dropped, and the given line number is kept.
  // Tail(n) returns the text from word n exactly as written, inner spaces included, and returns an
  // empty string past the last word.
  auto cmd = ParseCommand("  create  wedge pelko_wedge_source {\"steps\": 2,  \"a\": \"b c\"}\r", 7);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->line, 7);
  EXPECT_EQ(cmd->verb, "create");
  ASSERT_GE(cmd->words.size(), 3u);
  EXPECT_EQ(cmd->words[0], "wedge");
  EXPECT_EQ(cmd->words[1], "pelko_wedge_source");
  EXPECT_EQ(cmd->Tail(2), "{\"steps\": 2,  \"a\": \"b c\"}");
  EXPECT_EQ(cmd->Tail(0), "wedge pelko_wedge_source {\"steps\": 2,  \"a\": \"b c\"}");
  EXPECT_EQ(cmd->Tail(9), "");
}

TEST(ScriptTest, OptionsAreKeyValueWords) {
  auto cmd = ParseCommand("snapshot w /tmp/x.png format=rgba16f linear=1", 1);
  ASSERT_TRUE(cmd);
  std::map<std::string, std::string> opts;
  std::string error;
  // Options start at word 2, after the source name and the path.
  ASSERT_TRUE(ParseOptions(cmd->words, 2, &opts, &error)) << error;
  EXPECT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts["format"], "rgba16f");
  EXPECT_EQ(opts["linear"], "1");

  const struct {
    const char* line;
  } bad[] = {{"snapshot w x.png linear"}, {"snapshot w x.png =1"}, {"snapshot w x.png a=1 a=2"}};
  for (const auto& b : bad) {
    auto c = ParseCommand(b.line, 1);
    std::map<std::string, std::string> o;
    EXPECT_FALSE(ParseOptions(c->words, 2, &o, &error)) << b.line;
    EXPECT_FALSE(error.empty());
  }
}

TEST(UiLoopTest, TasksFromOtherThreadsRunOnTheLoopThread) {
  UiLoop loop;
  const auto ui = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> waited_done{false};
  std::thread other([&] {
    EXPECT_FALSE(loop.OnUiThread());
    loop.Post(
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), ui);
          ++ran;
        },
        false);
    // A waiting post returns only after the task has run.
    loop.Post(
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), ui);
          ++ran;
        },
        true);
    // The waiting post has returned by now. Tasks run in queue order, so the earlier non-waiting
    // task has run too, and ran is 2.
    waited_done = ran.load() == 2;
    loop.PostLine("first");
    loop.PostEnd();
  });
  // NextLine runs both queued tasks while it waits; it must, since the waiting poster is blocked
  // until then. After PostEnd, the next call returns nullopt.
  auto line = loop.NextLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "first");
  EXPECT_FALSE(loop.NextLine());
  other.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(waited_done.load());
  // On the loop thread a waiting post runs at once.
  bool inline_ran = false;
  loop.Post([&] { inline_ran = true; }, true);
  EXPECT_TRUE(inline_ran);
}

TEST(UiLoopTest, RunUntilRunsTasksQueuedBeforeTheConditionAndTimesOut) {
  UiLoop loop;
  std::atomic<bool> flag{false};
  bool task_ran = false;
  std::thread other([&] {
    loop.Post([&] { task_ran = true; }, false);
    flag = true;
    loop.Notify();
  });
  // RunUntil must return true with the task already run, even though the task was queued before
  // the flag was set.
  EXPECT_TRUE(loop.RunUntil([&] { return flag.load(); }, UiLoop::Clock::now() + std::chrono::seconds(30)));
  other.join();
  EXPECT_TRUE(task_ran);
  // With a condition that never holds, the call gives up after 20 ms and returns false.
  EXPECT_FALSE(loop.RunUntil([] { return false; }, UiLoop::Clock::now() + std::chrono::milliseconds(20)));
}

TEST(UiLoopTest, CloseReleasesWaitingPosters) {
  UiLoop loop;
  std::atomic<bool> returned{false};
  bool ran = false;
  std::thread other([&] {
    loop.Post([&] { ran = true; }, true);
    returned = true;
  });
  while (loop.PendingTasks() == 0) std::this_thread::yield();
  loop.Close();
  other.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop.Post([] {}, false));
  // Posted from another thread, because on this thread a waiting post would run inline and return
  // true.
  std::thread late([&] { EXPECT_FALSE(loop.Post([] {}, true)); });
  late.join();
}

TEST(PngTest, RoundTripsEightAndSixteenBits) {
  char dir[] = "/tmp/pelko-png-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  for (int bits : {8, 16}) {
    Image img;
    img.width = 5;
    img.height = 3;
    img.bits = bits;
    // 5 × 3 × 4 = 60 channel values. Multiplying by 7 wraps at 256 (i=40 gives 280 → 24), and
    // multiplying by 4099 wraps at 65536. Only the buffer matching bits is filled, so the other
    // must come back empty.
    for (uint32_t i = 0; i < img.width * img.height * 4; ++i) {
      if (bits == 8)
        img.rgba8.push_back(static_cast<uint8_t>(i * 7));
      else
        img.rgba16.push_back(static_cast<uint16_t>(i * 4099));
    }
    const std::string path = std::string(dir) + "/img" + std::to_string(bits) + ".png";
    std::string error;
    ASSERT_TRUE(WritePng(path, img, &error)) << error;
    Image back;
    ASSERT_TRUE(ReadPng(path, &back, &error)) << error;
    EXPECT_EQ(back.width, 5u);
    EXPECT_EQ(back.height, 3u);
    EXPECT_EQ(back.bits, bits);
    EXPECT_EQ(back.rgba8, img.rgba8);
    EXPECT_EQ(back.rgba16, img.rgba16);
    // At(4, 2, 3) is the alpha of the last pixel.
    EXPECT_EQ(back.At(4, 2, 3), img.At(4, 2, 3));
    unlink(path.c_str());
  }
  rmdir(dir);
}

}  // namespace
}  // namespace pelko::studio
