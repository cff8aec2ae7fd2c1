#include "pkg/runtime/stacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace runtime {
namespace {

size_t PageSize() {
  long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

}  // namespace

void* Stack::bottom() const {
  return static_cast<char*>(base) + (mapped - size());
}
size_t Stack::size() const { return mapped - PageSize(); }
void* Stack::top() const { return static_cast<char*>(base) + mapped; }

StackPool::StackPool(size_t size, size_t kept)
    : kept_(kept), page_(PageSize()) {
  size_ = (size + page_ - 1) / page_ * page_;
}

StackPool::~StackPool() {
  for (Stack& s : free_) ::munmap(s.base, s.mapped);
}

errors::Result<Stack> StackPool::Get() {
  if (!free_.empty()) {
    Stack s = free_.back();
    free_.pop_back();
    return s;
  }
  Stack s;
  s.mapped = size_ + page_;
  // MAP_NORESERVE: only the pages a thread touches take memory.
  void* p =
      ::mmap(nullptr, s.mapped, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return errors::Error::FromErrno("mmap", errno);
  if (::mprotect(p, page_, PROT_NONE) != 0) {
    int e = errno;
    ::munmap(p, s.mapped);
    return errors::Error::FromErrno("mprotect", e);
  }
  s.base = p;
  return s;
}

void StackPool::Put(Stack s) {
  if (free_.size() < kept_) {
    free_.push_back(s);
    return;
  }
  ::munmap(s.base, s.mapped);
}

}  // namespace runtime
