#include "pkg/sys/thread.h"

#include <pthread.h>

#include <utility>

namespace sys {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::jthread SpawnWithSignalsBlocked(const char* name,
                                     std::function<void(std::stop_token)> f) {
  // The new thread inherits the mask in force when it is created.
  sigset_t block = StopSignals(), old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::jthread t(std::move(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (name != nullptr) pthread_setname_np(t.native_handle(), name);
  return t;
}

}  // namespace sys
