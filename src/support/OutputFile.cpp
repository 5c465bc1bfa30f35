#include "support/OutputFile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "support/File.hpp"
#include "support/FileLock.hpp"

namespace support {

OutputFile::OutputFile(const std::string& path, const char* operation) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw ioFailure(path, operation, errno);
  struct stat st;
  const std::optional<FileId> id = fileIdOf(fd_);
  if (!id || ::fstat(fd_, &st) != 0) {
    int err = errno;
    ::close(fd_);
    throw ioFailure(path, operation, err);
  }
  if (!lockFile(*id, true)) {
    ::close(fd_);
    throw lockedFailure(path, operation);
  }
  dev_ = id->dev;
  ino_ = id->ino;
  // Truncating a file that is already empty would make the file system flush
  // the whole output when it is closed.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd_, 0) != 0) {
    int err = errno;
    ::close(fd_);
    unlockFile(dev_, ino_);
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

void OutputFile::append(const std::uint8_t* data, std::size_t size) {
  if (!iov_.empty() &&
      static_cast<const std::uint8_t*>(iov_.back().iov_base) + iov_.back().iov_len == data) {
    iov_.back().iov_len += size;  // continues the previous piece in memory
  } else {
    iov_.push_back({const_cast<std::uint8_t*>(data), size});
  }
  gathered_ += size;
}

void OutputFile::write(const ByteString& chunk) {
  if (chunk.empty()) return;
  if (chunk.size() < kCopyBelow) {
    if (!staging_) staging_.reset(new std::uint8_t[kStagingSize]);
    if (kStagingSize - staged_ < chunk.size()) flush();
    std::uint8_t* to = staging_.get() + staged_;
    std::memcpy(to, chunk.data(), chunk.size());
    staged_ += chunk.size();
    append(to, chunk.size());
  } else {
    if (std::none_of(pinned_.begin(), pinned_.end(),
                     [&](const ByteString& p) { return p.storage() == chunk.storage(); })) {
      if (pinned_.size() == kMaxPinned) flush();
      pinned_.push_back(chunk);
    }
    append(chunk.data(), chunk.size());
  }
  if (iov_.size() >= IOV_MAX || gathered_ >= kFlushAt) flush();
}

void OutputFile::flush() {
  // What is handed to writev is done with, written or not.
  struct Done {
    OutputFile& f;
    ~Done() {
      f.iov_.clear();
      f.pinned_.clear();
      f.gathered_ = f.staged_ = 0;
    }
  } done{*this};
  std::size_t first = 0;
  while (first < iov_.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov_.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd_, iov_.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ioFailure(path_, "write", errno);
    }
    // Step over what was written; a partial write resumes inside a piece.
    auto written = static_cast<std::size_t>(n);
    while (first < iov_.size() && written >= iov_[first].iov_len) written -= iov_[first++].iov_len;
    if (first < iov_.size()) {
      iov_[first].iov_base = static_cast<char*>(iov_[first].iov_base) + written;
      iov_[first].iov_len -= written;
    }
  }
}

void OutputFile::patchI32(std::int64_t offset, std::int32_t v) {
  flush();
  auto u = static_cast<std::uint32_t>(v);
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                           static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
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
    unlockFile(dev_, ino_);
    throw;
  }
  int fd = std::exchange(fd_, -1);
  unlockFile(dev_, ino_);
  if (::close(fd) != 0 && errno != EINTR) throw ioFailure(path_, "close", errno);
}

}  // namespace support
