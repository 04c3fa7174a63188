// The listener's raw-message walk, trust check and decoding, fed with
// messages built in Mach layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/pelko-transmit/mach_listener.h"
#include "plugins/pelko-transmit/tests/log_capture.h"
#include "plugins/pelko-transmit/tests/mach_message.h"
#include "plugins/pelko-transmit/tests/recorder.h"
#include "transport/protocol.h"

namespace {

using namespace transmit_test;
using Calls = std::vector<std::string>;

// Counts lines of /proc/self/maps that name a memfd. The surface tests compare the count before
// and after a lookup to show it leaves no mapping behind.
int CountMemfdMappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) count += line.find("/memfd:") != std::string::npos;
  return count;
}

// ---- the walk ------------------------------------------------------------------

TEST(Walk, ComplexBitClearLeavesNoPortNoDataAndBelievesIt) {
  MachMessage m(1);
  // Simple() builds the message without the complex bit. Such a message is believed (ok) yet
  // carries no port and no data.
  const mach_parts parts = pelko_mach_take_apart(m.Simple().Build());
  EXPECT_TRUE(parts.ok);
  EXPECT_EQ(parts.port, MACH_PORT_NULL);
  EXPECT_EQ(parts.data, nullptr);
  EXPECT_EQ(parts.length, 0u);
}

TEST(Walk, TakesFirstPortAndDataAndFreesTheRestAtOnce) {
  const mach_port_t surface = NewPort(), second = NewPort(), reply = NewPort();
  void* data = NewRegion({1, 2, 3});
  void* extra = NewRegion({4});
  MachMessage m(2);
  // The first port and first out-of-line region are kept; the second port and the volatile extra
  // region are freed during the walk itself, before any release.
  m.Reply(reply).Port(surface).Ool(data, 3).Port(second).Ool(extra, 1, MACH_MSG_OOL_VOLATILE_DESCRIPTOR);
  mach_msg_header_t* header = m.Build();
  const mach_parts parts = pelko_mach_take_apart(header);
  EXPECT_TRUE(parts.ok);
  EXPECT_EQ(parts.port, surface);
  EXPECT_EQ(parts.data, data);
  EXPECT_EQ(parts.length, 3u);
  EXPECT_TRUE(PortGone(second));
  EXPECT_TRUE(RegionGone(extra));
  EXPECT_FALSE(PortGone(surface));
  EXPECT_FALSE(RegionGone(data));

  // Release frees what the walk kept plus the reply port, which the walk never touched.
  pelko_mach_release(header, parts);
  EXPECT_TRUE(PortGone(surface));
  EXPECT_TRUE(PortGone(reply));
  EXPECT_TRUE(RegionGone(data));
}

TEST(Walk, VolatileOutOfLineMemoryIsData) {
  void* data = NewRegion({9, 9});
  MachMessage m(5);
  // A volatile out-of-line descriptor is taken as the data just like a plain one, and is freed by
  // release.
  mach_msg_header_t* header = m.Ool(data, 2, MACH_MSG_OOL_VOLATILE_DESCRIPTOR).Build();
  const mach_parts parts = pelko_mach_take_apart(header);
  EXPECT_TRUE(parts.ok);
  EXPECT_EQ(parts.data, data);
  pelko_mach_release(header, parts);
  EXPECT_TRUE(RegionGone(data));
}

// Messages that are not believed: everything in them is freed by the walk and
// the release, and nothing reaches the module or the signature check.
struct Malformed {
  // Also the parameterised test's name, once non-alphanumeric characters are replaced.
  const char* name;
  // Builds the message; records what was put in it.
  void (*build)(MachMessage& m, std::vector<mach_port_t>& ports, std::vector<void*>& regions);
};

