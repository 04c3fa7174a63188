#pragma once
// Nothing is thrown back into the host: a guarded entry point logs what it
// caught under its own declaration and answers -1. Linux has no Foundation
// exceptions, so only the standard and the unknown kinds exist here.
#include <exception>

#include "sdk/transmit/tm_module.h"
#include "transport/log.h"

namespace pelko {

template <class Body>
tmResult Guarded(const char* signature, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      LogWrite(LogLevel::ERROR, "%s caught std::exception: %s", signature, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      LogWrite(LogLevel::ERROR, "%s caught unknown (non-std non-NS) exception", signature);
    } catch (...) {
    }
  }
  return tmResult_ErrorUnknown;
}

}  // namespace pelko
