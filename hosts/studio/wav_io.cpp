/*
 * Writes and reads WAV files of interleaved 32-bit float samples. WriteWav builds the whole RIFF
 * image in memory: an 18-byte fmt chunk with format tag 3, a fact chunk holding the frame count,
 * then the data chunk, all written in one go. ReadWav loads the entire file and walks the chunks.
 * It requires a float fmt chunk with 32 bits per sample before it accepts a data chunk, and
 * returns the first one it finds. Multi-byte fields are copied in the host's byte order.
 */
#include "hosts/studio/wav_io.h"

#include <cstring>
#include <fstream>

namespace pelko::studio {
namespace {

void Put16(std::string* out, uint16_t v) {
  out->append(reinterpret_cast<const char*>(&v), 2);
}
void Put32(std::string* out, uint32_t v) {
  out->append(reinterpret_cast<const char*>(&v), 4);
}
uint16_t Get16(const std::string& s, size_t at) {
  uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

}  // namespace

bool WriteWav(const std::string& path, const Sound& sound, std::string* error) {
  const uint32_t data_bytes = static_cast<uint32_t>(sound.samples.size() * 4);
  std::string out = "RIFF";
  // The RIFF size is 4 ("WAVE") + 26 (fmt header plus 18) + 12 (fact) + 8 (data header) + data.
  // For 14400 stereo frames, the data is 115200 bytes and the size is 115250.
  Put32(&out, 4 + 26 + 12 + 8 + data_bytes);
  out += "WAVEfmt ";
  Put32(&out, 18);
  Put16(&out, 3);  // IEEE float
  Put16(&out, static_cast<uint16_t>(sound.channels));
  Put32(&out, sound.rate);
  // The byte rate for 48000 Hz stereo is 48000 × 2 × 4 = 384000, and each frame takes 8 bytes.
  Put32(&out, sound.rate * sound.channels * 4);
  Put16(&out, static_cast<uint16_t>(sound.channels * 4));
  Put16(&out, 32);
  Put16(&out, 0);
  out += "fact";
  Put32(&out, 4);
  Put32(&out, static_cast<uint32_t>(sound.frames()));
  out += "data";
  Put32(&out, data_bytes);
  out.append(reinterpret_cast<const char*>(sound.samples.data()), data_bytes);
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool ReadWav(const std::string& path, Sound* sound, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty and is rejected here.
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) {
    *error = path + " is no WAV file";
    return false;
  }
  bool have_format = false;
  for (size_t at = 12; at + 8 <= s.size();) {
    const std::string id = s.substr(at, 4);
    const uint32_t size = Get32(s, at + 4);
    // The bound is written as a subtraction so that a huge size cannot overflow; a truncated chunk
    // ends the walk.
    if (size > s.size() - at - 8) break;
    if (id == "fmt " && size >= 16) {
      // The format tag sits at offset 8 of the chunk, the channel count at 10, the rate at 12 and
      // the bits per sample at 22.
      if (Get16(s, at + 8) != 3 || Get16(s, at + 22) != 32) {
        *error = path + " does not hold 32-bit float samples";
        return false;
      }
      sound->channels = Get16(s, at + 10);
      sound->rate = Get32(s, at + 12);
      // A channel count of zero leaves have_format false, so a later data chunk is skipped.
      have_format = sound->channels > 0;
    } else if (id == "data" && have_format) {
      // Trailing bytes short of a whole sample are dropped.
      sound->samples.resize(size / 4);
      std::memcpy(sound->samples.data(), s.data() + at + 8, sound->samples.size() * 4);
      return true;
    }
    // Chunks are padded to even length, so a 5-byte chunk moves the position by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  *error = path + ": no format or data chunk";
  return false;
}

}  // namespace pelko::studio
