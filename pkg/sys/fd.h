// Fd: the owner of one file descriptor (a socket, a file, a pipe end).
//
// Move-only; the destructor closes the descriptor, and a moved-from or
// released Fd holds -1. Where the result of close(2) matters, Close reports
// it. Not safe for concurrent use; the descriptor itself may be used from
// any thread while its owner lives.
#ifndef LARKSPUR_PKG_SYS_FD_H_
#define LARKSPUR_PKG_SYS_FD_H_

#include <utility>

#include "pkg/errors/errors.h"

namespace sys {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd; a negative fd owns nothing.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor (once) and reports close(2)'s failure as
  // "close: <cause>"; an interrupted close counts as done.
  errors::Error Close();

 private:
  int fd_ = -1;
};

}  // namespace sys

#endif  // LARKSPUR_PKG_SYS_FD_H_
