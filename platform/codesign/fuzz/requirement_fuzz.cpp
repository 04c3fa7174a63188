// Requirement compiler: any text compiles or is refused with a reason; a
// compiled requirement evaluates under every kind of facts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/requirement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto requirement = platform::SecRequirement::Compile(text, &error);
  if (!requirement) {
    if (error.empty()) std::abort();
    return 0;
  }
  requirement->Evaluate({false, std::nullopt});
  requirement->Evaluate({true, std::nullopt});
  requirement->Evaluate({true, std::string("PELKOTEAM1")});
  return 0;
}
