// The grayscale wedge in a real Studio process: band geometry, grey levels,
// clamping of "steps", and the linear and non-linear colour paths.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <obs-config.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hosts/studio/png_io.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"

namespace pelko::studio {
namespace {

struct Band {
  uint32_t value;
  uint32_t width;
  bool operator==(const Band& o) const { return value == o.value && width == o.width; }
};

std::ostream& operator<<(std::ostream& os, const Band& b) {
  return os << "(" << b.value << " x" << b.width << ")";
}

// Bands of equal red along the middle row; every row must equal it and every
// pixel must be an opaque grey.
std::vector<Band> ReadBands(const std::string& path, std::string* problem) {
  Image img;
  if (!ReadPng(path, &img, problem)) return {};
  const uint32_t opaque = img.bits == 8 ? 255 : 65535;
  std::vector<Band> bands;
  for (uint32_t x = 0; x < img.width; ++x) {
    const uint32_t v = img.At(x, img.height / 2, 0);
    for (uint32_t y = 0; y < img.height; ++y) {
      if (img.At(x, y, 0) != v || img.At(x, y, 1) != v || img.At(x, y, 2) != v || img.At(x, y, 3) != opaque) {
        *problem = path + ": pixel " + std::to_string(x) + "," + std::to_string(y) + " differs from grey " +
                   std::to_string(v);
        return {};
      }
    }
    if (!bands.empty() && bands.back().value == v)
      ++bands.back().width;
    else
      bands.push_back({v, 1});
  }
  return bands;
}

// What the wedge must draw: band k of n has grey (255 k) / (n - 1) and width
// W / n, the last one taking the rest; empty bands show nothing.
std::vector<Band> Expected(uint32_t n, uint32_t canvas_width) {
  std::vector<Band> out;
  const uint32_t band = canvas_width / n;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t width = k + 1 == n ? canvas_width - band * k : band;
    if (width) out.push_back({255 * k / (n - 1), width});
  }
  return out;
}

class WedgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testkit::XDisplay();
    std::string error;
    if (!display_->Start(&error)) start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    dir_ = testkit::MakeTempDir("wedge");
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }
  testkit::StudioResult Run(const std::string& script) {
    // A display that stopped answering would hang Studio in its first X call.
    display_->RenewIfSilent(10000);
    testkit::StudioRun run;
    run.display = display_->name();
    run.plugin_dirs = {testkit::BuildPluginDir()};
    run.extra_args = {"--canvas", "1920x1080"};
    auto r = testkit::RunStudio(run, script, dir_);
    if (r.exit_code == -1)  // killed when late: was it the X server?
      std::printf("display %s %s\n", display_->name().c_str(),
                  display_->Answers(10000) ? "answers" : "does not answer within 10 s");
    return r;
  }
  static testkit::XDisplay* display_;
  static std::string start_error_;
  std::string dir_;
};

testkit::XDisplay* WedgeTest::display_ = nullptr;
std::string WedgeTest::start_error_;

TEST_F(WedgeTest, DefaultElevenBandsOnA1920WideCanvas) {
  const auto r =
      Run("types\n"
          "create w pelko_wedge_source\n"
          "get w\n"
          "info w\n"
          "snapshot w " +
          dir_ +
          "/default.png\n"
          "air w on\n"
          "frames 3\n"
          "info w\n"
          "snapshot @program " +
          dir_ + "/program.png\n");
  ASSERT_EQ(r.exit_code, 0) << r.Text();
  EXPECT_EQ(r.With("type pelko_wedge_source "),
            std::vector<std::string>{"type pelko_wedge_source Grayscale Wedge"});
  EXPECT_EQ(r.With("settings w "), std::vector<std::string>{"settings w {\"steps\":11}"});
  const auto infos = r.With("info w ");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], "info w type=pelko_wedge_source width=1920 height=1080 active=0 showing=0 air=0");
  EXPECT_EQ(infos[1], "info w type=pelko_wedge_source width=1920 height=1080 active=1 showing=1 air=1");

  const std::vector<uint32_t> greys = {0, 25, 51, 76, 102, 127, 153, 178, 204, 229, 255};
  std::vector<Band> expected;
  for (size_t k = 0; k < greys.size(); ++k)
    expected.push_back({greys[k], k + 1 < greys.size() ? 174u : 180u});
  for (const char* file : {"/default.png", "/program.png"}) {
    std::string problem;
    EXPECT_EQ(ReadBands(dir_ + file, &problem), expected) << file << " " << problem;
  }
}

