// Threads of the library's own, and signals kept off them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <functional>

namespace Quarnel::support {

// Blocks every signal on the calling thread for the scope's life. A thread
// started meanwhile keeps the mask.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// A helper thread for a loop of system calls (reading a file ahead, writing
// one behind). It takes no signal, so that a program's handlers run on the
// program's own threads. Its stack is small, and its body allocates nothing
// but a failure's report (whoever starts it hands it its buffers): a thread
// that allocates gets an allocator arena of its own, which takes tens of MiB of
// address space from a process run under a limit.
//
// A thread whose body has returned waits, parked, for the next body, so that a
// program salvaging many files starts a few threads once rather than one per
// file (each start maps a stack, each end flushes every processor's TLB).
class HelperThread {
 public:
  // Runs `body` on a parked thread, or on a new one; raises std::system_error
  // when none can be had.
  explicit HelperThread(std::function<void()> body);
  // Waits for the body to return.
  ~HelperThread();
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  struct Worker;

 private:
  std::function<void()> body_;
  Worker* worker_;
};

}  // namespace Quarnel::support
