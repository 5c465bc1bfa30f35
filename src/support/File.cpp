#include "support/File.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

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

class FileSource final : public ChunkSource {
 public:
  FileSource(std::string path, int fd, bool regular, std::uint64_t dev, std::uint64_t ino)
      : path_(std::move(path)),
        file_(std::make_shared<const InputDescriptor>(fd)),
        regular_(regular),
        dev_(dev),
        ino_(ino) {}

  // A regular file is mapped a window at a time, so that its bytes reach the
  // output without passing through a buffer of ours; a stream is read into
  // chunks. The table entry goes when a read meets the end of the file; an input
  // dropped before its end stays locked against writing.
  ByteString read(std::int64_t offset) override {
    if (!file_) return {};
    if (regular_) {
      struct stat st;
      if (::fstat(file_->fd, &st) != 0) throw ioFailure(path_, "read", errno);
      if (offset >= st.st_size) return atEnd();
      if (ByteString window = map(offset, st.st_size); !window.empty()) return window;
    }
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunkSize]);
    ssize_t n;
    do {
      n = regular_ ? ::pread(file_->fd, buffer.get(), kChunkSize, offset)
                   : ::read(file_->fd, buffer.get(), kChunkSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw ioFailure(path_, "read", errno);
    if (n == 0) return atEnd();
    const std::uint8_t* data = buffer.get();
    return ByteString(std::move(buffer), data, static_cast<std::size_t>(n));
  }

  bool rereadable() const override { return regular_; }

  ByteString readExactly(std::int64_t offset, std::int64_t n) override {
    if (!regular_ || !file_) return {};
    return map(offset, offset + n, offset + n);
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

  // The bytes from `offset` to the end of a window mapped read-only (to `end`
  // when given), or nothing when the file cannot be mapped (the caller then reads it).
  ByteString map(std::int64_t offset, std::int64_t fileSize, std::int64_t end = 0) {
    const std::int64_t start = offset - offset % pageSize();
    const auto length = static_cast<std::size_t>(
        end > 0 ? end - start : std::min<std::int64_t>(kWindowSize, fileSize - start));
    // Pages are mapped as they are touched, not at once: the windows a long read
    // spans are copied file to file and never brought into memory.
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file_->fd, start);
    if (p == MAP_FAILED) return {};
    const auto* base = static_cast<const std::uint8_t*>(p);
    std::shared_ptr<const std::uint8_t[]> owner(base, InputWindow{length, start, file_});
    const auto skip = static_cast<std::size_t>(offset - start);
    return ByteString(std::move(owner), base + skip, length - skip);
  }

  std::string path_;
  std::shared_ptr<const InputDescriptor> file_;  // null once a stream has ended
  bool regular_;
  bool ended_ = false;
  std::uint64_t dev_, ino_;
};

}  // namespace

void InputWindow::operator()(const std::uint8_t* base) const {
  ::munmap(const_cast<std::uint8_t*>(base), length);
}

std::optional<FileOrigin> fileOrigin(const ByteString& s) {
  const InputWindow* window = s.deleter<InputWindow>();
  if (!window) return std::nullopt;
  const auto* base = static_cast<const std::uint8_t*>(s.storage());
  return FileOrigin{window, base, window->offset + (s.data() - base)};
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
