#include "support/OutputFile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "support/Endian.hpp"
#include "support/File.hpp"
#include "support/FileLock.hpp"

namespace support {
namespace {

// The temporary files of the outputs not yet closed. Changed only while every
// signal is blocked, so a handler always finds the list whole, and a file
// exists exactly while it is listed.
detail::TempEntry* tempFiles = nullptr;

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

void unlist(detail::TempEntry* entry) {
  for (detail::TempEntry** p = &tempFiles; *p; p = &(*p)->next) {
    if (*p == entry) {
      *p = entry->next;
      return;
    }
  }
}

// The directory part of a path, with its final slash ("" for a bare name).
std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` with the symbolic links at its end followed by their text to the file
// that is to be replaced (which need not exist), and that file's status when
// it exists; errno when a link cannot be read or there are too many.
int followLinks(const std::string& path, std::string& target, std::optional<struct stat>& status) {
  target = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) {
      status = st;
      return 0;
    }
    if (hops == 40) return ELOOP;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(target.c_str(), link, sizeof link);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) == sizeof link) return ENAMETOOLONG;
    const std::string to(link, static_cast<std::size_t>(n));
    target = !to.empty() && to.front() == '/' ? to : dirOf(target) + to;
  }
}

// Six characters for a temporary name, different at each call.
std::string randomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::uint64_t state = 0;
  if (state == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
            static_cast<std::uint64_t>(now.tv_sec) ^ (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  std::string out(6, ' ');
  for (char& c : out) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = kChars[(state >> 33) % (sizeof kChars - 1)];
  }
  return out;
}

}  // namespace

void removeTemporaryOutputs() noexcept {
  for (const detail::TempEntry* e = tempFiles; e; e = e->next) ::unlink(e->path);
}

OutputFile::OutputFile(const std::string& path, const char* operation) : path_(path) {
  // What the file system opens under the name, and where its links lead by
  // their text; where the two disagree (a link of /proc, say), or the file is
  // no regular one, it is written in place: renaming over a device would
  // replace the device, and a directory fails here as it always did.
  struct stat opened;
  const bool exists = ::stat(path.c_str(), &opened) == 0;
  if (!exists && errno != ENOENT) throw ioFailure(path, operation, errno);
  std::optional<struct stat> found;
  if (int err = followLinks(path, target_, found)) throw ioFailure(path, operation, err);
  const std::string name = nameOf(target_);
  if ((exists && !S_ISREG(opened.st_mode)) || exists != found.has_value() ||
      (exists && (found->st_dev != opened.st_dev || found->st_ino != opened.st_ino)) ||
      name.empty() || name == "." || name == "..") {
    openInPlace(operation);
    return;
  }
  if (exists) {
    const std::optional<FileId> id = fileIdOf(target_);
    if (!id) throw ioFailure(path, operation, errno);
    if (!lockFile(*id, true)) throw lockedFailure(path, operation);
    locked_ = {id->dev, id->ino};
    // A file that may not be written is not replaced either.
    if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
      const int err = errno;
      unlockFile(id->dev, id->ino);
      locked_.reset();
      throw ioFailure(path, operation, err);
    }
  }
  if (int err = createTemporary()) {
    if (locked_) unlockFile(locked_->first, locked_->second);
    throw ioFailure(path, operation, err);
  }
}

void OutputFile::openInPlace(const char* operation) {
  do {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw ioFailure(path_, operation, errno);
  struct stat st;
  const std::optional<FileId> id = fileIdOf(fd_);
  if (!id || ::fstat(fd_, &st) != 0) {
    int err = errno;
    ::close(std::exchange(fd_, -1));
    throw ioFailure(path_, operation, err);
  }
  if (!lockFile(*id, true)) {
    ::close(std::exchange(fd_, -1));
    throw lockedFailure(path_, operation);
  }
  locked_ = {id->dev, id->ino};
  // A regular file comes here only through a link of /proc, or changed since it
  // was looked at; it is emptied, but not when it is empty already: that would
  // make the file system flush the whole output when it is closed.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd_, 0) != 0) {
    int err = errno;
    ::close(std::exchange(fd_, -1));
    unlockFile(id->dev, id->ino);
    locked_.reset();
    throw ioFailure(path_, operation, err);
  }
}

int OutputFile::createTemporary() {
  // The name of the output, cut where the whole would be too long for a name.
  const std::string stem = nameOf(target_).substr(0, NAME_MAX - 10);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dirOf(target_) + stem + ".tmp" + randomSuffix();
    SignalsBlocked blocked;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return errno;
    }
    fd_ = fd;
    temp_ = std::move(temp);
    entry_.path = temp_.c_str();
    entry_.next = tempFiles;
    tempFiles = &entry_;
    return 0;
  }
  return EEXIST;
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
    iov_.back().iov_len += size;  // continues the previous iovec in memory
  } else {
    iov_.push_back({const_cast<std::uint8_t*>(data), size});
  }
  gathered_ += size;
}

void OutputFile::write(const ByteString& chunk) {
  if (chunk.empty()) return;
  if (chunk.storage() != plainStorage_) {
    // The window of the run's last string, or else a look at the buffer's owner.
    const std::optional<FileOrigin> origin = run_ && chunk.storage() == run_->last.storage()
                                                 ? originIn(run_->window, run_->base, chunk)
                                                 : fileOrigin(chunk);
    if (origin) {
      const auto size = static_cast<std::int64_t>(chunk.size());
      if (run_ && run_->window->file == origin->window->file && run_->end == origin->offset) {
        run_->end += size;
      } else {
        if (run_) flush();
        run_ = Run{origin->offset, origin->offset + size, {}, nullptr, nullptr};
      }
      run_->last = chunk;
      run_->window = origin->window;
      run_->base = origin->base;
      if (run_->end - run_->start >= kCopyAt) flush(true);
      return;
    }
    plainStorage_ = chunk.storage();
  }
  if (run_ && extendsRun(chunk)) return;
  if (run_) flush();
  writeFromMemory(chunk);
}

bool OutputFile::extendsRun(const ByteString& chunk) {
  const InputWindow& window = *run_->window;
  const std::int64_t at = run_->end - window.offset;  // in the window
  const auto size = static_cast<std::int64_t>(chunk.size());
  if (at >= 0 && at + size <= static_cast<std::int64_t>(window.length)) {
    if (std::memcmp(run_->base + at, chunk.data(), chunk.size()) != 0) return false;
  } else {
    // Past the window (a header across a window's end): a look at the file
    // costs less than breaking the run.
    std::uint8_t bytes[512];
    if (chunk.size() > sizeof bytes) return false;
    ssize_t n;
    do {
      n = ::pread(window.file->fd, bytes, chunk.size(), run_->end);
    } while (n < 0 && errno == EINTR);
    if (n != size || std::memcmp(bytes, chunk.data(), chunk.size()) != 0) return false;
  }
  run_->end += size;
  return true;
}

void OutputFile::writeFromMemory(const ByteString& chunk) {
  if (chunk.size() < kCopyBelow) {
    if (stagingSize_ - staged_ < chunk.size()) {
      flush();
      // The buffer grows with the output, so that a small file costs a small one.
      stagingSize_ = std::min(kStagingSize, std::max(kCopyBelow, 4 * stagingSize_));
      staging_.reset(new std::uint8_t[stagingSize_]);
    }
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

namespace {

// Copies [from, end) of the input `in` to the end of `out`, inside the kernel
// where it can, else through a buffer.
void copyRange(int in, loff_t from, loff_t end, int out, const std::string& path) {
  while (from < end) {
    const ssize_t n =
        ::copy_file_range(in, &from, out, nullptr, static_cast<std::size_t>(end - from), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF && errno != ETXTBSY)
      throw ioFailure(path, "write", errno);
    break;  // the kernel cannot copy between these files (or the input ended): by hand
  }
  std::unique_ptr<std::uint8_t[]> buffer;
  while (from < end) {
    if (!buffer) buffer.reset(new std::uint8_t[OutputFile::kFlushAt]);
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(end - from, OutputFile::kFlushAt));
    ssize_t got;
    do {
      got = ::pread(in, buffer.get(), want, from);
    } while (got < 0 && errno == EINTR);
    // The input shrank since it was read: its bytes are gone.
    if (got <= 0) throw ioFailure(path, "write", got < 0 ? errno : EIO);
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ioFailure(path, "write", errno);
      done += n;
    }
    from += got;
  }
}

}  // namespace

void OutputFile::finishCopy() {
  if (!copying_.valid()) return;
  try {
    copying_.get();
  } catch (...) {
    // Nothing given after a failed write reaches the file.
    iov_.clear();
    pinned_.clear();
    gathered_ = staged_ = 0;
    run_.reset();
    throw;
  }
}

void OutputFile::flush(bool inBackground) {
  finishCopy();
  {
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
        run_.reset();
        throw ioFailure(path_, "write", errno);
      }
      // Step over what was written; a partial write resumes inside an iovec.
      auto written = static_cast<std::size_t>(n);
      while (first < iov_.size() && written >= iov_[first].iov_len)
        written -= iov_[first++].iov_len;
      if (first < iov_.size()) {
        iov_[first].iov_base = static_cast<char*>(iov_[first].iov_base) + written;
        iov_[first].iov_len -= written;
      }
    }
  }
  if (!run_) return;
  const Run run = *std::exchange(run_, std::nullopt);
  if (inBackground) {
    // The kernel copies while the caller decodes what follows. The thread takes
    // no signal: the tool's handlers run on the thread that reads.
    try {
      SignalsBlocked blocked;
      copying_ = std::async(std::launch::async, [run, out = fd_, path = path_] {
        copyRange(run.window->file->fd, run.start, run.end, out, path);
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the copy is made here.
    }
  }
  copyRange(run.window->file->fd, run.start, run.end, fd_, path_);
}

void OutputFile::patchI32(std::int64_t offset, std::int32_t v) {
  flush();
  finishCopy();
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
  std::exception_ptr failure;
  try {
    flush();
    finishCopy();
  } catch (...) {
    failure = std::current_exception();
  }
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR && !failure)
    failure = std::make_exception_ptr(ioFailure(path_, "close", errno));
  if (!temp_.empty()) {
    SignalsBlocked blocked;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp_.c_str());
      if (!failure) failure = std::make_exception_ptr(ioFailure(path_, "rename", err));
    }
    unlist(&entry_);
    temp_.clear();
  }
  if (locked_) unlockFile(locked_->first, locked_->second);
  locked_.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace support
