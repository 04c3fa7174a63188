/*
 * Fills a 26-character token from getrandom, retrying interrupted and short reads, and maps each
 * byte's low 5 bits onto the 32-letter alphabet.
 */
#include "bridge/token.h"

#include <sys/random.h>

#include <cerrno>

#include "bridge/log.h"

namespace meetrelay {

bool drawToken(std::string& token, std::string& error) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  unsigned char bytes[26];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errnoText(errno);
      return false;
    }
    have += static_cast<size_t>(n);
  }
  token.resize(sizeof bytes);
  // Masking keeps 0..31; a byte of 197 (binary 11000101) gives 5, the letter F.
  for (size_t i = 0; i < sizeof bytes; ++i) token[i] = kAlphabet[bytes[i] & 31];
  return true;
}

}  // namespace meetrelay
