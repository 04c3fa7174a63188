/*
 * Builds an HS256 JWT. The header and claims are written as JSON and base64url-encoded, then
 * joined by a dot. That string is signed with HMAC-SHA256 under `secret`, and the signature's
 * base64url is appended after a second dot.
 */
#include "hosts/meeting/livekit_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

namespace pelko::meeting {
namespace {

// base64url without padding, as JWTs write it.
std::string Base64Url(const unsigned char* data, size_t size) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL; e.g. 5 bytes need
  // 4*((5+2)/3)=8 characters and 9 bytes of room.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  // Keeps only the count it reports, which drops the NUL.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Base64Url(const std::string& s) {
  return Base64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

std::string MintToken(const std::string& key, const std::string& secret, const std::string& identity,
                      const nlohmann::json& grants, int seconds, const std::string& name) {
  const long now = static_cast<long>(time(nullptr));
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  // The token is valid from 10 s before minting to `seconds` after; e.g. now 1000 and seconds 3600
  // give nbf 990 and exp 4600. An empty name falls back to the identity.
  const nlohmann::json claims = {
      {"iss", key},      {"sub", identity},      {"name", name.empty() ? identity : name},
      {"nbf", now - 10}, {"exp", now + seconds}, {"video", grants}};
  const std::string signing = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &mac_len);
  return signing + "." + Base64Url(mac, mac_len);
}

}  // namespace pelko::meeting
