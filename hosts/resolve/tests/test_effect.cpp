// A copy effect for exercising resolve-host and the support library: copies
// (or inverts) the source into the output in row bands, and can be told to
// throw from render or from a parameter change.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "sdk/openfx/ofx_support.h"

namespace {

// True only when PELKO_TEST_EFFECT_THROW is set and exactly equals where. An unset variable never
// triggers a throw.
bool ThrowIn(const char* where) {
  const char* v = std::getenv("PELKO_TEST_EFFECT_THROW");
  return v && std::strcmp(v, where) == 0;
}

// Copies or inverts one band of the render window per multiThreadProcessImages call, and records
// how many bands ran and on how many distinct threads.
class CopyRows : public OFX::ImageProcessor {
 public:
  CopyRows(OFX::ImageEffect& effect, OFX::Image* src, bool invert)
      : OFX::ImageProcessor(effect), src_(src), invert_(invert) {}

  // The lock guards only the counters, because bands can run concurrently. Pixel writes stay
  // unlocked since each call writes only the rows w.y1 to w.y2 - 1.
  void multiThreadProcessImages(OfxRectI w) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++bands_;
      threads_.insert(std::this_thread::get_id());
    }
    for (int y = w.y1; y < w.y2; ++y) {
      auto* s = static_cast<const float*>(src_->getPixelAddress(w.x1, y));
      auto* d = static_cast<float*>(_dstImg->getPixelAddress(w.x1, y));
      // A row whose source or destination address is null is skipped and left unwritten.
      if (!s || !d) continue;
      // Each pixel is four floats in RGBA order, and alpha (i % 4 == 3) is always copied
      // unchanged. For width 96 that is 384 floats per row; with invert on, a red value of 0.25
      // becomes 0.75.
      for (int i = 0; i < (w.x2 - w.x1) * 4; ++i) d[i] = invert_ && i % 4 != 3 ? 1.0f - s[i] : s[i];
    }
  }
  // Only meaningful after process() has returned.
  int bands() const { return bands_; }
  size_t threads() const { return threads_.size(); }

 private:
  OFX::Image* src_;
  bool invert_;
  std::mutex mu_;
  int bands_ = 0;
  std::set<std::thread::id> threads_;
};

class CopyEffect : public OFX::ImageEffect {
 public:
  explicit CopyEffect(OfxImageEffectHandle h) : OFX::ImageEffect(h) {
    // Throwing before any clip or parameter is fetched lets the create-failure test run without
    // touching the host's suites.
    if (ThrowIn("create")) throw std::runtime_error("told to throw in create");
    src_ = fetchClip(kOfxImageEffectSimpleSourceClipName);
    dst_ = fetchClip(kOfxImageEffectOutputClipName);
    invert_ = fetchBooleanParam("invert");
    setSequentialRender(true);
    const auto* host = OFX::getImageEffectHostDescription();
    std::printf("test-effect: create host=%s host-sequential=%d context=%s rate=%g invert=%d\n",
                host->hostName.c_str(), host->sequentialRender, OFX::mapContextEnumToString(getContext()),
                src_->getFrameRate(), int(invert_->getValue()));
  }
  ~CopyEffect() override { std::printf("test-effect: destroy\n"); }

  void render(const OFX::RenderArguments& args) override {
    // throwNext is one-shot: it is cleared before throwing, so the following frame renders
    // normally.
    if (throwNext_) {
      throwNext_ = false;
      throw std::runtime_error("asked to throw");
    }
    // Both images are released when render returns, including when it throws below.
    std::unique_ptr<OFX::Image> src(src_->fetchImage(args.time)), dst(dst_->fetchImage(args.time));
    if (!src || !dst) throw std::runtime_error("no images");
    // The copy loop assumes four floats per pixel, so any other format is refused.
    if (src->getPixelDepth() != OFX::eBitDepthFloat ||
        src->getPixelComponents() != OFX::ePixelComponentRGBA) {
      throw std::runtime_error("not float RGBA");
    }
    // invert is read at the frame's time, so a change made between frames takes effect on the next
    // render.
    CopyRows rows(*this, src.get(), invert_->getValueAtTime(args.time));
    rows.setDstImg(dst.get());
    rows.setRenderWindow(args.renderWindow);
    rows.setGPURenderArgs(args);
    rows.process();
    std::printf("test-effect: render time=%g scale=%.2f bands=%d threads=%zu\n", args.time,
                args.renderScale.x, rows.bands(), rows.threads());
  }

