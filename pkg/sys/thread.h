// Background threads and the process's stop signals.
//
// SIGINT and SIGTERM keep their default action until the process's signal
// watcher starts: every background thread is started with both blocked in
// its signal mask, so that neither is ever delivered to it, and the main
// thread blocks them itself just before it starts the watcher, which takes
// them with sigwait.
#ifndef LARKSPUR_PKG_SYS_THREAD_H_
#define LARKSPUR_PKG_SYS_THREAD_H_

#include <signal.h>

#include <functional>
#include <stop_token>
#include <thread>

namespace sys {

// The stop signals: SIGINT and SIGTERM.
sigset_t StopSignals();

// Starts a std::jthread running f with the stop signals blocked in its
// signal mask from its first instruction on (the calling thread's mask is
// left as it was). A non-null name (at most 15 characters) names the thread
// for debuggers and ps.
std::jthread SpawnWithSignalsBlocked(const char* name,
                                     std::function<void(std::stop_token)> f);

}  // namespace sys

#endif  // LARKSPUR_PKG_SYS_THREAD_H_
