#include "Quarnel/support/OutputFile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "Quarnel/support/Endian.hpp"
#include "Quarnel/support/File.hpp"
#include "Quarnel/support/FileLock.hpp"
#include "Quarnel/support/Thread.hpp"

namespace Quarnel::support {
namespace {

// The temporary files of the outputs not yet closed. Changed only while every
// signal is blocked, so a handler always finds the list whole, and a file
// exists exactly while it is listed.
detail::TempEntry* tempFiles = nullptr;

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
  const InputWindow* window =
      chunk.storage() == plainStorage_ ? nullptr : chunk.deleter<InputWindow>();
  if (!window) {
    plainStorage_ = chunk.storage();
  } else if (window->mapped) {
    writeMapped(chunk);
    return;
  }
  if (run_) flush(true);
  if (window) {
    if (!joinsWindow(chunk)) pin(chunk);
    windowStorage_ = chunk.storage();
    windowEnd_ = chunk.data() + chunk.size();
    stagedAfterWindow_ = 0;
  } else if (chunk.size() < kCopyBelow) {
    stage(chunk);
  } else {
    pin(chunk);
    windowStorage_ = nullptr;
  }
  if (iov_.size() >= IOV_MAX || gathered_ >= kFlushAt) flush(true);
}

bool OutputFile::joinsWindow(const ByteString& chunk) {
  const std::size_t k = stagedAfterWindow_;
  if (k == 0 || k > 512 || iov_.size() < 2 || chunk.storage() != windowStorage_ ||
      windowEnd_ + k != chunk.data() || iov_.back().iov_len != k)
    return false;
  const iovec& before = iov_[iov_.size() - 2];
  const std::uint8_t* staged = staging_.get() + staged_ - k;
  if (static_cast<const std::uint8_t*>(before.iov_base) + before.iov_len != windowEnd_ ||
      std::memcmp(windowEnd_, staged, k) != 0)
    return false;
  iov_.pop_back();
  staged_ -= k;
  gathered_ -= k;
  append(windowEnd_, k + chunk.size());
  return true;
}

void OutputFile::stage(const ByteString& chunk) {
  if (stagingSize_ - staged_ < chunk.size()) flush(true);
  if (!stagingPinned_) {
    // A buffer still held by a batch being written is not reused: the one
    // before it may be free again. The buffer grows with the output, so that a
    // small file costs a small one.
    if (staging_.use_count() > 1 && spareStaging_.use_count() == 1)
      std::swap(staging_, spareStaging_);
    if (staging_.use_count() != 1 || stagingSize_ < kStagingSize) {
      if (stagingSize_ == kStagingSize) spareStaging_ = std::move(staging_);
      stagingSize_ = std::min(kStagingSize, std::max(kCopyBelow, 4 * stagingSize_));
      staging_.reset(new std::uint8_t[stagingSize_]);
    }
    pinned_.emplace_back(staging_, staging_.get(), stagingSize_);
    stagingPinned_ = true;
  }
  std::uint8_t* to = staging_.get() + staged_;
  std::memcpy(to, chunk.data(), chunk.size());
  staged_ += chunk.size();
  stagedAfterWindow_ += chunk.size();
  append(to, chunk.size());
}

void OutputFile::pin(const ByteString& chunk) {
  if (std::none_of(pinned_.rbegin(), pinned_.rend(),
                   [&](const ByteString& p) { return p.storage() == chunk.storage(); })) {
    if (pinned_.size() == kMaxPinned / 2) flush(true);
    pinned_.push_back(chunk);
  }
  append(chunk.data(), chunk.size());
}

void OutputFile::writeMapped(const ByteString& chunk) {
  const std::optional<FileOrigin> origin = fileOrigin(chunk);
  const auto size = static_cast<std::int64_t>(chunk.size());
  if (run_ && run_->file == origin->window->file && run_->end == origin->offset) {
    run_->end += size;
  } else {
    flush(true);
    run_ = Run{origin->window->file, origin->offset, origin->offset + size};
  }
  if (run_->end - run_->start >= kCopyAt) flush(true);
}

namespace {

// Writes all of the iovecs, resuming after a partial write.
void writeAll(int fd, std::vector<iovec>& iov, const std::string& path) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ioFailure(path, "write", errno);
    }
    auto written = static_cast<std::size_t>(n);
    while (first < iov.size() && written >= iov[first].iov_len) written -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + written;
      iov[first].iov_len -= written;
    }
  }
}

// Copies [from, end) of the input `in` to the end of `out`, inside the kernel
// where it can, else through `spare` (made here when there is none).
void copyRange(int in, loff_t from, loff_t end, int out, const std::string& path,
               std::unique_ptr<std::uint8_t[]>& spare) {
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
  while (from < end) {
    if (!spare) spare.reset(new std::uint8_t[OutputFile::kFlushAt]);
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(end - from, OutputFile::kFlushAt));
    ssize_t got;
    do {
      got = ::pread(in, spare.get(), want, from);
    } while (got < 0 && errno == EINTR);
    // The input shrank since it was read: its bytes are gone.
    if (got <= 0) throw ioFailure(path, "write", got < 0 ? errno : EIO);
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out, spare.get() + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ioFailure(path, "write", errno);
      done += n;
    }
    from += got;
  }
}

}  // namespace

// What one write to the file takes: a batch of iovecs with the buffers they
// point into, or a run of a mapped input.
struct OutputFile::Batch {
  std::vector<iovec> iov;
  std::vector<ByteString> pinned;
  std::optional<Run> run;

