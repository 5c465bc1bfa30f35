#include "support/File.hpp"

#include <fcntl.h>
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
namespace {

class FileSource final : public ChunkSource {
 public:
  FileSource(std::string path, int fd, std::uint64_t dev, std::uint64_t ino)
      : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  // Nothing can read from a dropped source any more. Its table entry stays: an
  // input dropped before its end stays locked against writing.
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  ByteString next() override {
    if (fd_ < 0) return {};
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunkSize]);
    ssize_t n;
    do {
      n = ::read(fd_, buffer.get(), kChunkSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw ioFailure(path_, "read", errno);
    if (n > 0) consumed_ += n;
    if (n == 0) {
      ::close(fd_);
      fd_ = -1;
      unlockFile(dev_, ino_);
      return {};
    }
    const std::uint8_t* data = buffer.get();
    return ByteString(std::move(buffer), data, static_cast<std::size_t>(n));
  }

  std::optional<std::int64_t> remaining() override {
    if (fd_ < 0) return 0;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::max<std::int64_t>(static_cast<std::int64_t>(st.st_size) - consumed_, 0);
  }

 private:
  std::string path_;
  int fd_;
  std::int64_t consumed_ = 0;
  std::uint64_t dev_, ino_;
};

}  // namespace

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
  return std::make_shared<FileSource>(path, fd, st.st_dev, st.st_ino);
}

}  // namespace support
