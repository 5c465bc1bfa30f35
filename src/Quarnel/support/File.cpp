#include "Quarnel/support/File.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/FileLock.hpp"
#include "Quarnel/support/Recycler.hpp"
#include "Quarnel/support/Thread.hpp"

namespace Quarnel::support {

InputDescriptor::~InputDescriptor() {
  ::close(fd);
}

namespace {

std::int64_t pageSize() {
  static const std::int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

// Window buffers not in use, kept for the next window: a buffer taken anew
// from the system costs a page fault per page at its first touch. Never
// destroyed, so that a window released during exit still finds it.
struct Pool {
  std::mutex mutex;
  std::vector<std::uint8_t*> free;
  static constexpr std::size_t kKept = 40;
};
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

// A buffer of kWindowSize bytes, for a window or a shorter span read in.
std::uint8_t* takeBuffer() {
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  if (p.free.empty()) return new std::uint8_t[kWindowSize];
  std::uint8_t* b = p.free.back();
  p.free.pop_back();
  return b;
}

// A window's worth of a file read into a buffer: `got` bytes, fewer only at
// the end of the file, or the errno of the read that failed.
struct WindowRead {
  std::uint8_t* buffer = nullptr;
  std::size_t got = 0;
  int err = 0;
};

WindowRead readInto(int fd, std::uint8_t* buffer, std::int64_t offset, std::size_t want) {
  WindowRead r{buffer};
  while (r.got < want) {
    const ssize_t k =
        ::pread(fd, r.buffer + r.got, want - r.got, offset + static_cast<std::int64_t>(r.got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      r.err = errno;
      break;
    }
    if (k == 0) break;
    r.got += static_cast<std::size_t>(k);
  }
  return r;
}

void release(std::uint8_t* buffer);

// Reads the windows that follow the one handed out on a thread of its own,
// up to kDepth ahead, while the caller works through the one it has: going
// through a large file in order, the caller rarely waits for a read, and never
// copies the bytes itself. The thread sleeps once the windows are read, and is
// woken when half of them are taken. The caller gives it its buffers.
class ReadAhead {
 public:
  static constexpr std::size_t kDepth = 16;

  explicit ReadAhead(int fd) : fd_(fd) {
    for (Slot& slot : slots_) slot.buffer = takeBuffer();
    try {
      thread_.emplace([this] { run(); });
    } catch (...) {
      for (Slot& slot : slots_) release(slot.buffer);
      throw;
    }
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_one();
    thread_.reset();
    for (Slot& slot : slots_) release(slot.buffer);
  }

  // Reads ahead from `offset` on (no further when -1), dropping what was read
  // ahead and not taken.
  void restart(std::int64_t offset) {
    {
      const std::lock_guard lock(mutex_);
      count_ = 0;
      ++generation_;
      expected_ = next_ = offset;
    }
    room_.notify_one();
  }

  enum class State { Ready, Reading, Elsewhere };
  // Whether the window that `offset` lies in is read already, being read, or
  // not read ahead at all (the caller has left the order of the windows).
  State state(std::int64_t offset) {
    const std::lock_guard lock(mutex_);
    if (expected_ < 0 || offset < expected_ || offset >= expected_ + kWindowSize)
      return State::Elsewhere;
    return count_ > 0 ? State::Ready : State::Reading;
  }

  // The window read ahead that `offset` lies in (it must be, see state()),
  // with the offset it starts at, once read. Its buffer is the caller's.
  std::pair<std::int64_t, WindowRead> take() {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      waiting_ = true;
      ready_.wait(lock, [this] { return count_ > 0; });
      waiting_ = false;
    }
    Slot& slot = slots_[first_];
    const std::pair<std::int64_t, WindowRead> taken{slot.offset, {slot.buffer, slot.got, slot.err}};
    slot.buffer = takeBuffer();
    first_ = (first_ + 1) % kDepth;
    --count_;
    // A short window is the end of the file (or a failed read): nothing follows.
    expected_ = slot.got == static_cast<std::size_t>(kWindowSize) ? slot.offset + kWindowSize : -1;
    const bool wake = count_ == kDepth / 2 && next_ >= 0;
    lock.unlock();
    if (wake) room_.notify_one();
    return taken;
  }

 private:
  struct Slot {
    std::uint8_t* buffer = nullptr;
    std::int64_t offset = 0;
    std::size_t got = 0;
    int err = 0;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      room_.wait(lock, [this] { return stop_ || (next_ >= 0 && count_ < kDepth); });
      if (stop_) return;
      // Once woken, fill every free slot before sleeping again. Only this
      // thread fills slots, and a slot is taken only once filled, so the one
      // being read is left alone until then; a restart meanwhile drops it.
      while (!stop_ && next_ >= 0 && count_ < kDepth) {
        Slot& slot = slots_[(first_ + count_) % kDepth];
        std::uint8_t* buffer = slot.buffer;
        const std::int64_t offset = next_;
        const unsigned generation = generation_;
        lock.unlock();
        const WindowRead r = readInto(fd_, buffer, offset, kWindowSize);
        lock.lock();
        if (generation != generation_) continue;
        slot.offset = offset;
        slot.got = r.got;
        slot.err = r.err;
        ++count_;
        next_ = r.got == static_cast<std::size_t>(kWindowSize) ? offset + kWindowSize : -1;
        if (waiting_) ready_.notify_one();
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;  // a window was read
  std::condition_variable room_;   // a slot is free, or the order changed
  Slot slots_[kDepth];
  std::size_t first_ = 0, count_ = 0;  // the windows read and not taken
  std::int64_t expected_ = -1;         // the offset of the next window to take; -1: none
  std::int64_t next_ = -1;             // the offset of the next window to read; -1: none
  unsigned generation_ = 0;            // changes at each restart
  bool waiting_ = false;               // the caller waits for a window
  bool stop_ = false;
  std::optional<HelperThread> thread_;  // last: it stops before the rest goes
};

class FileSource final : public ChunkSource {
 public:
  FileSource(std::string path, int fd, bool regular, std::uint64_t dev, std::uint64_t ino)
      : path_(std::move(path)),
        file_(std::make_shared<const InputDescriptor>(fd)),
        regular_(regular),
        dev_(dev),
        ino_(ino) {}

  // A regular file is read a window at a time into a buffer that goes back to
  // a pool when the last string cut from it goes, so that steady reading
  // touches no new memory; a stream is read into chunks. The table entry goes
  // when a read meets the end of the file; an input dropped before its end
  // stays locked against writing.
  ByteString read(std::int64_t offset) override {
    if (!file_) return {};
    if (regular_) {
      ByteString window = nextWindow(offset, false);
      if (window.empty()) return atEnd();
      return window;
    }
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunkSize]);
    ssize_t n;
    do {
      n = ::read(file_->fd, buffer.get(), kChunkSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw ioFailure(path_, "read", errno);
    if (n == 0) return atEnd();
    const std::uint8_t* data = buffer.get();
    return ByteString(std::move(buffer), data, static_cast<std::size_t>(n));
  }

  ByteString readToScan(std::int64_t offset) override {
    if (!regular_ || !file_) return read(offset);
    ByteString window = nextWindow(offset, true);
    if (window.empty()) return atEnd();
    return window;
  }

  bool rereadable() const override { return regular_; }

  // A span no longer than a window is left to the reader, which has its
  // bytes in the window it is in and the next: taking them from there costs a
  // copy of a few KiB, where reading them again costs a system call.
  ByteString readExactly(std::int64_t offset, std::int64_t n) override {
    if (!regular_ || !file_ || n <= kWindowSize) return {};
    return map(offset, n);
  }

  std::optional<std::int64_t> size() override {
    struct stat st;
    if (!regular_ || !file_ || ::fstat(file_->fd, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
  }

 private:
  ByteString atEnd() {
    if (!ended_) unlockFile(dev_, ino_);
    ended_ = true;
    // A stream is never asked again; a regular file may be, by later readers.
    if (!regular_) file_.reset();
    return {};
  }

  // The window from `offset`: a window read ahead when `offset` lies in it,
  // else one read now. A window asked for past the start of the one before,
  // but less than a window past its end, starts reading ahead after it; one
  // asked for by a scan stops it: a scan outruns the reads ahead, and the
  // windows it reads for itself stay in its own cache.
  ByteString nextWindow(std::int64_t offset, bool scanning) {
    using State = ReadAhead::State;
    const State ahead = readAhead_ ? readAhead_->state(offset) : State::Elsewhere;
    if (ahead == State::Ready || (ahead == State::Reading && !scanning)) {
      const auto [start, read] = readAhead_->take();
      lastStart_ = start;
      lastEnd_ = start + static_cast<std::int64_t>(read.got);
      return wrap(start, read).drop(static_cast<std::size_t>(offset - start));
    }
    if (ahead == State::Reading) readAhead_->restart(-1);
    const bool inOrder = offset > lastStart_ && offset < lastEnd_ + kWindowSize;
    ByteString window = readWindow(offset);
    lastStart_ = offset;
    lastEnd_ = offset + static_cast<std::int64_t>(window.size());
    if (inOrder && !scanning && window.size() == static_cast<std::size_t>(kWindowSize) &&
        !readAheadFailed_) {
      try {
        if (!readAhead_) readAhead_ = std::make_unique<ReadAhead>(file_->fd);
        readAhead_->restart(lastEnd_);
      } catch (const std::system_error&) {
        readAheadFailed_ = true;  // no thread to be had: every window is read when asked for
      }
    }
    return window;
  }

  // The window from `offset`, read into a pool buffer; shorter only at the
  // end of the file.
  ByteString readWindow(std::int64_t offset) {
    return wrap(offset, readInto(file_->fd, takeBuffer(), offset, kWindowSize));
  }

  // The string of a window read at `offset` into a pool buffer; raises the
  // read's failure.
  ByteString wrap(std::int64_t offset, const WindowRead& r) {
    if (r.err != 0) {
      release(r.buffer);
      throw ioFailure(path_, "read", r.err);
    }
    std::shared_ptr<const std::uint8_t[]> owner(r.buffer, InputWindow{r.got, offset, file_},
                                                Recycler<std::uint8_t>());
    return ByteString(std::move(owner), r.buffer, r.got);
  }

  // Exactly the n bytes from `offset`, mapped read-only: a span longer than a
  // window is never held in memory. Pages are mapped as they are touched, and
  // the writer copies such bytes file to file, so they are never brought in.
  ByteString map(std::int64_t offset, std::int64_t n) {
    const std::int64_t start = offset - offset % pageSize();
    const auto length = static_cast<std::size_t>(offset + n - start);
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file_->fd, start);
    if (p == MAP_FAILED) return {};
    const auto* base = static_cast<const std::uint8_t*>(p);
    std::shared_ptr<const std::uint8_t[]> owner(base, InputWindow{length, start, file_, true});
    return ByteString(std::move(owner), base + (offset - start), static_cast<std::size_t>(n));
  }

  std::string path_;
  std::shared_ptr<const InputDescriptor> file_;  // null once a stream has ended
  bool regular_;
  bool ended_ = false;
  std::uint64_t dev_, ino_;
  // The last window handed out; none at first, so that a first read never reads ahead.
  std::int64_t lastStart_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t lastEnd_ = lastStart_;
  bool readAheadFailed_ = false;
  // Declared last: destroyed first, its thread stopped while the descriptor is open.
  std::unique_ptr<ReadAhead> readAhead_;
};

void release(std::uint8_t* buffer) {
  Pool& p = pool();
  {
    const std::lock_guard lock(p.mutex);
    if (p.free.size() < Pool::kKept) {
      p.free.push_back(buffer);
      return;
    }
  }
  delete[] buffer;
}

}  // namespace

void InputWindow::operator()(const std::uint8_t* base) const {
  auto* p = const_cast<std::uint8_t*>(base);
  if (mapped) {
    ::munmap(p, length);
  } else {
    release(p);
  }
}

std::optional<FileOrigin> fileOrigin(const ByteString& s) {
  const InputWindow* window = s.deleter<InputWindow>();
  if (!window) return std::nullopt;
  return originIn(window, static_cast<const std::uint8_t*>(s.storage()), s);
}

const char* errorClass(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
      return "does not exist";
    case EACCES:
    case EPERM:
    case EROFS:
      return "permission denied";
    case EISDIR:
    case ENOTDIR:
      return "inappropriate type";
    case EBUSY:
    case ETXTBSY:
      return "resource busy";
    case EEXIST:
      return "already exists";
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case ENOMEM:
      return "resource exhausted";
    case ELOOP:
    case ENAMETOOLONG:
    case EINVAL:
      return "invalid argument";
    case EIO:
      return "hardware fault";
    default:
      return "failed";
  }
}

Failure ioFailure(const std::string& path, const char* operation, int err) {
  return Failure(path + ": " + operation + ": " + errorClass(err) + " (" + std::strerror(err) +
                 ")");
}

std::shared_ptr<ChunkSource> openInput(const std::string& path, const char* operation) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw ioFailure(path, operation, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw ioFailure(path, operation, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw ioFailure(path, operation, EISDIR);
  }
  const std::optional<FileId> id = fileIdOf(fd);
  if (!id) {
    int err = errno;
    ::close(fd);
    throw ioFailure(path, operation, err);
  }
  if (!lockFile(*id, false)) {
    ::close(fd);
    throw lockedFailure(path, operation);
  }
  return std::make_shared<FileSource>(path, fd, S_ISREG(st.st_mode), st.st_dev, st.st_ino);
}

}  // namespace Quarnel::support
