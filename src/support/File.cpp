#include "support/File.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "support/Failure.hpp"
#include "support/FileLock.hpp"

namespace support {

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
  static constexpr std::size_t kKept = 4;
};
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

std::uint8_t* takeBuffer(std::size_t n) {
  if (n == static_cast<std::size_t>(kWindowSize)) {
    Pool& p = pool();
    const std::lock_guard lock(p.mutex);
    if (!p.free.empty()) {
      std::uint8_t* b = p.free.back();
      p.free.pop_back();
      return b;
    }
  }
  return new std::uint8_t[n];
}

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
      ByteString window = readWindow(offset, kWindowSize);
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

  bool rereadable() const override { return regular_; }

  ByteString readExactly(std::int64_t offset, std::int64_t n) override {
    if (!regular_ || !file_) return {};
    if (n <= kWindowSize) {
      ByteString bytes = readWindow(offset, n);
      return static_cast<std::int64_t>(bytes.size()) == n ? bytes : ByteString();
    }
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

  // Up to n bytes from `offset`, read into a window buffer; fewer only at the
  // end of the file.
  ByteString readWindow(std::int64_t offset, std::int64_t n) {
    const auto want = static_cast<std::size_t>(n);
    std::uint8_t* buffer = takeBuffer(want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t k =
          ::pread(file_->fd, buffer + got, want - got, offset + static_cast<std::int64_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        const int err = errno;
        InputWindow{0, offset, nullptr, want}(buffer);
        throw ioFailure(path_, "read", err);
      }
      if (k == 0) break;
      got += static_cast<std::size_t>(k);
    }
    std::shared_ptr<const std::uint8_t[]> owner(buffer, InputWindow{got, offset, file_, want});
    return ByteString(std::move(owner), buffer, got);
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
    std::shared_ptr<const std::uint8_t[]> owner(base, InputWindow{length, start, file_});
    return ByteString(std::move(owner), base + (offset - start), static_cast<std::size_t>(n));
  }

  std::string path_;
  std::shared_ptr<const InputDescriptor> file_;  // null once a stream has ended
  bool regular_;
  bool ended_ = false;
  std::uint64_t dev_, ino_;
};

}  // namespace

void InputWindow::operator()(const std::uint8_t* base) const {
  auto* p = const_cast<std::uint8_t*>(base);
  if (capacity == 0) {
    ::munmap(p, length);
    return;
  }
  if (capacity == static_cast<std::size_t>(kWindowSize)) {
    Pool& pl = pool();
    const std::lock_guard lock(pl.mutex);
    if (pl.free.size() < Pool::kKept) {
      pl.free.push_back(p);
      return;
    }
  }
  delete[] p;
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

}  // namespace support
