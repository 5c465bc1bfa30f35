// Background I/O: reading a file ahead and writing one behind. One helper
// thread of the queue's own runs the jobs in the order they were queued, while
// the caller goes on; the caller takes them back oldest first, once run.
//
// The helper thread takes no signal, so that a program's handlers run on its
// own threads; its stack is small, and jobs allocate nothing (the caller hands
// them their buffers): a thread that allocates gets an allocator arena of its
// own, which takes tens of MiB of address space from a process run under a limit.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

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

namespace detail {
// The thread and the ring's bookkeeping, whatever the jobs are.
class QueueCore {
 public:
  using Run = bool (*)(void* queue, std::size_t slot);
  // Starts the thread; raises std::system_error when none can be had.
  QueueCore(std::size_t depth, Run run, void* queue);
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;
  // Ends the thread: the job running is finished, those not started are not.
  void stop();

  std::size_t size() const { return count_; }
  std::size_t oldest() const { return head_; }
  std::size_t next() const { return (head_ + count_) % depth_; }
  void push();          // the slot next() is filled: queues it
  void waitOldest();    // until the oldest job has run (or was passed over)
  bool oldestDone();    // without waiting
  void pop();           // the oldest job, done, leaves the queue
  void dropNotStarted();  // jobs not yet started will never run

 private:
  static void* main(void* self);
  void loop();

  const std::size_t depth_;
  const Run run_;
  void* const queue_;
  std::mutex mutex_;
  std::condition_variable work_;  // a job queued, or the end
  std::condition_variable done_;  // a job done
  // From head_ on: done_ jobs done, then the rest of the count_ queued, the
  // first of which is running when running_.
  std::size_t head_ = 0, count_ = 0, doneCount_ = 0;
  bool running_ = false, failed_ = false, stop_ = false;
  bool idle_ = false, waiting_ = false;  // who sleeps: the thread, the caller
  pthread_t thread_;
};
}  // namespace detail

// A bounded ring of jobs served by one helper thread. `Job::run()` is called
// on the thread and returns false when the job failed: the jobs queued after
// it are then passed over, never run, so that nothing is done after a failure.
template <class Job>
class IOQueue {
 public:
  explicit IOQueue(std::size_t depth) : slots_(depth), core_(depth, &runSlot, this) {}
  ~IOQueue() { core_.stop(); }
  IOQueue(const IOQueue&) = delete;
  IOQueue& operator=(const IOQueue&) = delete;

  std::size_t size() const { return core_.size(); }
  bool full() const { return core_.size() == slots_.size(); }
  // Queues a job behind the others; the queue must not be full.
  void push(Job job) {
    slots_[core_.next()] = std::move(job);
    core_.push();
  }
  // The oldest job, without waiting: only what the caller gave it may be read
  // before it is done.
  const Job& peek() const { return slots_[core_.oldest()]; }
  bool oldestDone() { return core_.oldestDone(); }
  // The oldest job once it is done; it stays in the queue until pop().
  Job& oldest() {
    core_.waitOldest();
    return slots_[core_.oldest()];
  }
  void pop() { core_.pop(); }
  // Drops every job not yet started; the one running, if any, is still taken
  // back with oldest() and pop().
  void cancel() { core_.dropNotStarted(); }

 private:
  static bool runSlot(void* queue, std::size_t slot) {
    return static_cast<IOQueue*>(queue)->slots_[slot].run();
  }
  std::vector<Job> slots_;
  detail::QueueCore core_;
};

}  // namespace Quarnel::support
