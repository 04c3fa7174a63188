// Sound through the AudioRing: creation and attachment, removal by the last
// sender, hostile objects under the name, a full ring, the wrap at the end of
// the data area, and doorbell coalescing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "tests/testkit/child.h"
#include "transport/audio_ring.h"
#include "transport/tests/sender_test_util.h"

namespace sendertest {
namespace {

using pelko::AudioRingHeader;
using pelko::IpcSender;
using pelko::MessageKind;

// The ring as Studio maps it.
class RingView {
 public:
  explicit RingView(const std::string& name) {
    fd_ = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    void* m = mmap(nullptr, pelko::kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    mapping_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
  }
  ~RingView() {
    if (mapping_) munmap(mapping_, pelko::kAudioRingSize);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return mapping_ != nullptr; }
  AudioRingHeader& header() { return *pelko::RingHeader(mapping_); }
  uint8_t* data() { return pelko::RingData(mapping_); }
  uint64_t writeIndex() { return std::atomic_ref<uint64_t>(header().writeIndex).load(); }
  uint32_t attachCount() { return std::atomic_ref<uint32_t>(header().attachCount).load(); }
  // Consumes everything waiting, as the receiver does at its doorbells.
  uint64_t Drain() {
    std::vector<float> out(pelko::kAudioRingMaxReadFrames * 2);
    uint64_t frames = 0;
    while (uint32_t n = pelko::AudioRingRead(mapping_, 2, out.data())) frames += n;
    return frames;
  }

 private:
  int fd_ = -1;
  uint8_t* mapping_ = nullptr;
};

bool NameExists(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST_F(SenderTest, FirstSenderCreatesTheRingOthersAttachAndTheLastRemovesIt) {
  auto first = MakeSender();
  ASSERT_TRUE(first->Connect(pelko::kServiceName, true));
  ASSERT_TRUE(first->RingMapped());
  RingView ring(ringName_);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(ring.header().sampleRate, 48000u);
  EXPECT_EQ(ring.header().channelCount, 2u);
  EXPECT_EQ(ring.header().bytesPerFrame, 8u);
  EXPECT_EQ(ring.attachCount(), 1u);
  EXPECT_EQ(ring.writeIndex(), 0u);
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + ringName_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(pelko::kAudioRingSize));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<float> block(2 * 10, 0.5f);
  first->PostAudio(block.data(), 10);  // not active yet: ignored
  EXPECT_EQ(first->Stats().audioWrites.load(), 0u);
  first->Activate();
  first->PostAudio(block.data(), 10);
  first->PostAudio(block.data(), 0);  // no frames: not even counted
  EXPECT_EQ(first->Stats().audioWrites.load(), 1u);
  EXPECT_EQ(ring.writeIndex(), 80u);

  ring.header().sampleRate = 44100;  // a second sender leaves the header as it finds it
  auto second = MakeSender("aftereffects");
  ASSERT_TRUE(second->Connect(pelko::kServiceName, true));
  EXPECT_EQ(ring.attachCount(), 2u);
  EXPECT_EQ(ring.writeIndex(), 80u);
  EXPECT_EQ(ring.header().sampleRate, 44100u);

  first->Disconnect();
  EXPECT_FALSE(first->RingMapped());
  EXPECT_TRUE(NameExists(ringName_));
  EXPECT_EQ(ring.attachCount(), 1u);
  second.reset();  // the destructor disconnects
  EXPECT_FALSE(NameExists(ringName_));
}

TEST_F(SenderTest, AttachesOfKilledSendersAreTakenBackSoTheLastLiveSenderRemovesTheName) {
  LoggingOn();
  // A sender process that attaches and is then killed with SIGKILL (its log
  // off, so that the log file holds this process's lines alone).
  auto holder = [&] {
    auto child = std::make_unique<pelko::testkit::Child>(std::vector<std::string>{RING_HOLDER, ringName_},
                                                         std::vector<std::string>{"HOME=" + home_ + "/none"});
    EXPECT_TRUE(child->WaitPrefix("attached", 30s)) << child->Text();
    return child;
  };
  auto killed = holder();  // creates the ring
  auto live = MakeSender();
  ASSERT_TRUE(live->Connect(pelko::kServiceName, true));
  RingView ring(ringName_);
  ASSERT_TRUE(ring.ok());
  EXPECT_EQ(ring.attachCount(), 2u);

  // A running holder is never taken back.
  auto passing = MakeSender("aftereffects");
  ASSERT_TRUE(passing->Connect(pelko::kServiceName, true));
  EXPECT_EQ(ring.attachCount(), 3u);  // both slots taken: this one is counted alone
  passing.reset();
  EXPECT_EQ(ring.attachCount(), 2u);
  EXPECT_TRUE(NameExists(ringName_));

  killed->Signal(SIGKILL);
  ASSERT_TRUE(killed->WaitExit(10s));
  EXPECT_EQ(ring.attachCount(), 2u);  // nobody has looked yet

  // The next sender to attach takes the dead one's attach back...
  auto next = holder();
  EXPECT_EQ(ring.attachCount(), 2u);
  // ...and so does one that detaches.
  next->Signal(SIGKILL);
  ASSERT_TRUE(next->WaitExit(10s));
  live->Disconnect();
  EXPECT_EQ(ring.attachCount(), 0u);
  EXPECT_FALSE(NameExists(ringName_));
  EXPECT_EQ(LogCount("audio ring: took back the attach of 1 ended sender(s)"), 1u);
}

TEST_F(SenderTest, ObjectsUnderTheNameThatAreTooSmallOrNotOursAreRefused) {
  LoggingOn();
  int fd = shm_open(ringName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);  // a creator that stopped early, or a trap

  auto sender = MakeSender();
  EXPECT_FALSE(sender->Connect(pelko::kServiceName, true));
  EXPECT_FALSE(sender->RingMapped());
  sender->Activate();
  std::vector<float> block(2 * 1024, 1.0f);
  sender->PostAudio(block.data(), 1024);
  EXPECT_EQ(sender->Stats().audioWrites.load(), 0u);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  EXPECT_EQ(LogCount("audio shm " + ringName_ + " is 4096 bytes, smaller than 1048640: not attached"), 1u);
  sender.reset();
  EXPECT_TRUE(NameExists(ringName_));  // not ours to remove

  if (geteuid() == 0) {
    // Full size but another user's: never mapped.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(pelko::kAudioRingSize)), 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    auto other = MakeSender();
    EXPECT_FALSE(other->Connect(pelko::kServiceName, true));
    EXPECT_EQ(LogCount("shm_open(" + ringName_ + ") failed: Permission denied"), 1u);
  }
  close(fd);
}

TEST_F(SenderTest, FullRingDropsWholeBlocksAndCountsThem) {
  ReceiverFixture studio;  // rings the doorbells but never reads the ring
  ASSERT_TRUE(studio.Start());
  auto sender = MakeSender();
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, true));
  sender->Activate();
  RingView ring(ringName_);
  ASSERT_TRUE(ring.ok());