TEST_F(WedgeTest, StepsAreClampedAndTheWedgeFollowsTheCanvas) {
  const struct {
    const char* steps;  // JSON value of "steps"
    uint32_t bands;
  } cases[] = {{"2", 2},    {"32", 32}, {"0", 2},   {"1", 2},         {"-5", 32},
               {"100", 32}, {"3", 3},   {"31", 31}, {"4294967301", 5}};
  std::string script = "create w pelko_wedge_source\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    script += "set w {\"steps\": " + std::string(cases[i].steps) + "}\n";
    script += "snapshot w " + dir_ + "/steps" + std::to_string(i) + ".png height=4\n";
  }
  // A canvas narrower than the band count: only the last band is drawn.
  script += "set w {\"steps\": 11}\ncanvas 8 4\nsnapshot w " + dir_ + "/narrow.png\n";
  script += "canvas 352 4\nsnapshot w " + dir_ + "/small.png\n";
  const auto r = Run(script);
  ASSERT_EQ(r.exit_code, 0) << r.Text();
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string problem;
    EXPECT_EQ(ReadBands(dir_ + "/steps" + std::to_string(i) + ".png", &problem),
              Expected(cases[i].bands, 1920))
        << "steps " << cases[i].steps << " " << problem;
  }
  std::string problem;
  EXPECT_EQ(ReadBands(dir_ + "/narrow.png", &problem), (std::vector<Band>{{255, 8}})) << problem;
  EXPECT_EQ(ReadBands(dir_ + "/small.png", &problem), Expected(11, 352)) << problem;
  EXPECT_TRUE(r.With("log: error:").empty()) << r.Text();
  EXPECT_EQ(r.With("libobs-allocations "), std::vector<std::string>{"libobs-allocations 0"});
}

// Linear path: linear greys with framebuffer sRGB on; non-linear: encoded
// greys with it off. Read back through targets that show which was drawn.
TEST_F(WedgeTest, LinearAndNonLinearPathsRestoreFramebufferSrgb) {
  enum Want { kEncoded, kLinear };
  const struct {
    const char* options;
    Want want;
  } cases[] = {
      // sRGB target: the linear path is encoded back by the framebuffer.
      {"format=rgba linear=0", kEncoded},
      {"format=rgba linear=1", kEncoded},
      // Plain target: framebuffer sRGB writes through, the linear values show.
      {"format=rgba-unorm linear=0", kEncoded},
      {"format=rgba-unorm linear=1", kLinear},
      // A colour space other than 8-bit sRGB takes the linear path by itself.
      {"format=rgba16f space=srgb16f", kLinear},
      {"format=rgba16f space=srgb", kEncoded},
  };
  std::string script = "canvas 352 4\ncreate w pelko_wedge_source\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (int fb = 0; fb < 2; ++fb) {
      script += "snapshot w " + dir_ + "/path" + std::to_string(i) + "-" + std::to_string(fb) + ".png " +
                cases[i].options + " fbsrgb=" + std::to_string(fb) + "\n";
    }
  }
  const auto r = Run(script);
  ASSERT_EQ(r.exit_code, 0) << r.Text();
  const auto shots = r.With("snapshot w ");
  ASSERT_EQ(shots.size(), std::size(cases) * 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (int fb = 0; fb < 2; ++fb) {
      const std::string& line = shots[i * 2 + fb];
      const std::string flags = fb ? "fbsrgb-before=1 fbsrgb-after=1" : "fbsrgb-before=0 fbsrgb-after=0";
      EXPECT_NE(line.find(flags), std::string::npos) << line;
      std::string problem;
      const std::string file = dir_ + "/path" + std::to_string(i) + "-" + std::to_string(fb) + ".png";
      const std::vector<Band> got = ReadBands(file, &problem);
      ASSERT_EQ(got.size(), 11u) << cases[i].options << " fbsrgb=" << fb << " " << problem;
      Image img;
      ASSERT_TRUE(ReadPng(file, &img, &problem));
      const double scale = img.bits == 8 ? 255.0 : 65535.0;
      for (uint32_t k = 0; k < 11; ++k) {
        const double u = static_cast<double>(255 * k / 10) / 255.0;
        const double l = u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
        const double want = (cases[i].want == kLinear ? l : u) * scale;
        // 8-bit: exact up to the GPU's rounding of the sRGB encode; 16F: half precision.
        const double tolerance = img.bits == 8 ? 1.0 : want * 0.001 + 2.0;
        EXPECT_NEAR(got[k].value, want, tolerance) << cases[i].options << " fbsrgb=" << fb << " band " << k;
      }
    }
  }
}

TEST(WedgeModuleTest, EntryPointsDescribeTheModule) {
  void* lib = dlopen(PELKO_WEDGE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto ver = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "obs_module_ver"));
  auto description = reinterpret_cast<const char* (*)()>(dlsym(lib, "obs_module_description"));
  ASSERT_TRUE(ver && description);
  EXPECT_EQ(ver(), static_cast<uint32_t>(LIBOBS_API_VER));
  EXPECT_STREQ(description(), "pelko grayscale wedge source");
  for (const char* name : {"obs_module_set_pointer", "obs_module_set_locale", "obs_module_free_locale",
                           "obs_module_get_string", "obs_module_load"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  EXPECT_EQ(dlsym(lib, "obs_module_unload"), nullptr);
  dlclose(lib);
}

}  // namespace
}  // namespace pelko::studio
