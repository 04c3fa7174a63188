#pragma once
// Pictures that carry their frame number, for latency per picture: the
// editors' stand-ins (`--stamp`) draw the number into the picture's top left
// corner and log when they handed each picture over; Studio's `trace` reads
// that corner of every canvas frame with the tick that drew it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pelko::stamp {

// kBits blocks of kBlock x kBlock pixels across the top of the picture,
// white for a set bit, least significant bit first.
inline constexpr int kBits = 16, kBlock = 8;

inline bool BitSet(int64_t number, int bit) {
  return (number >> bit) & 1;
}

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

// The complete lines of a file another process may still be writing.
inline std::vector<std::string> CompleteLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(std::move(line));
  return lines;
}

// Hand-over times (monotonic ns) by frame number, from a log of lines
// "<word> <call> <frame> <ns> ..." (the hosts' --push-log / --render-log).
inline std::map<int64_t, int64_t> ReadHandOvers(const std::string& path) {
  std::map<int64_t, int64_t> out;
  for (const std::string& line : CompleteLines(path)) {
    std::istringstream ls(line);
    std::string word;
    size_t call;
    int64_t frame, ns;
    if (ls >> word >> call >> frame >> ns) out.emplace(frame, ns);
  }
  return out;
}

// The first canvas tick (libobs timestamp, ns) that showed each frame
// number, from the picture lines of a trace ("v <timestamp> <now> <value>...")
// whose values from index `first` on are a stamp's blocks.
inline std::map<int64_t, int64_t> ReadDrawn(const std::string& path, size_t first) {
  std::map<int64_t, int64_t> out;
  int64_t last = 0;
  for (const std::string& line : CompleteLines(path)) {
    std::istringstream ls(line);
    std::string kind;
    int64_t ts = 0, now = 0;
    ls >> kind >> ts >> now;
    if (kind != "v") continue;
    std::vector<int> values;
    for (int v; ls >> v;) values.push_back(v);
    if (values.size() < first + kBits) continue;
    int64_t number = 0;
    for (int bit = 0; bit < kBits; ++bit) number |= int64_t(values[first + size_t(bit)] > 128) << bit;
    if (number == 0) continue;  // frame 0 reads as a black corner
    number = Unwrap(number, int64_t(1) << kBits, last);
    last = number;
    out.emplace(number, ts);
  }
  return out;
}

// Per frame both sides know: (drawn at, latency in ms), in frame order.
// A tick's timestamp is when it was due, so a picture posted late in a long
// hand-over call can be drawn "before" the call returned: small negative
// values are real. Samples 10 s or more away are misreads (a corner that
// shows no stamp).
inline std::vector<std::pair<int64_t, double>> Latencies(const std::map<int64_t, int64_t>& handed,
                                                         const std::map<int64_t, int64_t>& drawn) {
  std::vector<std::pair<int64_t, double>> out;
  for (const auto& [frame, ns] : drawn) {
    const auto h = handed.find(frame);
    if (h == handed.end()) continue;
    const double ms = double(ns - h->second) / 1e6;
    if (std::abs(ms) < 10000) out.emplace_back(ns, ms);
  }
  return out;
}

}  // namespace pelko::stamp
