#pragma once
// Figures both Studio benches read from stamped pictures and sound.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pelko::bench {

// The value at fraction `p` of the sorted values; NaN when there are none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Nearest number to `expected` that is `value` modulo `period`.
inline int64_t Unwrap(int64_t value, int64_t period, int64_t expected) {
  return value + period * std::llround(double(expected - value) / double(period));
}

}  // namespace pelko::bench
