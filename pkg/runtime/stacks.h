// Stacks for user-space threads: mapped memory with an inaccessible guard
// page below each, handed out and taken back by one loop, and kept for
// reuse up to a bound.
//
// A thread that runs past the bottom of its stack touches the guard page
// and the process dies of SIGSEGV there, before it can write over anything
// else: an overflow ends the process, never corrupts it.
//
// Not thread-safe: one loop's thread uses a pool.
#ifndef LARKSPUR_PKG_RUNTIME_STACKS_H_
#define LARKSPUR_PKG_RUNTIME_STACKS_H_

#include <cstddef>
#include <vector>

#include "pkg/errors/errors.h"

namespace runtime {

// The usable size of a stack, guard page not included: the connection
// threads' 256 KiB, which the deepest request path fits in many times over
// (bench/http measures the depth it reaches). The sanitizers' frames are
// several times larger, and so are their stacks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kDefaultStackSize = 1024 * 1024;
#else
inline constexpr size_t kDefaultStackSize = 256 * 1024;
#endif

struct Stack {
  void* base = nullptr;  // the lowest address of the mapping (the guard)
  size_t mapped = 0;     // guard included
  // The usable range: [bottom, bottom + size), growing down from the top.
  void* bottom() const;
  size_t size() const;
  void* top() const;
};

class StackPool {
 public:
  // size is rounded up to whole pages.
  StackPool(size_t size, size_t kept);
  // Unmaps every kept stack; every stack handed out must be back.
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // A stack from the kept ones, or a fresh mapping. Fails with
  // "mmap: <cause>" (or "mprotect: <cause>" for the guard).
  errors::Result<Stack> Get();
  // Takes s back: kept, or unmapped once `kept` are kept.
  void Put(Stack s);

  size_t kept() const { return free_.size(); }

 private:
  size_t size_;
  size_t kept_;
  size_t page_;
  std::vector<Stack> free_;
};

}  // namespace runtime

#endif  // LARKSPUR_PKG_RUNTIME_STACKS_H_
