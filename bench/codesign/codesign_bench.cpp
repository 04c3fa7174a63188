// Verification of a signed bundle of 100 files / 50 MB against SHA-256 of the
// same bytes (in memory, and read from the files), printed as ratios.
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/codesign/codesign.h"

namespace {

using Clock = std::chrono::steady_clock;

// One hundred files totalling 50 MiB (50 << 20 = 52,428,800 bytes); every timed figure is the best
// of seven runs.
constexpr int kFiles = 100;
constexpr size_t kTotalBytes = 50u << 20;
constexpr int kRounds = 7;

// Runs body kRounds times and returns the quickest wall-clock run in milliseconds; best starts at
// 1e300, so the first run always replaces it.
template <typename F>
double BestMs(F&& body) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

// One-shot SHA-256 into out, which must hold 32 bytes; the reported length is not used.
void Sha256(const void* data, size_t size, unsigned char* out) {
  unsigned int length = 0;
  EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr);
}

}  // namespace

int main() {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
  // literal pointer.
  char tmpl[] = "/tmp/pelko-csbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  std::string app = root + "/Bench.app";
  setenv("PELKO_TRUST_ANCHOR", PELKO_DEVPKI_DIR "/anchor.pem", 1);

  // Files of uneven sizes summing to 50 MB, random content.
  std::mt19937_64 random(42);
  std::vector<std::string> contents(kFiles);
  std::vector<size_t> weights(kFiles);
  size_t weightSum = 0;
  // Each weight is 1..100, assigned and added to weightSum in one expression.
  for (auto& w : weights) weightSum += (w = 1 + random() % 100);
  size_t assigned = 0;
  for (int i = 0; i < kFiles; ++i) {
    // Integer division rounds each share down, so the last file takes whatever is left and the
    // sizes sum to exactly kTotalBytes.
    size_t size = i + 1 == kFiles ? kTotalBytes - assigned : kTotalBytes * weights[i] / weightSum;
    assigned += size;
    contents[i].resize(size);
    // Fills eight bytes at a time; the last size % 8 bytes stay zero from resize.
    for (size_t j = 0; j + 8 <= size; j += 8) {
      uint64_t v = random();
      std::copy_n(reinterpret_cast<char*>(&v), 8, contents[i].data() + j);
    }
    // Ten files per subfolder: files 0..9 go in d0, 10..19 in d1, and so on.
    std::string path =
        app + "/Contents/Resources/d" + std::to_string(i / 10) + "/f" + std::to_string(i) + ".bin";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(contents[i].data(), static_cast<std::streamsize>(size));
  }
  std::string error;
  platform::SecIdentityFiles identity{PELKO_DEVPKI_DIR "/team1/key.pem", PELKO_DEVPKI_DIR "/team1/chain.pem"};
  if (platform::SecCodeSignBundle(app, identity, 0, &error) != platform::errSecSuccess) {
    std::fprintf(stderr, "sign failed: %s\n", error.c_str());
    return 1;
  }
  platform::SecStaticCodeRef code;
  platform::SecRequirementRef requirement;
  platform::SecStaticCodeCreateWithPath(app, 0, &code);
  platform::SecRequirementCreateWithString("anchor apple generic", 0, &requirement);

  unsigned char digest[32];
  double shaMemory = BestMs([&] {
    for (const auto& bytes : contents) Sha256(bytes.data(), bytes.size(), digest);
  });
  // One 1 MiB read buffer is shared by every file and every round.
  std::vector<char> buffer(1u << 20);
  double shaFiles = BestMs([&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app + "/Contents/Resources")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      // read fails on the final short chunk but gcount still holds its length, so that tail is
      // hashed; the loop ends once a read returns nothing.
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(in.gcount()));
      }
      EVP_DigestFinal_ex(ctx, digest, nullptr);
      EVP_MD_CTX_free(ctx);
    }
  });
  bool ok = true;
  // Once a round fails, ok short-circuits the later rounds, and error keeps the first failure's
  // message.
  double verify = BestMs([&] {
    ok = ok && platform::SecStaticCodeCheckValidity(code, platform::kSecCSStrictValidate, requirement,
                                                    &error) == platform::errSecSuccess;
  });
  // The temporary folder is removed before the result is checked, so the failure exit also leaves
  // nothing behind.
  std::filesystem::remove_all(root);
  if (!ok) {
    std::fprintf(stderr, "verify failed: %s\n", error.c_str());
    return 1;
  }
  double mb = static_cast<double>(kTotalBytes) / (1 << 20);
  std::printf("bundle: %d files, %.0f MiB (best of %d, page cache warm)\n", kFiles, mb, kRounds);
  // Throughput is MiB divided by milliseconds, times 1000; for example, 50 MiB in 200 ms gives 250
  // MiB/s.
  std::printf("sha256 in memory:      %8.2f ms  (%.0f MiB/s)\n", shaMemory, mb / shaMemory * 1000);
  std::printf("sha256 of the files:   %8.2f ms  (%.0f MiB/s)\n", shaFiles, mb / shaFiles * 1000);
  std::printf("verify --strict:       %8.2f ms  (%.0f MiB/s)\n", verify, mb / verify * 1000);
  // A ratio above 1 means verification took longer than hashing the same bytes.
  std::printf("ratio verify / sha256 in memory: %.2f\n", verify / shaMemory);
  std::printf("ratio verify / sha256 of files:  %.2f\n", verify / shaFiles);
  return 0;
}
