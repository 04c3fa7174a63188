#pragma once
// Which vector kernels the conversions run. The best one the processor offers
// is picked on first use; tests and benchmarks pin one to compare them.
namespace platform::accel {

enum class Isa { kScalar, kSse2, kAvx2 };  // kAvx2: AVX2 with FMA

Isa BestIsa();     // what this processor can run
Isa ActiveIsa();   // what the conversions use now
void PinIsa(Isa);  // clamps to BestIsa()
const char* IsaName(Isa);

}  // namespace platform::accel