  void writeTo(int fd, const std::string& path, std::unique_ptr<std::uint8_t[]>& spare) {
    writeAll(fd, iov, path);
    if (run) copyRange(run->file->fd, run->start, run->end, fd, path, spare);
  }
  // Lets the buffers go, keeping the vectors' room.
  void clear() {
    iov.clear();
    pinned.clear();
    run.reset();
  }
};

// Writes batches to the output in the order given, on a thread of its own,
// while the caller gathers the next. The batches wait in a ring of kDepth
// slots, keeping at most kMaxPinned / 2 buffers alive; the caller frees the
// ones written. After a failed write the batches that wait are dropped, and
// later ones too until the failure is raised.
class OutputFile::Writer {
 public:
  static constexpr std::size_t kDepth = 4;

  Writer(int out, std::string path)
      : out_(out), path_(std::move(path)), spare_(new std::uint8_t[kFlushAt]) {
    thread_.emplace([this] { run(); });
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.reset();
  }

  // Queues a batch, waiting for room; raises the failure of an earlier one
  // instead. Gives back an empty batch whose vectors have room already.
  Batch add(Batch batch) {
    std::unique_lock lock(mutex_);
    reclaimLocked();
    done_.wait(lock, [&] {
      reclaimLocked();
      return failure_ || queued_ == 0 ||
             (queued_ + written_ < kDepth && pins_ + batch.pinned.size() <= kMaxPinned / 2);
    });
    raiseLocked();
    pins_ += batch.pinned.size();
    std::swap(slots_[(first_ + written_ + queued_) % kDepth], batch);
    if (++queued_ == 1) work_.notify_one();
    return batch;
  }
  // Waits until every batch is written; raises the failure of one.
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return queued_ == 0 || failure_; });
    reclaimLocked();
    raiseLocked();
  }

 private:
  // Frees the batches written, here rather than on the writing thread.
  void reclaimLocked() {
    for (; written_ > 0; --written_, first_ = (first_ + 1) % kDepth) {
      pins_ -= slots_[first_].pinned.size();
      slots_[first_].clear();
    }
  }
  void raiseLocked() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [this] { return stop_ || queued_ > 0; });
      if (queued_ == 0) return;
      Batch& batch = slots_[(first_ + written_) % kDepth];  // the caller leaves it alone
      std::exception_ptr failure;
      lock.unlock();
      try {
        batch.writeTo(out_, path_, spare_);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        failure_ = failure;
        written_ += queued_;  // dropped: freed with the written ones
        queued_ = 0;
      } else {
        ++written_;
        --queued_;
      }
      done_.notify_all();
    }
  }

  int out_;
  std::string path_;
  // For copies the kernel cannot make: made here, so that the thread allocates nothing.
  std::unique_ptr<std::uint8_t[]> spare_;
  std::mutex mutex_;
  std::condition_variable work_;  // a batch to write, or the end
  std::condition_variable done_;  // a batch written, or failed
  // From first_ on: written_ batches written (or dropped), then queued_ ones,
  // the first of which is being written.
  Batch slots_[kDepth];
  std::size_t first_ = 0, written_ = 0, queued_ = 0;
  std::size_t pins_ = 0;  // buffers the batches keep alive
  std::exception_ptr failure_;
  bool stop_ = false;
  std::optional<HelperThread> thread_;  // last: it stops before the rest goes
};

void OutputFile::dropGathered() {
  // Nothing given after a failed write reaches the file.
  iov_.clear();
  pinned_.clear();
  gathered_ = staged_ = 0;
  stagingPinned_ = false;
  windowStorage_ = nullptr;
  run_.reset();
}

void OutputFile::finishWriting() {
  if (!writer_) return;
  try {
    writer_->wait();
  } catch (...) {
    dropGathered();
    throw;
  }
}

void OutputFile::flush(bool moreToCome) {
  if (iov_.empty() && !run_) return;
  Batch batch{std::exchange(iov_, {}), std::exchange(pinned_, {}), std::exchange(run_, {})};
  gathered_ = staged_ = 0;
  stagingPinned_ = false;
  windowStorage_ = nullptr;
  if (moreToCome && !writer_ && !noWriter_) {
    try {
      writer_ = std::make_unique<Writer>(fd_, path_);
    } catch (const std::system_error&) {
      noWriter_ = true;
    }
  }
  try {
    if (moreToCome && writer_) {
      batch = writer_->add(std::move(batch));
    } else {
      finishWriting();
      batch.writeTo(fd_, path_, spare_);
      batch.clear();
    }
  } catch (...) {
    dropGathered();
    throw;
  }
  iov_ = std::move(batch.iov);
  pinned_ = std::move(batch.pinned);
}

void OutputFile::patchI32(std::int64_t offset, std::int32_t v) {
  flush();
  finishWriting();
  std::uint8_t bytes[4];
  storeI32(bytes, v);
  ssize_t n;
  do {
    n = ::pwrite(fd_, bytes, 4, offset);
  } while (n < 0 && errno == EINTR);
  if (n != 4) throw ioFailure(path_, "write", n < 0 ? errno : EIO);
}

void OutputFile::close() {
  if (fd_ < 0) return;
  std::exception_ptr failure;
  try {
    flush();
    finishWriting();
  } catch (...) {
    failure = std::current_exception();
  }
  writer_.reset();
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

}  // namespace Quarnel::support
