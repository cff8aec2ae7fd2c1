/*
 * Starts detached threads, passing each its function as a heap copy that belongs to the new thread
 * once pthread_create succeeds.
 */
#include "pkg/http/workers.h"

#include <pthread.h>

#include <memory>

namespace http {
namespace {

void* RunThread(void* arg) {
  // Owns the copy from here on, so it and its captures are freed when the thread ends.
  std::unique_ptr<std::function<void()>> fn(
      static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

errors::Error SpawnDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, RunThread, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return errors::Error::FromErrno("pthread_create", rc);
  }
  return {};
}

}  // namespace http
