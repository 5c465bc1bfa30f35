/*
 * Runs queued jobs in order on one helper thread while the caller goes on. The caller fills a ring
 * slot and calls push(); the thread calls run_ with queue_ and that slot's index. The caller then
 * calls waitOldest() or oldestDone(), then pop() to free the head. Once a job fails, later jobs
 * are passed over unrun.
 */
#include "Quarnel/support/IOQueue.hpp"

#include <system_error>

namespace Quarnel::support::detail {

QueueCore::QueueCore(std::size_t depth, Run run, void* queue)
    : depth_(depth), run_(run), queue_(queue) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr)) throw std::system_error(err, std::generic_category());
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  int err;
  {
    // The new thread keeps this mask, so signals are handled on the program's own threads.
    const SignalsBlocked blocked;
    err = ::pthread_create(&thread_, &attr, &QueueCore::main, this);
  }
  ::pthread_attr_destroy(&attr);
  if (err) throw std::system_error(err, std::generic_category(), "pthread_create");
}

void QueueCore::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  ::pthread_join(thread_, nullptr);
}

void* QueueCore::main(void* self) {
  static_cast<QueueCore*>(self)->loop();
  return nullptr;
}

void QueueCore::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stop_ && doneCount_ == count_) {
      idle_ = true;
      work_.wait(lock);
      idle_ = false;
    }
    if (stop_) return;
    // The first job not yet done sits doneCount_ slots past head_: with depth 4, head_ 3 and one
    // done, slot 0.
    const std::size_t slot = (head_ + doneCount_) % depth_;
    const bool pass = failed_;
    running_ = true;
    lock.unlock();
    const bool ok = pass || run_(queue_, slot);
    lock.lock();
    running_ = false;
    failed_ = failed_ || !ok;
    ++doneCount_;
    // Only a caller blocked in waitOldest() needs waking.
    if (waiting_) done_.notify_one();
  }
}

void QueueCore::push() {
  bool wake;
  {
    const std::lock_guard lock(mutex_);
    ++count_;
    wake = idle_;
  }
  // A thread at work finds the job when it is done with the one it has.
  if (wake) work_.notify_one();
}

void QueueCore::waitOldest() {
  std::unique_lock lock(mutex_);
  while (doneCount_ == 0) {
    waiting_ = true;
    done_.wait(lock);
    waiting_ = false;
  }
}

bool QueueCore::oldestDone() {
  const std::lock_guard lock(mutex_);
  return doneCount_ > 0;
}

void QueueCore::pop() {
  const std::lock_guard lock(mutex_);
  head_ = (head_ + 1) % depth_;
  --count_;
  --doneCount_;
}

void QueueCore::dropNotStarted() {
  const std::lock_guard lock(mutex_);
  // A running job stays counted, so the caller still waits for it and pops it.
  count_ = doneCount_ + (running_ ? 1 : 0);
}

}  // namespace Quarnel::support::detail
