#pragma once
#include <string>

namespace meetrelay {

// 26 characters of the base32 alphabet, each from one byte of the system's
// cryptographic random source (its low 5 bits): 130 random bits. False, with
// `error` set, when the random source fails.
bool drawToken(std::string& token, std::string& error);

}  // namespace meetrelay