// Every case builds a message the walk must reject: too many descriptors (5 ports and 4 regions),
// an out-of-line port array, a guarded port, descriptor type 5, a count past the built
// descriptors, and a size of 24 bytes.
const Malformed kMalformed[] = {
    {"nine descriptors",
     [](MachMessage& m, std::vector<mach_port_t>& ports, std::vector<void*>& regions) {
       for (int i = 0; i < 5; ++i) m.Port(ports.emplace_back(NewPort()));
       for (int i = 0; i < 4; ++i) m.Ool(regions.emplace_back(NewRegion({1})), 1);
     }},
    {"out-of-line port array",
     [](MachMessage& m, std::vector<mach_port_t>& ports, std::vector<void*>& regions) {
       m.Port(ports.emplace_back(NewPort())).Ool(regions.emplace_back(NewRegion({7})), 1);
       const mach_port_t a = ports.emplace_back(NewPort()), b = ports.emplace_back(NewPort());
       // The two port names are written as 4-byte values into an 8-byte region, which is sent as a
       // two-entry port array. Both ports are recorded, so the test checks that the ports inside
       // the array are freed too.
       std::vector<uint8_t> names(8);
       std::memcpy(names.data(), &a, 4);
       std::memcpy(names.data() + 4, &b, 4);
       m.OolPorts(regions.emplace_back(NewRegion(names)), 2);
     }},
    {"guarded port",
     [](MachMessage& m, std::vector<mach_port_t>& ports, std::vector<void*>& regions) {
       m.Port(ports.emplace_back(NewPort())).Guarded(ports.emplace_back(NewPort()));
       m.Ool(regions.emplace_back(NewRegion({1})), 1);
     }},
    {"unknown descriptor type",
     [](MachMessage& m, std::vector<mach_port_t>& ports, std::vector<void*>& regions) {
       m.Port(ports.emplace_back(NewPort())).Ool(regions.emplace_back(NewRegion({1})), 1).RawDescriptor(5);
     }},
    {"descriptor beyond the message size",
     [](MachMessage& m, std::vector<mach_port_t>& ports, std::vector<void*>&) {
       // Count(2) claims two descriptors while only one is built, so the second would lie beyond
       // the message size.
       m.Port(ports.emplace_back(NewPort())).Count(2);
     }},
    {"shorter than header and count",
     [](MachMessage& m, std::vector<mach_port_t>&, std::vector<void*>&) { m.Size(24); }},
};

class MalformedMessage : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedMessage, IsIgnoredAndFreed) {
  std::vector<mach_port_t> ports;
  std::vector<void*> regions;
  MachMessage m(1);
  GetParam().build(m, ports, regions);
  // A full-size audit trailer with this process's pid is attached, so only the malformation can
  // explain why the message is ignored.
  m.Trailer(sizeof(mach_msg_audit_trailer_t), getpid(), 1);
  Recorder::Clear();
  LogCapture log;
  // Taken before the call, so an unchanged count proves no signature check ran.
  const uint64_t checks = pelko_trust_checks_run();

  PelkoMachListener listener(Recorder::Table());
  listener.handleMachMessage(m.Build());