  // reason is printed as an int: 0 for the host's own changes, and 1 when the plug-in's own
  // setValue comes back as a change.
  void changedParam(const OFX::InstanceChangedArgs& args, const std::string& name) override {
    std::printf("test-effect: changed %s reason=%d\n", name.c_str(), int(args.reason));
    if (name == "throwNext") throwNext_ = true;
    if (name == "throwHere") throw std::logic_error("thrown in changedParam");
    // Sets invert from inside this callback, which the host reports back as a separate change
    // before the press returns.
    if (name == "selfSet") invert_->setValue(!invert_->getValue());
  }

 private:
  OFX::Clip* src_;
  OFX::Clip* dst_;
  OFX::BooleanParam* invert_;
  // Set by a throwNext press and consumed by the next render.
  bool throwNext_ = false;
};

class CopyFactory : public OFX::PluginFactoryHelper<CopyFactory> {
 public:
  // The id and version 1.2 given here appear in the host's "plugin 0" line.
  CopyFactory() : OFX::PluginFactoryHelper<CopyFactory>("io.pelko.test.copy", 1, 2) {}
  void load() override {
    if (ThrowIn("load")) throw std::runtime_error("told to throw in load");
    std::printf("test-effect: load\n");
  }
  void unload() override { std::printf("test-effect: unload\n"); }
  void describe(OFX::ImageEffectDescriptor& d) override {
    if (ThrowIn("describe")) throw std::runtime_error("told to throw in describe");
    d.setLabels("Copy Test", "Copy", "Copy Test Effect");
    d.setPluginGrouping("Pelko Tests");
    d.setPluginDescription("Copies its source.\n\nFor tests.");
    d.addSupportedContext(OFX::eContextFilter);
    d.addSupportedContext(OFX::eContextGeneral);
    d.addSupportedBitDepth(OFX::eBitDepthFloat);
    d.setSupportsTiles(false);
    d.setSupportsMultiResolution(false);
    d.setHostFrameThreading(false);
  }
  // Ignores the context argument, so every supported context gets the same two RGBA clips and the
  // same parameters.
  void describeInContext(OFX::ImageEffectDescriptor& d, OFX::ContextEnum) override {
    for (const char* name : {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName}) {
      OFX::ClipDescriptor* c = d.defineClip(name);
      c->addSupportedComponent(OFX::ePixelComponentRGBA);
      c->setSupportsTiles(false);
    }
    OFX::BooleanParamDescriptor* inv = d.defineBooleanParam("invert");
    inv->setLabel("Invert");
    inv->setHint("Invert the colours.");
    inv->setDefault(false);
    inv->setAnimates(false);
    inv->setEvaluateOnChange(false);
    OFX::GroupParamDescriptor* g = d.defineGroupParam("tricks");
    g->setLabel("Tricks");
    g->setOpen(false);
    // All three buttons sit under the "tricks" group and use their own names as labels.
    for (const char* name : {"throwNext", "throwHere", "selfSet"}) {
      OFX::PushButtonParamDescriptor* b = d.definePushButtonParam(name);
      b->setLabel(name);
      b->setParent(*g);
    }
  }
  // Returns a new CopyEffect for the host side to own.
  OFX::ImageEffect* createInstance(OfxImageEffectHandle h, OFX::ContextEnum) override {
    return new CopyEffect(h);
  }
};

}  // namespace

void OFX::Plugin::getPluginIDs(OFX::PluginFactoryArray& ids) {
  // A function-local static, so one factory is built on first call and stays alive for the life of
  // the plug-in. It is the only plug-in this bundle registers.
  static CopyFactory factory;
  ids.push_back(&factory);
}
