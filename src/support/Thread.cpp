/*
 * Runs a function on a POSIX thread of its own with a 256 KiB stack, created inside a
 * SignalsBlocked scope; the destructor joins it, so destroying the object waits until the function
 * returns.
 */
#include "support/Thread.hpp"

#include <system_error>
#include <utility>

namespace support {

HelperThread::HelperThread(std::function<void()> body) : body_(std::move(body)) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr)) throw std::system_error(err, std::generic_category());
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  int err;
  {
    const SignalsBlocked blocked;
    err = ::pthread_create(&thread_, &attr, &HelperThread::run, this);
  }
  ::pthread_attr_destroy(&attr);
  // The attribute is released before the failure is raised; throwing from the constructor also
  // keeps the destructor from joining a thread that was never created.
  if (err) throw std::system_error(err, std::generic_category(), "pthread_create");
}

HelperThread::~HelperThread() {
  ::pthread_join(thread_, nullptr);
}

void* HelperThread::run(void* self) {
  static_cast<HelperThread*>(self)->body_();
  return nullptr;
}

}  // namespace support