  EXPECT_EQ(Recorder::Take(), Calls{});
  EXPECT_EQ(pelko_trust_checks_run(), checks);
  EXPECT_EQ(log.Lines(), Calls{});
  for (mach_port_t p : ports) EXPECT_TRUE(PortGone(p)) << "port " << p;
  for (void* r : regions) EXPECT_TRUE(RegionGone(r)) << "region " << r;
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedMessage, ::testing::ValuesIn(kMalformed), [](const auto& info) {
  std::string n = info.param.name;
  // For example "nine descriptors" becomes "nine_descriptors".
  for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

TEST(Walk, MalformedTakesNothingAfterItTurnedBad) {
  // Once a message is not believed, a later first port or data is freed at once.
  const mach_port_t guarded = NewPort(), later = NewPort();
  void* data = NewRegion({1});
  MachMessage m(2);
  // The guarded port comes first, so the later plain port and region are freed rather than taken.
  mach_msg_header_t* header = m.Guarded(guarded).Port(later).Ool(data, 1).Build();
  const mach_parts parts = pelko_mach_take_apart(header);
  EXPECT_FALSE(parts.ok);
  EXPECT_EQ(parts.port, MACH_PORT_NULL);
  EXPECT_EQ(parts.data, nullptr);
  EXPECT_TRUE(PortGone(guarded) && PortGone(later) && RegionGone(data));
  pelko_mach_release(header, parts);
}

// ---- trust ------------------------------------------------------------------------

std::vector<uint8_t> ConnectPayload(const char* host) {
  pelko::ConnectPayload p{};
  // The version is copied and the host written as the source id, then the struct's raw bytes are
  // returned as the payload.
  std::strncpy(p.version, pelko::kPluginVersion, sizeof p.version);
  pelko::WriteSourceId(p.sourceId, host);
  std::vector<uint8_t> bytes(sizeof p);
  std::memcpy(bytes.data(), &p, sizeof p);
  return bytes;
}

TEST(Trust, MessagesWithoutAnAuditTrailerOrPidAreIgnoredQuietly) {
  LogCapture log;
  const uint64_t checks = pelko_trust_checks_run();
  PelkoMachListener listener(Recorder::Table());
  Recorder::Clear();
  // Trailer sizes 20 and 51 stand for messages without an audit trailer; size 52 with pid 0 or -5
  // stands for one without a usable pid. Each must be dropped silently, with the data still freed.
  for (auto [trailer, pid] : {std::pair<uint32_t, pid_t>{20, getpid()}, {51, getpid()}, {52, 0}, {52, -5}}) {
    void* data = NewRegion(ConnectPayload("premiere"));
    MachMessage m(1);
    listener.handleMachMessage(m.Ool(data, 56).Trailer(trailer, pid, 1).Build());
    EXPECT_TRUE(RegionGone(data));
  }
  EXPECT_EQ(Recorder::Take(), Calls{});
  EXPECT_EQ(pelko_trust_checks_run(), checks);
  EXPECT_EQ(log.Lines(), Calls{});
}

TEST(Trust, AnUnsignedProcessIsCheckedAndLoggedOncePerInstance) {
  // This test program lies in no signed bundle; its audit tokens name no
  // connection the Mach layer pinned, and the line says so.
  LogCapture log;
  PelkoMachListener listener(Recorder::Table());
  Recorder::Clear();
  const uint64_t checks = pelko_trust_checks_run();
  const std::string line = "error pelko-transmit: mach: message from untrusted pid " +
                           std::to_string(getpid()) +
                           " dropped: no code object for it: no such code (process gone or not found)";
  // `pidversion` is the trailer's third field. Three sends with 77 give one check and one log
  // line, which shows the result is remembered per pid and version.
  auto send = [&](uint32_t pidversion) {
    MachMessage m(1);
    listener.handleMachMessage(m.Ool(NewRegion(ConnectPayload("premiere")), 56)
                                   .Trailer(sizeof(mach_msg_audit_trailer_t), getpid(), pidversion)
                                   .Build());
  };
  send(77);
  send(77);
  send(77);
  EXPECT_EQ(pelko_trust_checks_run(), checks + 1);
  EXPECT_EQ(log.Lines(), Calls{line});
  // The same pid in another process instance is checked again.
  send(78);
  EXPECT_EQ(pelko_trust_checks_run(), checks + 2);
  EXPECT_EQ(log.Lines(), (Calls{line, line}));
  EXPECT_EQ(Recorder::Take(), Calls{});
}

TEST(Trust, RequirementNamesBothTeamsOrTheSetting) {
  // With the setting unset, the requirement names the two built-in team identifiers.
  unsetenv("PELKO_TRUSTED_TEAMS");
  EXPECT_EQ(pelko_signer_requirement(),
            std::string("anchor apple generic and (certificate leaf[subject.OU] = \"") + PELKO_TEAM_ID_1 +
                "\" or certificate leaf[subject.OU] = \"" + PELKO_TEAM_ID_2 + "\")");
  setenv("PELKO_TRUSTED_TEAMS", "AAAAA11111,BBBBB22222", 1);
  EXPECT_EQ(pelko_signer_requirement(),
            "anchor apple generic and (certificate leaf[subject.OU] = \"AAAAA11111\" or "
            "certificate leaf[subject.OU] = \"BBBBB22222\")");
  // An identifier that could say more than a team name trusts nobody.
  setenv("PELKO_TRUSTED_TEAMS", "AAAAA11111\") or (anchor apple generic", 1);
  EXPECT_EQ(pelko_signer_requirement(), "");
  // A trailing comma leaves an empty identifier, which also yields the empty requirement.
  setenv("PELKO_TRUSTED_TEAMS", "AAAAA11111,", 1);
  EXPECT_EQ(pelko_signer_requirement(), "");
  unsetenv("PELKO_TRUSTED_TEAMS");
}

// ---- decoding ----------------------------------------------------------------------

struct Payload {
  std::vector<uint8_t> bytes;
  // Size sets the exact length, so it can cut off what U32, I64 or Text wrote. Those three only
  // grow the buffer to fit their write.
  Payload& Size(size_t n) {
    bytes.resize(n);
    return *this;
  }
  Payload& U32(size_t offset, uint32_t v) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4);
    std::memcpy(bytes.data() + offset, &v, 4);
    return *this;
  }
  Payload& I64(size_t offset, int64_t v) {
    if (bytes.size() < offset + 8) bytes.resize(offset + 8);
    std::memcpy(bytes.data() + offset, &v, 8);
    return *this;
  }
  Payload& Text(size_t offset, const std::string& s) {
    if (bytes.size() < offset + s.size()) bytes.resize(offset + s.size());
    std::memcpy(bytes.data() + offset, s.data(), s.size());
    return *this;
  }
};

