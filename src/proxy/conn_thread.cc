/*
 * Starts a pthread with a chosen stack size, either joinable or detached from birth.
 */
#include "proxy/conn_thread.h"

#include <limits.h>

#include <algorithm>

namespace proxy::detail {

int start_thread(void* (*run)(void*), void* arg, size_t stack_bytes, pthread_t* out) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) return err;
  // Raised to PTHREAD_STACK_MIN, because a smaller size is rejected and would leave the default
  // stack.
  pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN));
  if (out == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, run, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0 && out != nullptr) *out = t;
  return rc;
}

}  // namespace proxy::detail
