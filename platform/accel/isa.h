#pragma once
// Which vector kernels the conversions run. The best one the processor offers
// is picked on first use; tests and benchmarks pin one to compare them.
namespace platform::accel {

// kAvx2: AVX2 with FMA; kAvx512: AVX-512 F and BW, which also round each
// fused multiply-add down on its own.
enum class Isa { kScalar, kSse2, kAvx2, kAvx512 };

Isa BestIsa();     // what this processor can run
Isa ActiveIsa();   // what the conversions use now
void PinIsa(Isa);  // clamps to BestIsa()
const char* IsaName(Isa);
// Whether the fused row kernels stream the pass-through copy (the default)
// or store it through the cache; benchmarks compare the two.
void StreamCopies(bool);

}  // namespace platform::accel