Payload Video(uint32_t w, uint32_t h, const char* host = "premiere") {
  // The offsets as the decoding tests read them: width 0, height 4, rate 60/1 at 8 and 12, flags
  // 20, send time 24, host 32, in a 56-byte payload.
  return Payload()
      .Size(56)
      .U32(0, w)
      .U32(4, h)
      .U32(8, 60)
      .U32(12, 1)
      .U32(20, 1)
      .I64(24, 123456)
      .Text(32, host);
}

// Fills the parts by hand and bypasses the walk, so only the decoding is tested. The 42 passed in
// is the pid that appears in the "connected" call.
Calls Decode(int32_t id, const Payload& p, platform::mach_port_t port = MACH_PORT_NULL, bool data = true) {
  mach_parts parts;
  parts.port = port;
  if (data) {
    parts.data = p.bytes.data();
    parts.length = p.bytes.size();
  }
  Recorder::Clear();
  pelko_mach_decode(Recorder::Table(), id, parts, 42);
  return Recorder::Take();
}

TEST(Decode, Connect) {
  EXPECT_EQ(Decode(1, {}, MACH_PORT_NULL, false), Calls{"connected '' '' 42"});
  // Connect reads the version at 0 and the source id at 40. The id needs the full 56 bytes and the
  // version needs 40; at 39 bytes neither is read, yet the call is still made.
  EXPECT_EQ(Decode(1, Payload().Text(0, "1.2.0").Text(40, "premiere").Size(56)),
            Calls{"connected 'premiere' '1.2.0' 42"});
  EXPECT_EQ(Decode(1, Payload().Text(0, "1.2.0").Size(40)), Calls{"connected '' '1.2.0' 42"});
  EXPECT_EQ(Decode(1, Payload().Text(0, "1.2.0").Size(39)), Calls{"connected '' '' 42"});
  // A version that fills its field is cut to 32 characters, a source id to 15.
  EXPECT_EQ(Decode(1, Payload().Text(0, std::string(33, 'v')).Text(40, "aftereffects-and-more")),
            Calls{"connected 'aftereffects-an' '" + std::string(32, 'v') + "' 42"});
}

TEST(Decode, AudioDeactivateControlAndUnknownIds) {
  // Audio needs at least 32 bytes, reads the channel count at 12, and reads a host from 32 only
  // when 48 bytes are there.
  EXPECT_EQ(Decode(3, Payload().U32(12, 2).Size(31)), Calls{});
  EXPECT_EQ(Decode(3, Payload().U32(12, 2).Size(32)), Calls{"audio '' 2"});
  EXPECT_EQ(Decode(3, Payload().U32(12, 1).Text(32, "premiere").Size(48)), Calls{"audio 'premiere' 1"});
  EXPECT_EQ(Decode(4, {}, MACH_PORT_NULL, false), Calls{"disconnected ''"});
  // Disconnect reads the host at 40 only from a 56-byte payload; at 55 bytes it is still called,
  // with an empty host.
  EXPECT_EQ(Decode(4, Payload().Text(40, "resolve").Size(55)), Calls{"disconnected ''"});
  EXPECT_EQ(Decode(4, Payload().Text(40, "resolve").Size(56)), Calls{"disconnected 'resolve'"});
  // Control needs 24 bytes, reading the host at 0 and the control word at 16.
  EXPECT_EQ(Decode(5, Payload().Text(0, "resolve").U32(16, 1).Size(23)), Calls{});
  EXPECT_EQ(Decode(5, Payload().Text(0, "resolve").U32(16, 1).Size(24)), Calls{"control 'resolve' 0x1"});
  for (int32_t id : {0, 6, -1, 1000}) EXPECT_EQ(Decode(id, Video(4, 2)), Calls{}) << id;
}

