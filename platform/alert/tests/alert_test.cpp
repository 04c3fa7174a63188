// The alert reaches the executable's presenter with its texts and buttons,
// and the presenter's choice (or a refusal) becomes the answer.
#include "platform/alert/alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Joins the message, the informative text and every title with '|', so one comparison checks
// everything the presenter received.
std::string g_seen;
int g_answer = 0;
}  // namespace

// Exported with default visibility so that RunModal's dlsym lookup in the test executable finds
// it.
extern "C" __attribute__((visibility("default"))) int pelko_present_alert(const char* message,
                                                                          const char* text,
                                                                          const char* const* buttons,
                                                                          int count) {
  g_seen = std::string(message) + "|" + text;
  for (int i = 0; i < count; ++i) g_seen += std::string("|") + buttons[i];
  return g_answer;
}

TEST(Alert, PresenterSeesTheAlertAndChoosesTheAnswer) {
  const platform::Alert alert{"Title", "Line one\n\nLine two", {"OK", "Open Log…"}, 0};
  // Each case pairs the presenter's answer with RunModal's result: indices 0 and 1 map to the
  // first and second return codes, while -1 and 7 fall back to cancelButton 0.
  struct Case {
    int presenterAnswer;
    long expected;
  } cases[] = {{0, platform::NSAlertFirstButtonReturn},
               {1, platform::NSAlertSecondButtonReturn},
               {-1, platform::NSAlertFirstButtonReturn},
               {7, platform::NSAlertFirstButtonReturn}};
  for (const auto& c : cases) {
    g_answer = c.presenterAnswer;
    // Cleared each round so a record from the previous case cannot pass the check.
    g_seen.clear();
    EXPECT_EQ(platform::RunModal(alert), c.expected) << "presenter answered " << c.presenterAnswer;
    EXPECT_EQ(g_seen, "Title|Line one\n\nLine two|OK|Open Log…");
  }
}
