#include "Quarnel/support/File.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "Quarnel/support/FileLock.hpp"
#include "Quarnel/support/IOQueue.hpp"

namespace Quarnel::support {

namespace {

std::mutex sizesMutex;
IOSizes sizesNow;

// Window buffers not in use, kept for the next window (on any thread): a
// buffer taken anew from the system costs a page fault per page at its first
// touch, and the allocator gives freed windows back to the system and takes
// them anew. Salvaging 1,000 small files took 5 times as long without. Never
// destroyed, so that a window released during exit still finds it.
struct BufferPool {
  static constexpr std::size_t kKept = 40;  // a reader's and a writer's share, with room
  std::mutex mutex;
  std::size_t size = 0;  // of the buffers kept (the window size last asked for)
  std::vector<std::uint8_t*> free;
};
BufferPool& pool() {
  static BufferPool* const p = new BufferPool;
  return *p;
}

struct ToPool {
  std::size_t size;
  void operator()(std::uint8_t* buffer) const {
    BufferPool& p = pool();
    {
      const std::lock_guard lock(p.mutex);
      if (size == p.size && p.free.size() < BufferPool::kKept) return p.free.push_back(buffer);
    }
    delete[] buffer;
  }
};
using Buffer = std::unique_ptr<std::uint8_t[], ToPool>;

Buffer takeBuffer(std::size_t size) {
  BufferPool& p = pool();
  {
    const std::lock_guard lock(p.mutex);
    if (size != p.size) {
      for (std::uint8_t* b : p.free) delete[] b;
      p.free.clear();
      p.size = size;
    }
    if (!p.free.empty()) {
      std::uint8_t* b = p.free.back();
      p.free.pop_back();
      return Buffer(b, ToPool{size});
    }
  }
  return Buffer(new std::uint8_t[size], ToPool{size});
}

// An open input, shared by its source and every string read from it: closed
// when the last of them goes.
struct InputFd {
  InputFd(int f, std::string p) : fd(f), path(std::move(p)) {}
  InputFd(const InputFd&) = delete;
  InputFd& operator=(const InputFd&) = delete;
  ~InputFd() { ::close(fd); }
  int fd;
  std::string path;
};

// Bytes of an input: a window read into a buffer of its own, or a span mapped
// the first time its bytes are asked for (most never are: writers copy such
// spans file to file). A file cut short while a span of it is mapped raises
// SIGBUS where its bytes are read, as for any mapped file.
class InputBytes final : public FileBytes {
 public:
  InputBytes(std::shared_ptr<const InputFd> file, std::int64_t offset, std::size_t length,
             Buffer buffer)
      : file_(std::move(file)), offset_(offset), length_(length), buffer_(std::move(buffer)) {}
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes() override {
    if (const std::uint8_t* m = mapping_.load()) ::munmap(const_cast<std::uint8_t*>(m - lead()), mapped());
  }

  int descriptor() const override { return file_->fd; }
  const std::string& path() const override { return file_->path; }
  std::int64_t offset() const override { return offset_; }
  const std::uint8_t* memory() const override {
    if (buffer_) return buffer_.get();
    if (const std::uint8_t* m = mapping_.load(std::memory_order_acquire)) return m;
    void* p = ::mmap(nullptr, mapped(), PROT_READ, MAP_SHARED, file_->fd, offset_ - lead());
    if (p == MAP_FAILED) {
      const int err = errno;
      throw ioFailure(file_->path, "read", err);
    }
    const std::uint8_t* m = static_cast<const std::uint8_t*>(p) + lead();
    const std::uint8_t* none = nullptr;
    // Two threads may map it at once: one mapping stays.
    if (!mapping_.compare_exchange_strong(none, m, std::memory_order_acq_rel)) {
      ::munmap(p, mapped());
      return none;
    }
    return m;
  }
  const std::uint8_t* buffer() const { return buffer_.get(); }