  std::vector<float> block(2 * 1024, 0.125f);
  for (int i = 0; i < 128; ++i) sender->PostAudio(block.data(), 1024);  // exactly 1 MiB
  EXPECT_EQ(ring.writeIndex(), pelko::kAudioRingDataSize);
  EXPECT_EQ(sender->Stats().full.load(), 0u);
  const auto settled = [&] {
    uint64_t seen = sender->Stats().doorbells.load();
    for (int quiet = 0; quiet < 5; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      const uint64_t now = sender->Stats().doorbells.load();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    return seen;
  };
  const uint64_t doorbells = settled();
  sender->PostAudio(block.data(), 1);  // one frame more: full
  EXPECT_EQ(sender->Stats().full.load(), 1u);
  EXPECT_EQ(ring.writeIndex(), pelko::kAudioRingDataSize);
  // Still rung, so a receiver that has not mapped the ring yet comes to drain it.
  EXPECT_GT(settled(), doorbells);

  // Larger than the whole ring: counted and refused, the ring untouched.
  ring.Drain();
  std::vector<float> huge(2 * 131073, 0.0f);
  sender->PostAudio(huge.data(), 131073);
  EXPECT_EQ(sender->Stats().audioWrites.load(), 130u);
  EXPECT_EQ(sender->Stats().full.load(), 2u);
  EXPECT_EQ(ring.writeIndex(), pelko::kAudioRingDataSize);
}

TEST_F(SenderTest, BlockAtTheEndOfTheDataAreaIsSplit) {
  auto sender = MakeSender();
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, true));
  sender->Activate();
  RingView ring(ringName_);
  ASSERT_TRUE(ring.ok());

  const uint32_t leadFrames = (pelko::kAudioRingDataSize - 8) / 8;
  std::vector<float> lead(2 * leadFrames, 0.0f);
  sender->PostAudio(lead.data(), static_cast<int>(leadFrames));
  EXPECT_EQ(ring.Drain(), leadFrames);

  const float block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sender->PostAudio(block, 4);
  EXPECT_EQ(ring.writeIndex(), pelko::kAudioRingDataSize + 24);
  float atEnd[2];
  float atStart[6];
  std::memcpy(atEnd, ring.data() + pelko::kAudioRingDataSize - 8, sizeof atEnd);
  std::memcpy(atStart, ring.data(), sizeof atStart);
  EXPECT_EQ(atEnd[0], 1.0f);
  EXPECT_EQ(atEnd[1], 2.0f);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(atStart[i], static_cast<float>(i + 3));
}

TEST_F(SenderTest, ManyBlocksBeforeTheQueueRunsRingOneDoorbell) {
  ReceiverFixture studio;
  ASSERT_TRUE(studio.Start());
  auto sender = MakeSender();
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, true));
  sender->Activate();

  std::vector<float> block(2 * 16, 0.25f);
  {
    std::promise<void> open;
    auto opened = open.get_future().share();
    sender->SendQueue()->Async([opened] { opened.wait(); });
    for (int i = 0; i < 50; ++i) sender->PostAudio(block.data(), 16);
    open.set_value();
  }
  sender->SetControl(0);  // a fence behind the doorbell
  ASSERT_TRUE(studio.WaitForCount(MessageKind::Control, 1));
  EXPECT_EQ(studio.Count(MessageKind::Audio), 1u);
  EXPECT_EQ(sender->Stats().doorbells.load(), 1u);
  EXPECT_EQ(sender->Stats().audioWrites.load(), 50u);
  EXPECT_EQ(sender->Stats().unreadMaxFrames.load(), 800u);
  const std::vector<Received> all = studio.Messages();
  for (const Received& r : all) {
    if (r.id != static_cast<int32_t>(MessageKind::Audio)) continue;
    ASSERT_EQ(r.data.size(), 48u);
    EXPECT_EQ(pelko::ReadU32(r.data.data(), 12), 2u);
    EXPECT_EQ(pelko::ReadSourceId(r.data.data(), r.data.size(), 32), "premiere");
  }
}

}  // namespace
}  // namespace sendertest
