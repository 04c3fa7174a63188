/*
 * Thin wrappers over POSIX shared memory that report failure as -1, false or nullopt, with a
 * strerror-based reason in an optional string. ShmCreateExclusive claims a name that must not
 * exist yet. ShmOpenExisting attaches to an existing name and keeps the object only after
 * ShmOwnedByCurrentUser confirms that it belongs to the effective user.
 */
#include "platform/shm/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

void SetError(std::string* error, const std::string& what, int err) {
  if (error) *error = what + ": " + std::strerror(err);
}

}  // namespace

int ShmCreateExclusive(const std::string& name, std::string* error) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  // An EEXIST here tells the caller that another process already took the name.
  if (fd < 0) SetError(error, "shm_open(" + name + ")", errno);
  return fd;
}

int ShmOpenExisting(const std::string& name, std::string* error) {
  int fd = shm_open(name.c_str(), O_RDWR, 0600);
  if (fd < 0) {
    SetError(error, "shm_open(" + name + ")", errno);
    return -1;
  }
  std::string why;
  // The check runs fstat on the open descriptor, so it judges the very object that was opened.
  if (!ShmOwnedByCurrentUser(fd, &why)) {
    close(fd);
    if (error) *error = name + ": " + why;
    // errno is set last, after close and the string building, so the caller sees EACCES.
    errno = EACCES;
    return -1;
  }
  return fd;
}

bool ShmOwnedByCurrentUser(int fd, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetError(error, "fstat", errno);
    return false;
  }
  // Compared with the effective uid, not the real one.
  if (st.st_uid != geteuid()) {
    if (error) {
      *error = "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
               std::to_string(geteuid()) + "); refusing to use it";
    }
    return false;
  }
  return true;
}

std::optional<uint64_t> ShmSize(int fd, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetError(error, "fstat", errno);
    return std::nullopt;
  }
  // The object's current size, which is 0 until something sizes it, for example with ftruncate.
  return static_cast<uint64_t>(st.st_size);
}

bool ShmUnlink(const std::string& name, std::string* error) {
  if (shm_unlink(name.c_str()) == 0) return true;
  SetError(error, "shm_unlink(" + name + ")", errno);
  return false;
}

}  // namespace platform
