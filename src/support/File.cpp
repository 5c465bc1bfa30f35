#include "support/File.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "support/Endian.hpp"
#include "support/Failure.hpp"

namespace support {
namespace {

// Open files of this process by (device, inode): readers > 0, or one writer (-1).
std::map<std::pair<std::uint64_t, std::uint64_t>, int>& lockTable() {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, int> table;
  return table;
}

bool lock(std::uint64_t dev, std::uint64_t ino, bool forWriting) {
  int& holders = lockTable()[{dev, ino}];
  if (forWriting ? holders != 0 : holders < 0) return false;
  holders = forWriting ? -1 : holders + 1;
  return true;
}

void unlock(std::uint64_t dev, std::uint64_t ino) {
  auto it = lockTable().find({dev, ino});
  if (it == lockTable().end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    lockTable().erase(it);
  }
}

Failure lockedFailure(const std::string& path, const char* operation) {
  return Failure(path + ": " + operation + ": resource busy (file is locked)");
}

class FileSource final : public ChunkSource {
 public:
  FileSource(std::string path, int fd, bool regular, std::uint64_t dev, std::uint64_t ino)
      : path_(std::move(path)), fd_(fd), regular_(regular), dev_(dev), ino_(ino) {}
  // The descriptor goes with the last reader, record or sequence that can still
  // read from it. The table entry stays until a read meets the end of the file,
  // or until the process ends: the file counts as held for reading meanwhile.
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  ByteString read(std::int64_t offset) override {
    if (fd_ < 0) return {};
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[kChunkSize]);
    ssize_t n;
    do {
      n = regular_ ? ::pread(fd_, buffer.get(), kChunkSize, offset)
                   : ::read(fd_, buffer.get(), kChunkSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw ioFailure(path_, "read", errno);
    if (n == 0) {
      if (!atEnd_) unlock(dev_, ino_);
      atEnd_ = true;
      // A stream is never asked again; a regular file may be, by later readers.
      if (!regular_) ::close(std::exchange(fd_, -1));
      return {};
    }
    const std::uint8_t* data = buffer.get();
    return ByteString(std::move(buffer), data, static_cast<std::size_t>(n));
  }

  bool rereadable() const override { return regular_; }

  std::optional<std::int64_t> size() override {
    struct stat st;
    if (!regular_ || fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
  }

 private:
  std::string path_;
  int fd_;
  bool regular_;
  bool atEnd_ = false;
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
  if (!lock(st.st_dev, st.st_ino, false)) {
    ::close(fd);
    throw lockedFailure(path, operation);
  }
  return std::make_shared<FileSource>(path, fd, S_ISREG(st.st_mode), st.st_dev, st.st_ino);
}

OutputFile::OutputFile(const std::string& path, const char* operation) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw ioFailure(path, operation, errno);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    int err = errno;
    ::close(fd_);
    throw ioFailure(path, operation, err);
  }
  if (!lock(st.st_dev, st.st_ino, true)) {
    ::close(fd_);
    throw lockedFailure(path, operation);
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
    int err = errno;
    ::close(fd_);
    unlock(dev_, ino_);
    throw ioFailure(path, operation, err);
  }
}

OutputFile::~OutputFile() {
  try {
    close();
  } catch (...) {
    // Only reached while another failure is on its way out; that one is reported.
  }
}

void OutputFile::write(const ByteString& chunk) {
  constexpr std::size_t kMaxPinned = 8;
  if (std::find(pinned_.begin(), pinned_.end(), chunk.storage()) == pinned_.end()) {
    if (pinned_.size() == kMaxPinned) flush();
    pinned_.push_back(chunk.storage());
  }
  pending_.push_back(chunk);
  pendingBytes_ += chunk.size();
  if (pending_.size() >= IOV_MAX || pendingBytes_ >= (1u << 20)) flush();
}

void OutputFile::flush() {
  // What is handed to writev is done with, written or not.
  const std::vector<ByteString> chunks = std::exchange(pending_, {});
  pinned_.clear();
  pendingBytes_ = 0;
  std::vector<iovec> iov;
  iov.reserve(chunks.size());
  for (const auto& c : chunks) iov.push_back({const_cast<std::uint8_t*>(c.data()), c.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    ssize_t n = ::writev(fd_, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ioFailure(path_, "write", errno);
    }
    // Step over what was written; a partial write resumes inside an iovec.
    auto done = static_cast<std::size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}

void OutputFile::patchI32(std::int64_t offset, std::int32_t v) {
  flush();
  std::uint8_t bytes[4];
  storeI32(bytes, v);
  if (::lseek(fd_, offset, SEEK_SET) < 0) throw ioFailure(path_, "seek", errno);
  ssize_t n;
  do {
    n = ::write(fd_, bytes, 4);
  } while (n < 0 && errno == EINTR);
  if (n != 4) throw ioFailure(path_, "write", n < 0 ? errno : EIO);
}

void OutputFile::close() {
  if (fd_ < 0) return;
  try {
    flush();
  } catch (...) {
    ::close(std::exchange(fd_, -1));
    unlock(dev_, ino_);
    throw;
  }
  int fd = std::exchange(fd_, -1);
  unlock(dev_, ino_);
  if (::close(fd) != 0 && errno != EINTR) throw ioFailure(path_, "close", errno);
}

}  // namespace support
