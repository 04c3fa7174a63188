#pragma once
// A process as the holder of something several processes share: a key made
// of its pid and start time (a reused pid is another holder), and its pid
// namespace. Shared objects that record their holders this way let anyone
// take back the holds of a process that ended without giving them up.
#include <cstdint>

namespace platform {

struct ProcessHolder {
  uint64_t key = 0;           // SurfaceHolderKey; 0 when the start time could not be read
  uint32_t pidNamespace = 0;  // inode of the pid namespace (low 32 bits)
};

// This process (taken again after a fork).
ProcessHolder ThisProcessHolder();

// True only when the holder's process has certainly ended: no process with
// its pid, another process under that pid, or a zombie. A holder in another
// pid namespace cannot be judged from here and counts as running.
bool ProcessHolderGone(uint64_t key, uint32_t pidNamespace);

}  // namespace platform