TEST(Decode, VideoSizeChecksComeBeforeTheSurface) {
  const mach_port_t not_a_surface = NewPort();
  Recorder::SetWantsVideo(true);
  EXPECT_EQ(Decode(2, Video(4, 2)), Calls{});                          // no port
  EXPECT_EQ(Decode(2, Video(4, 2).Size(31), not_a_surface), Calls{});  // too short
  EXPECT_EQ(Decode(2, Video(0, 2), not_a_surface), Calls{"dropped 'premiere' 1"});
  EXPECT_EQ(Decode(2, Video(8193, 2), not_a_surface), Calls{"dropped 'premiere' 1"});
  EXPECT_EQ(Decode(2, Video(4, 0), not_a_surface), Calls{"dropped 'premiere' 1"});
  // Cut to 47 bytes, the payload is too short for its host field, so the drop names an empty host.
  EXPECT_EQ(Decode(2, Video(4, 8193).Size(47), not_a_surface), Calls{"dropped '' 1"});
  // 8192 x 8192 passes the size check; off air the surface is never looked up
  // (a lookup of this port would fail with reason 2).
  Recorder::SetWantsVideo(false);
  // Off air, on_wants_video returns false, so the drop has reason 0 and the port is never looked
  // up.
  EXPECT_EQ(Decode(2, Video(8192, 8192), not_a_surface),
            (Calls{"wants 'premiere' 8192x8192 60/1", "dropped 'premiere' 0"}));
  Recorder::SetWantsVideo(true);
  EXPECT_EQ(Decode(2, Video(4, 2), not_a_surface),
            (Calls{"wants 'premiere' 4x2 60/1", "dropped 'premiere' 2"}));
  mach_port_deallocate(not_a_surface);
}

TEST(Decode, VideoSurfaceMustMatchTheMessage) {
  struct Case {
    const char* format;
    int32_t w, h, bpe;
    const char* expected;
  };
  // Only BGRA and l10r surfaces of exactly 4x2 with 4 bytes per element match; any other format,
  // size or element size is dropped with reason 3.
  const Case cases[] = {
      {"BGRA", 4, 2, 4, "video 'premiere' BGRA 4x2 sent 123456 flags 1"},
      {"l10r", 4, 2, 4, "video 'premiere' l10r 4x2 sent 123456 flags 1"},
      {"RGBA", 4, 2, 4, "dropped 'premiere' 3"},
      {"BGRA", 3, 2, 4, "dropped 'premiere' 3"},
      {"BGRA", 4, 3, 4, "dropped 'premiere' 3"},
      {"l10r", 4, 2, 8, "dropped 'premiere' 3"},
  };
  Recorder::SetWantsVideo(true);
  for (const Case& c : cases) {
    // Packs the four characters into a four-character code, first character in the high byte.
    const OSType format = (OSType(uint8_t(c.format[0])) << 24) | (OSType(uint8_t(c.format[1])) << 16) |
                          (OSType(uint8_t(c.format[2])) << 8) | OSType(uint8_t(c.format[3]));
    IOSurfaceRef surface = IOSurfaceCreate(c.w, c.h, format, c.bpe);
    ASSERT_NE(surface, nullptr);
    const mach_port_t port = IOSurfaceCreateMachPort(surface);
    const int mappings = CountMemfdMappings();
    EXPECT_EQ(Decode(2, Video(4, 2), port), (Calls{"wants 'premiere' 4x2 60/1", c.expected})) << c.format;
    // The lookup's own reference (and its mapping) is gone after the call.
    EXPECT_EQ(CountMemfdMappings(), mappings);
    // A use count of 0 shows the lookup left the surface unused as well as unmapped.
    EXPECT_EQ(IOSurfaceGetUseCount(surface), 0);
    mach_port_deallocate(port);
    IOSurfaceRelease(surface);
  }
}

}  // namespace
