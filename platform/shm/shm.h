#pragma once
// POSIX shared memory under a shared name (the AudioRing). /dev/shm is open
// to every user, so an object found under a name is used only when it belongs
// to the current user: anyone else could have planted it to feed us sound or
// read ours.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600). The descriptor, or -1 with
// errno set (EEXIST when the name is taken) and a reason in `error`.
int ShmCreateExclusive(const std::string& name, std::string* error = nullptr);

// shm_open(name, O_RDWR, 0600), then the owner check. -1 with errno set when
// it cannot be opened; an object owned by another user is closed and refused
// with EACCES.
int ShmOpenExisting(const std::string& name, std::string* error = nullptr);

// fstat's owner equals geteuid(). False (reason in `error`) otherwise or when
// fstat fails.
bool ShmOwnedByCurrentUser(int fd, std::string* error = nullptr);

// fstat's size in bytes; nullopt when fstat fails.
std::optional<uint64_t> ShmSize(int fd, std::string* error = nullptr);

// shm_unlink; false with errno set when it fails.
bool ShmUnlink(const std::string& name, std::string* error = nullptr);

}  // namespace platform
