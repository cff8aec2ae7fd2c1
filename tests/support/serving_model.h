// Which serving model the HTTP and end-to-end tests run their servers in:
// CTest runs each of those test programs twice, once as they are (a
// thread per connection) and once with LARKSPUR_TEST_HTTP_THREADS set to
// the number of event-loop threads (http_server.threads), so that one set
// of tests holds both models to the same replies.
#ifndef LARKSPUR_TESTS_SUPPORT_SERVING_MODEL_H_
#define LARKSPUR_TESTS_SUPPORT_SERVING_MODEL_H_

#include <cstddef>
#include <cstdlib>

namespace testsupport {

// The loop threads the tests' servers run with; 0: a thread per
// connection.
inline size_t ServingThreads() {
  const char* v = std::getenv("LARKSPUR_TEST_HTTP_THREADS");
  if (v == nullptr) return 0;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace testsupport

#endif  // LARKSPUR_TESTS_SUPPORT_SERVING_MODEL_H_
