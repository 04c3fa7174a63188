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
  }
  static void TearDownTestSuite() { display_.reset(); }

 protected:
  static const XDisplay& display() { return *display_; }

 private:
  static inline std::unique_ptr<XDisplay> display_;
};

}  // namespace pelko::studio::testkit
