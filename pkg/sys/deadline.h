// Deadlines: the point in time after which a blocking operation gives up.
//
// A whole operation (a request written in pieces, a reply read in pieces)
// carries one deadline; each wait inside it lasts only the time that is
// left. No deadline means waiting as long as it takes.
#ifndef LARKSPUR_PKG_SYS_DEADLINE_H_
#define LARKSPUR_PKG_SYS_DEADLINE_H_

#include <chrono>
#include <optional>

namespace sys {

using Clock = std::chrono::steady_clock;
// A point after which an operation fails with a time-out; none waits for as
// long as it takes.
using Deadline = std::optional<Clock::time_point>;

// Deadline `d` from now.
inline Deadline After(Clock::duration d) { return Clock::now() + d; }

}  // namespace sys

#endif  // LARKSPUR_PKG_SYS_DEADLINE_H_