 private:
  // A mapping starts on a page.
  std::int64_t lead() const { return offset_ % ::sysconf(_SC_PAGESIZE); }
  std::size_t mapped() const { return length_ + static_cast<std::size_t>(lead()); }

  std::shared_ptr<const InputFd> file_;
  std::int64_t offset_;
  std::size_t length_;
  Buffer buffer_;  // a window's
  mutable std::atomic<const std::uint8_t*> mapping_{nullptr};  // a span's, once mapped
};

// Reads up to `want` bytes at `offset`: fewer only at the end of the file.
struct Read {
  std::size_t got = 0;
  int err = 0;
};
Read readAt(int fd, std::uint8_t* buffer, std::int64_t offset, std::size_t want) {
  Read r;
  while (r.got < want) {
    const ssize_t k = ::pread(fd, buffer + r.got, want - r.got, offset + static_cast<std::int64_t>(r.got));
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

// One window read ahead, on the input's thread, into the buffer the reader gave it.
struct WindowRead {
  int fd = -1;
  std::int64_t offset = 0;
  std::size_t want = 0;
  Buffer buffer;
  Read read;
  bool run() noexcept {
    read = readAt(fd, buffer.get(), offset, want);
    return true;  // a failed read is the reader's to raise, when it gets there
  }
};

// An input read in windows at any offset. A regular file is read from the file;
// a stream (a pipe, a device) is copied into a temporary file as it is read,
// which readers then take their windows and spans from as from a regular file.
class FileSource final : public ChunkSource {
 public:
  FileSource(std::shared_ptr<const InputFd> file, FileId id, std::int64_t size, int stream,
             IOSizes sizes)
      : file_(std::move(file)), id_(id), stream_(stream), sizes_(sizes), size_(size) {}
  ~FileSource() override {
    readAhead_.reset();  // its thread stops before the descriptors close
    if (stream_ >= 0) ::close(stream_);
  }

  ByteString read(std::int64_t offset) override { return window(offset, false); }
  ByteString readToScan(std::int64_t offset) override { return window(offset, true); }

  // A span no longer than a window is left to the reader, which has its
  // bytes in the window it is in and the next: taking them from there costs a
  // copy of a few KiB, where reading them again costs a system call.
  ByteString readExactly(std::int64_t offset, std::int64_t n) override {
    if (n <= sizes_.window) return {};
    auto span = std::make_shared<InputBytes>(file_, offset, static_cast<std::size_t>(n), Buffer());
    const InputBytes* bytes = span.get();
    return ByteString(std::shared_ptr<const std::uint8_t[]>(std::move(span), nullptr), bytes,
                      static_cast<std::size_t>(n));
  }

  std::optional<std::int64_t> sizeUpTo(std::int64_t end) override {
    if (stream_ >= 0) {
      while (kept_ < end && !streamEnded_) keepMore();
      return kept_;
    }
    // A size seen before answers without a system call: a file cut since then
    // is found by the read that comes back short.
    if (end <= size_) return size_;
    struct stat st;
    if (::fstat(file_->fd, &st) != 0) return std::nullopt;
    noteSize(st.st_size);
    return size_;
  }

  [[noreturn]] void cutShort(std::int64_t) override { throw cutShortFailure(file_->path); }

 private:
  // A file smaller than it was seen to be was cut short by another program
  // while it was read: that is its failure, not the reader's.
  void noteSize(std::int64_t size) {
    if (size < size_) cutShort(0);
    size_ = size;
  }

  // The window from `offset`. A regular file's comes from the windows read
  // ahead when it is the next of them, else it is read now; a window asked for
  // past the start of the one before, but less than a window past its end,
  // starts reading ahead after it. A scan reads its own windows: it outruns
  // the reads ahead, and the windows it reads itself are in its own cache.
  ByteString window(std::int64_t offset, bool scan) {
    if (stream_ >= 0) return streamWindow(offset);
    if (readAhead_ && readAhead_->size() > 0) {
      const WindowRead& next = readAhead_->peek();
      if (offset >= next.offset && offset < next.offset + sizes_.window &&
          (!scan || readAhead_->oldestDone())) {
        WindowRead& done = readAhead_->oldest();
        const std::int64_t start = done.offset;
        ByteString w = wrap(start, done.read, std::move(done.buffer));
        readAhead_->pop();
        noteWindow(start, w.size());
        if (w.size() < static_cast<std::size_t>(sizes_.window)) {
          stopReadingAhead();  // the end of the file: nothing follows
        } else if (readAhead_->size() <= sizes_.readAhead / 2) {
          readMoreAhead();
        }
        return atEnd(w.drop(static_cast<std::size_t>(offset - start)));
      }
      stopReadingAhead();
    }
    // A thread pays for itself only on a long input: reading ahead starts
    // once twice as many windows as it reads ahead were read in order.
    inOrder_ = offset > lastStart_ && offset < lastEnd_ + sizes_.window ? inOrder_ + 1 : 0;
    ByteString w = readNow(offset);
    noteWindow(offset, w.size());
    if (inOrder_ >= 2 * sizes_.readAhead && !scan &&
        w.size() == static_cast<std::size_t>(sizes_.window))
      startReadingAhead();
    return atEnd(w);
  }

  void noteWindow(std::int64_t start, std::size_t size) {
    lastStart_ = start;
    lastEnd_ = start + static_cast<std::int64_t>(size);
  }

  void startReadingAhead() {
    if (sizes_.readAhead == 0 || noThread_) return;
    if (!readAhead_) {
      try {
        readAhead_ = std::make_unique<IOQueue<WindowRead>>(sizes_.readAhead);
      } catch (const std::system_error&) {
        noThread_ = true;  // no thread to be had: every window is read when asked for
        return;
      }
    }
    nextAhead_ = lastEnd_;
    readMoreAhead();
  }

  // Fills the ring; the thread is woken once for all of them.
  void readMoreAhead() {
    while (!readAhead_->full()) {
      const auto want = static_cast<std::size_t>(sizes_.window);
      readAhead_->push(WindowRead{file_->fd, nextAhead_, want, newBuffer(), {}});
      nextAhead_ += sizes_.window;
    }
  }

  void stopReadingAhead() {
    readAhead_->cancel();
    while (readAhead_->size() > 0) {
      readAhead_->oldest();
      readAhead_->pop();
    }
  }

  Buffer newBuffer() const { return takeBuffer(static_cast<std::size_t>(sizes_.window)); }

  ByteString readNow(std::int64_t offset) {
    Buffer buffer = newBuffer();
    const Read r = readAt(file_->fd, buffer.get(), offset, static_cast<std::size_t>(sizes_.window));
    return wrap(offset, r, std::move(buffer));
  }

  // The string of a window read at `offset`; raises the read's failure.
  ByteString wrap(std::int64_t offset, const Read& r, Buffer buffer) {
    if (r.err != 0) throw ioFailure(file_->path, "read", r.err);
    if (stream_ < 0 && r.got < static_cast<std::size_t>(sizes_.window) &&
        offset + static_cast<std::int64_t>(r.got) < size_)
      cutShort(0);
    if (r.got == 0) return {};
    auto bytes = std::make_shared<InputBytes>(file_, offset, r.got, std::move(buffer));
    const InputBytes* b = bytes.get();
    return ByteString(std::shared_ptr<const std::uint8_t[]>(std::move(bytes), b->buffer()), b, r.got);
  }

  // The table entry goes when a read meets the end of the file.
  ByteString atEnd(ByteString w) {
    if (w.empty() && !ended_) {
      unlockFile(id_.dev, id_.ino);
      ended_ = true;
    }
    return w;
  }

  // A stream's window from `offset`: what comes next from the stream when the
  // reader is at the end of what was kept, else the kept bytes.
  ByteString streamWindow(std::int64_t offset) {
    if (offset == kept_ && !streamEnded_) return atEnd(keepMore());
    if (offset > kept_) sizeUpTo(offset + 1);
    if (offset >= kept_) return atEnd({});
    return atEnd(readNow(offset));
  }

  // Reads what the stream has next (at most a window) and keeps it in the file.
  ByteString keepMore() {
    Buffer buffer = newBuffer();
    ssize_t n;
    do {
      n = ::read(stream_, buffer.get(), static_cast<std::size_t>(sizes_.window));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      throw ioFailure(file_->path, "read", err);
    }
    if (n == 0) {
      streamEnded_ = true;
      return {};
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t k = ::pwrite(file_->fd, buffer.get() + done, static_cast<std::size_t>(n - done),
                                 kept_ + done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        const int err = errno;
        throw ioFailure(file_->path, "keep in a temporary file", err);
      }
      done += k;
    }
    const std::int64_t at = kept_;
    kept_ += n;
    return wrap(at, Read{static_cast<std::size_t>(n), 0}, std::move(buffer));
  }

  std::shared_ptr<const InputFd> file_;  // the file, or the stream's temporary file
  FileId id_;
  int stream_;  // the stream's own descriptor; -1 for a regular file
  IOSizes sizes_;
  std::int64_t size_;  // of a regular file, as last seen
  bool ended_ = false;
  std::int64_t kept_ = 0;  // bytes of the stream in the temporary file
  bool streamEnded_ = false;
  // The last window handed out; none at first, so that a first read never reads ahead.
  std::int64_t lastStart_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t lastEnd_ = lastStart_;
  std::size_t inOrder_ = 0;     // windows read one after another, by this reader
  std::int64_t nextAhead_ = 0;  // the offset of the next window to read ahead
  bool noThread_ = false;
  std::unique_ptr<IOQueue<WindowRead>> readAhead_;
};

// An unlinked file in /tmp for a stream's bytes; errno on failure.
int temporaryFile() {
  int fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  char name[] = "/tmp/sffsalvage-input.XXXXXX";
  fd = ::mkostemp(name, O_CLOEXEC);
  if (fd >= 0) ::unlink(name);
  return fd;
}

}  // namespace

IOSizes ioSizes() {
  const std::lock_guard lock(sizesMutex);
  return sizesNow;
}

void setIOSizes(const IOSizes& sizes) {
  const std::lock_guard lock(sizesMutex);
  sizesNow = sizes;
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
  char text[256];  // strerror's own buffer is shared by every thread
  const char* detail = ::strerror_r(err, text, sizeof text);
  return Failure(path + ": " + operation + ": " + errorClass(err) + " (" + detail + ")");
}

Failure cutShortFailure(const std::string& path) {
  return Failure(path + ": read: failed (the file was cut short while it was read)");
}

std::shared_ptr<ChunkSource> openInput(const std::string& path, const char* operation) {
  const auto fail = [&](int fd, int err) {
    if (fd >= 0) ::close(fd);
    return ioFailure(path, operation, err);
  };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    throw fail(-1, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw fail(fd, err);
  }
  if (S_ISDIR(st.st_mode)) throw fail(fd, EISDIR);
  const std::optional<FileId> id = fileIdOf(fd);
  if (!id) {
    const int err = errno;
    throw fail(fd, err);
  }
  int stream = -1;
  if (!S_ISREG(st.st_mode)) {
    stream = std::exchange(fd, temporaryFile());
    if (fd < 0) {
      const int err = errno;
      throw fail(stream, err);
    }
  }
  if (!lockFile(*id, false)) {
    ::close(fd);
    if (stream >= 0) ::close(stream);
    throw lockedFailure(path, operation);
  }
  return std::make_shared<FileSource>(std::make_shared<const InputFd>(fd, path), *id, st.st_size,
                                      stream, ioSizes());
}

}  // namespace Quarnel::support
