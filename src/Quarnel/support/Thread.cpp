#include "Quarnel/support/Thread.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace Quarnel::support {

struct HelperThread::Worker {
  pthread_t thread;
  std::mutex mutex;
  std::condition_variable changed;
  const std::function<void()>* body = nullptr;  // the body running; null once it returns
  bool quit = false;                            // end instead of waiting for a body
  Worker* next = nullptr;                       // in the list of parked threads
};

namespace {

using Worker = HelperThread::Worker;

// More parked threads than a salvage uses at once (one reading, one writing)
// would only hold stacks.
constexpr int kKeptParked = 2;

// The parked threads. Never destroyed: they wait here until the process ends.
struct Parked {
  std::mutex mutex;
  Worker* first = nullptr;
  int kept = 0;
  Worker* forgotten = nullptr;  // parked in a parent process, absent from this one
};

Parked& parked() {
  static Parked* const p = [] {
    auto* made = new Parked;
    // A child of fork has none of the parent's threads: it forgets them, and
    // the lock is held across the fork so that the list is whole when it does.
    ::pthread_atfork([] { parked().mutex.lock(); }, [] { parked().mutex.unlock(); },
                     [] {
                       Parked& q = parked();
                       while (Worker* w = q.first) {
                         q.first = w->next;
                         w->next = q.forgotten;
                         q.forgotten = w;
                       }
                       q.kept = 0;
                       q.mutex.unlock();
                     });
    return made;
  }();
  return *p;
}

void* run(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  std::unique_lock lock(w->mutex);
  for (;;) {
    w->changed.wait(lock, [w] { return w->body || w->quit; });
    if (!w->body) return nullptr;
    const std::function<void()>* body = w->body;
    lock.unlock();
    (*body)();
    lock.lock();
    w->body = nullptr;
    w->changed.notify_all();
  }
}

}  // namespace

HelperThread::HelperThread(std::function<void()> body) : body_(std::move(body)), worker_(nullptr) {
  Parked& p = parked();
  {
    const std::lock_guard lock(p.mutex);
    if (p.first) {
      worker_ = p.first;
      p.first = worker_->next;
      --p.kept;
    }
  }
  if (worker_) {
    const std::lock_guard lock(worker_->mutex);
    worker_->body = &body_;
    worker_->changed.notify_all();
    return;
  }
  auto* w = new Worker;
  w->body = &body_;
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr)) {
    delete w;
    throw std::system_error(err, std::generic_category());
  }
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  int err;
  {
    const SignalsBlocked blocked;
    err = ::pthread_create(&w->thread, &attr, &run, w);
  }
  ::pthread_attr_destroy(&attr);
  if (err) {
    delete w;
    throw std::system_error(err, std::generic_category(), "pthread_create");
  }
  worker_ = w;
}

// The owner parks the thread, not the thread itself: until then no one else
// can take it, so the owner's wait sees its own body return.
HelperThread::~HelperThread() {
  {
    std::unique_lock lock(worker_->mutex);
    worker_->changed.wait(lock, [this] { return worker_->body == nullptr; });
  }
  Parked& p = parked();
  {
    const std::lock_guard lock(p.mutex);
    if (p.kept < kKeptParked) {
      worker_->next = p.first;
      p.first = worker_;
      ++p.kept;
      return;
    }
  }
  {
    const std::lock_guard lock(worker_->mutex);
    worker_->quit = true;
    worker_->changed.notify_all();
  }
  ::pthread_join(worker_->thread, nullptr);
  delete worker_;
}

}  // namespace Quarnel::support
