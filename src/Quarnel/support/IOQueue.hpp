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
#include <system_error>
#include <utility>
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

// A bounded ring of jobs served by one helper thread. `Job::run()` is called
// on the thread and returns false when the job failed: the jobs queued after
// it are then passed over, never run, so that nothing is done after a failure.
template <class Job>
class IOQueue {
 public:
  // Starts the thread; raises std::system_error when none can be had.
  explicit IOQueue(std::size_t depth) : slots_(depth) {
    pthread_attr_t attr;
    if (int err = ::pthread_attr_init(&attr)) throw std::system_error(err, std::generic_category());
    // std::thread cannot set the stack size, and its default takes address space.
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    int err;
    {
      const SignalsBlocked blocked;
      err = ::pthread_create(&thread_, &attr, &IOQueue::main, this);
    }
    ::pthread_attr_destroy(&attr);
    if (err) throw std::system_error(err, std::generic_category(), "pthread_create");
  }
  // Ends the thread: the job running is finished, those not started are not.
  ~IOQueue() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    ::pthread_join(thread_, nullptr);
  }
  IOQueue(const IOQueue&) = delete;
  IOQueue& operator=(const IOQueue&) = delete;

  // Only the caller changes count_ and head_, so it reads them unlocked.
  std::size_t size() const { return count_; }
  bool full() const { return count_ == slots_.size(); }
  // Queues a job behind the others; the queue must not be full.
  void push(Job job) {
    slots_[(head_ + count_) % slots_.size()] = std::move(job);
    bool wake;
    {
      const std::lock_guard lock(mutex_);
      ++count_;
      wake = idle_;
    }
    // A thread at work finds the job when it is done with the one it has.
    if (wake) work_.notify_one();
  }
  // The oldest job, without waiting: only what the caller gave it may be read
  // before it is done.
  const Job& peek() const { return slots_[head_]; }
  bool oldestDone() {
    const std::lock_guard lock(mutex_);
    return doneCount_ > 0;
  }
  // The oldest job once it is done; it stays in the queue until pop().
  Job& oldest() {
    std::unique_lock lock(mutex_);
    while (doneCount_ == 0) done_.wait(lock);
    return slots_[head_];
  }
  void pop() {
    const std::lock_guard lock(mutex_);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    --doneCount_;
  }
  // Drops every job not yet started; the one running, if any, is still taken
  // back with oldest() and pop().
  void cancel() {
    const std::lock_guard lock(mutex_);
    count_ = doneCount_ + (running_ ? 1 : 0);
  }

 private:
  static void* main(void* self) {
    static_cast<IOQueue*>(self)->serve();
    return nullptr;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!stop_ && doneCount_ == count_) {
        idle_ = true;
        work_.wait(lock);
        idle_ = false;
      }
      if (stop_) return;
      Job& job = slots_[(head_ + doneCount_) % slots_.size()];
      const bool pass = failed_;
      running_ = true;
      lock.unlock();
      const bool ok = pass || job.run();
      lock.lock();
      running_ = false;
      failed_ = failed_ || !ok;
      ++doneCount_;
      // Under the lock, this wakes the caller only when it waits for this job.
      done_.notify_one();
    }
  }

  std::vector<Job> slots_;
  std::mutex mutex_;
  std::condition_variable work_;  // a job queued, or the end
  std::condition_variable done_;  // a job done
  // From head_ on: doneCount_ jobs done, then the rest of the count_ queued,
  // the first of which is running when running_.
  std::size_t head_ = 0, count_ = 0, doneCount_ = 0;
  bool running_ = false, failed_ = false, stop_ = false;
  // The thread sleeps. Only then does push() notify: its notify comes after
  // unlocking, and could otherwise wake a thread that ran the job meanwhile.
  bool idle_ = false;
  pthread_t thread_;
};

}  // namespace Quarnel::support
