// The effect's factory, its parameters and instances, and the tap context
// they share.
#include "editors/resolve/pelko_resolve.h"

#include <cstdio>
#include <string>

#include "editors/resolve/open_url.h"
#include "transport/log.h"
#include "transport/protocol.h"

#ifndef PELKO_WEBSITE_URL
#define PELKO_WEBSITE_URL "https://www.pelko.example"
#endif
#ifndef PELKO_SUPPORT_EMAIL
#define PELKO_SUPPORT_EMAIL "support@pelko.example"
#endif

namespace pelko {

const char* WebsiteUrl() {
  return PELKO_WEBSITE_URL;
}
const char* SupportEmail() {
  return PELKO_SUPPORT_EMAIL;
}

// ---- tap context

TapContext::TapContext() = default;

TapContext::~TapContext() {
  // The last picture Deliver posted may still wait on the send queue, and
  // Deactivate clears "active" at once: let it go out first. Then Studio
  // hears that playback ended before the session goes; the pool's buffers go
  // with the members.
  sender.SendQueue()->Sync([] {});
  sender.Deactivate();
  sender.Disconnect();
}

SharedCtx& SharedCtx::Get() {
  static SharedCtx shared;
  return shared;
}

std::shared_ptr<TapContext> SharedCtx::Acquire() {
  std::lock_guard<std::mutex> lock(mutex);
  if (std::shared_ptr<TapContext> live = weak.lock()) return live;
  auto ctx = std::make_shared<TapContext>();
  LogSetSource("resolve");
  ctx->sender.SetSourceId("resolve");
  // No AudioRing: the effect sends no sound; "Transmit Audio" asks Studio to
  // record Resolve's own output instead.
  ctx->sender.Connect(kServiceName, false);
  ctx->sender.Activate();
  LogWrite(LogLevel::INFO, "pelko resolve: tap context up, build %s %s", __DATE__, __TIME__);
  weak = ctx;
  return ctx;
}

// ---- instance

PelkoTransmit::PelkoTransmit(OfxImageEffectHandle handle) : OFX::ImageEffect(handle) {
  outputClip = fetchClip(kOfxImageEffectOutputClipName);
  sourceClip = fetchClip(kOfxImageEffectSimpleSourceClipName);
  transmitAudio = fetchBooleanParam("transmitAudio");
  ctx = SharedCtx::Get().Acquire();
  // The newest instance's switch is the one in force.
  ctx->sender.SetControl(transmitAudio->getValue() ? 1u : 0u);
  setSequentialRender(true);
  LogWrite(LogLevel::INFO, "pelko resolve: asked for sequential render, host offers %d",
           OFX::getImageEffectHostDescription()->sequentialRender);
}

PelkoTransmit::~PelkoTransmit() {
  ctx.reset();
}

void PelkoTransmit::changedParam(const OFX::InstanceChangedArgs&, const std::string& paramName) {
  if (paramName == "transmitAudio") {
    if (ctx && transmitAudio) ctx->sender.SetControl(transmitAudio->getValue() ? 1u : 0u);
  } else if (paramName == "pelkoWebsite") {
    OpenURL(WebsiteUrl());
  } else if (paramName == "pelkoSupport") {
    OpenURL(std::string("mailto:") + SupportEmail());
  }
}

// ---- factory

PelkoFactory::PelkoFactory() : OFX::PluginFactoryHelper<PelkoFactory>(kResolvePluginId, 1, 0) {}

void PelkoFactory::describe(OFX::ImageEffectDescriptor& desc) {
  desc.setLabels(kResolveLabel, kResolveLabel, kResolveLabel);
  desc.setPluginGrouping(kResolveGrouping);
  desc.setPluginDescription(std::string("Transmits the timeline program image to Pelko Studio.\n\n") +
                            "Made by Pelko.\n" + "Web site: " + WebsiteUrl() + "\n" +
                            "Support: " + SupportEmail() + "\n" +
                            "Use of this plug-in is subject to the Pelko terms of use on the web site.");
  desc.addSupportedContext(OFX::eContextFilter);
  desc.addSupportedBitDepth(OFX::eBitDepthFloat);
  desc.setSupportsTiles(false);
  desc.setSupportsMultiResolution(false);
  desc.setHostFrameThreading(false);
}

void PelkoFactory::describeInContext(OFX::ImageEffectDescriptor& desc, OFX::ContextEnum) {
  for (const char* name : {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName}) {
    OFX::ClipDescriptor* clip = desc.defineClip(name);
    clip->addSupportedComponent(OFX::ePixelComponentRGBA);
    clip->setSupportsTiles(false);
  }

  OFX::BooleanParamDescriptor* audio = desc.defineBooleanParam("transmitAudio");
  audio->setLabels("Transmit Audio", "Transmit Audio", "Transmit Audio");
  audio->setHint("Send this Resolve's audio output along with the picture. No Fairlight plugin needed.");
  audio->setDefault(false);
  audio->setAnimates(false);
  audio->setEvaluateOnChange(false);

  OFX::GroupParamDescriptor* help = desc.defineGroupParam("pelkoHelp");
  help->setLabels("Need Help?", "Need Help?", "Need Help?");
  help->setHint("Reach Pelko support, or open the website.");
  help->setOpen(false);

  OFX::PushButtonParamDescriptor* website = desc.definePushButtonParam("pelkoWebsite");
  website->setLabels("Pelko", "Pelko", "Pelko");
  website->setHint(std::string("Open the Pelko website (") + WebsiteUrl() + ") in your browser.");
  website->setParent(*help);

  OFX::PushButtonParamDescriptor* support = desc.definePushButtonParam("pelkoSupport");
  support->setLabels(SupportEmail(), SupportEmail(), SupportEmail());
  support->setHint(std::string("Write to Pelko support at ") + SupportEmail() + ".");
  support->setParent(*help);
}

OFX::ImageEffect* PelkoFactory::createInstance(OfxImageEffectHandle handle, OFX::ContextEnum) {
  return new PelkoTransmit(handle);
}

}  // namespace pelko

namespace {

// The support library's own lines (exceptions caught at host entries) go to
// the plug-in log, and to standard error where a host keeps it.
void LibraryLine(const char* line) {
  std::fprintf(stderr, "pelkoResolve: %s\n", line);
  pelko::LogWrite(pelko::LogLevel::ERROR, "%s", line);
}

}  // namespace

void OFX::Plugin::getPluginIDs(OFX::PluginFactoryArray& ids) {
  static pelko::PelkoFactory factory;
  OFX::SetLogSink(LibraryLine);
  ids.push_back(&factory);
}
