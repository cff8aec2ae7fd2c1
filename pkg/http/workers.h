// Threads for serving connections, started detached with a small stack:
// one per connection, or the reused threads of the parking set.
//
// Connection threads are detached because requests in flight are not
// drained at shutdown: nothing joins them. This file is the one place
// where they are started; whoever starts them counts them and waits until
// the count is back to zero before the state they use goes away.
#ifndef LARKSPUR_PKG_HTTP_WORKERS_H_
#define LARKSPUR_PKG_HTTP_WORKERS_H_

#include <cstddef>
#include <functional>

#include "pkg/errors/errors.h"

namespace http {

// The stack size of connection threads.
inline constexpr size_t kConnThreadStack = 256 * 1024;

// Runs fn on a new detached thread with a kConnThreadStack stack. The new
// thread inherits the caller's signal mask. Fails with
// "pthread_create: <cause>", and then fn is dropped without running.
errors::Error SpawnDetached(std::function<void()> fn);

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_WORKERS_H_
