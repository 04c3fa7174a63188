#pragma once
// One virtual display for every test of a suite: derive the fixture from
// DisplaySuite and hand display().name() to the programs it starts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hosts/studio/testkit/xvfb.h"

namespace pelko::studio::testkit {

class DisplaySuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    display_ = std::make_unique<XDisplay>();
    std::string error;
    ASSERT_TRUE(display_->Start(&error)) << error;
    static bool watching = false;
    if (!watching) ::testing::UnitTest::GetInstance()->listeners().Append(new Watch);
    watching = true;
  }
  static void TearDownTestSuite() { display_.reset(); }

 protected:
  static const XDisplay& display() { return *display_; }

 private:
  // Before each test: a display that stopped answering (a Studio would hang
  // in its first X call) is replaced, so one bad moment of the X server does
  // not fail every later test of the suite.
  struct Watch : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
      if (display_) display_->RenewIfSilent(10000);
    }
  };
  static inline std::unique_ptr<XDisplay> display_;
};

}  // namespace pelko::studio::testkit
