/*
 * Gives up a descriptor at most once, whether through assignment, destruction or Close.
 */
#include "pkg/sys/fd.h"

#include <unistd.h>

#include <cerrno>

namespace sys {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { Close(); }

errors::Error Fd::Close() {
  if (fd_ < 0) return {};
  // Cleared before closing, so a repeated Close finds nothing.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    return errors::Error::FromErrno("close", errno);
  }
  return {};
}

}  // namespace sys
