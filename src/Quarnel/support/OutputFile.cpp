#include "Quarnel/support/OutputFile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "Quarnel/support/Endian.hpp"
#include "Quarnel/support/FileLock.hpp"
#include "Quarnel/support/IOQueue.hpp"

namespace Quarnel::support {

// The temporary files of the outputs not yet closed. Entries are never freed
// and are only ever added at the head, so that a signal handler on any thread
// can walk the list while other threads change it: an entry's path counts only
// while its generation is even, and is read again if the generation moved.
namespace detail {
struct TempEntry {
  std::atomic<unsigned> generation{1};  // odd while the entry is free or being changed
  std::atomic<bool> taken{false};
  TempEntry* next = nullptr;  // set before the entry is published
  char path[PATH_MAX] = {};
};
}  // namespace detail

namespace {

using detail::TempEntry;

std::atomic<TempEntry*> tempFiles{nullptr};

TempEntry* claimEntry() {
  for (TempEntry* e = tempFiles.load(std::memory_order_acquire); e; e = e->next)
    if (!e->taken.exchange(true, std::memory_order_acq_rel)) return e;
  auto* e = new TempEntry;  // kept until the process ends
  e->taken.store(true, std::memory_order_relaxed);
  e->next = tempFiles.load(std::memory_order_relaxed);
  while (!tempFiles.compare_exchange_weak(e->next, e, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
  return e;
}

void list(TempEntry* e, const std::string& path) {
  const std::size_t n = std::min(path.size(), sizeof e->path - 1);
  for (std::size_t i = 0; i <= n; ++i)
    std::atomic_ref<char>(e->path[i]).store(i < n ? path[i] : '\0', std::memory_order_relaxed);
  e->generation.fetch_add(1, std::memory_order_release);  // even: listed
}

void release(TempEntry* e, bool listed) {
  if (listed) e->generation.fetch_add(1, std::memory_order_release);  // odd: gone
  e->taken.store(false, std::memory_order_release);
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

// Six characters for a temporary name, different at each call on any thread.
std::string randomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<std::uint64_t> calls{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                    static_cast<std::uint64_t>(now.tv_sec) ^
                    (static_cast<std::uint64_t>(::getpid()) << 40) ^
                    calls.fetch_add(0x9E3779B97F4A7C15u, std::memory_order_relaxed);
  std::string out(6, ' ');
  for (char& c : out) {
    // splitmix64: each call's number spread over all the characters
    x += 0x9E3779B97F4A7C15u;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    c = kChars[(z ^ (z >> 31)) % (sizeof kChars - 1)];
  }
  return out;
}

}  // namespace

void removeTemporaryOutputs() noexcept {
  char path[PATH_MAX];
  for (TempEntry* e = tempFiles.load(std::memory_order_acquire); e; e = e->next) {
    const unsigned before = e->generation.load(std::memory_order_acquire);
    if (before & 1) continue;
    for (std::size_t i = 0; i < sizeof path; ++i) {
      // Acquire: the generation is read again only after the path.
      path[i] = std::atomic_ref<char>(e->path[i]).load(std::memory_order_acquire);
      if (path[i] == '\0') break;
    }
    if (e->generation.load(std::memory_order_relaxed) == before) ::unlink(path);
  }
}

// ---- Batches ----------------------------------------------------------------------

namespace {

enum class Blame { Output, InputRead, InputCut };

// Writes all of the iovecs, resuming after a partial write; errno on failure.
int writeAll(int fd, std::vector<iovec>& iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto written = static_cast<std::size_t>(n);
    while (first < iov.size() && written >= iov[first].iov_len) written -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + written;
      iov[first].iov_len -= written;
    }
  }
  return 0;
}

}  // namespace

// What one write to the file takes: iovecs with the buffers they point into,
// then maybe a run of an input's spans to copy file to file. Runs on the
// writing thread, allocating nothing; its outcome is an errno and whom it blames.
struct OutputFile::Batch {
  int out = -1;
  std::vector<iovec> iov;
  std::size_t gathered = 0;
  std::vector<ByteString> pinned;
  std::unique_ptr<std::uint8_t[]> staging;  // for small chunks, copied
  std::size_t stagingSize = 0, staged = 0;
  // [start, end) of the input that `span` (the first of the run) was read from.
  ByteString span;
  std::int64_t start = 0, end = 0;
  std::unique_ptr<std::uint8_t[]> spare;  // for copies the kernel cannot make here
  std::size_t spareSize = 0;
  int err = 0;
  Blame blame = Blame::Output;

  bool empty() const { return iov.empty() && span.empty(); }
  bool write() noexcept {
    if ((err = writeAll(out, iov)) == 0 && !span.empty()) copyRun();
    return err == 0 && blame == Blame::Output;
  }
  // Lets the buffers go, keeping the room.
  void clear() {
    iov.clear();
    pinned.clear();
    span = {};
    gathered = staged = 0;
    err = 0;
    blame = Blame::Output;
  }
  Failure failure(const std::string& path) const {
    if (blame == Blame::InputCut) return cutShortFailure(span.file()->path());
    if (blame == Blame::InputRead) return ioFailure(span.file()->path(), "read", err);
    return ioFailure(path, "write", err);
  }

 private:
  // Copies the run inside the kernel where it can, else through `spare`. The
  // input ending before the run does is its cut, not the output's failure.
  void copyRun() {
    const int in = span.file()->descriptor();
    loff_t from = start;
    while (from < end) {
      const ssize_t n =
          ::copy_file_range(in, &from, out, nullptr, static_cast<std::size_t>(end - from), 0);
      if (n > 0) continue;
      if (n == 0) {
        blame = Blame::InputCut;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EBADF && errno != ETXTBSY) {
        err = errno;
        return;
      }
      break;  // the kernel cannot copy between these files: by hand
    }
    while (from < end) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - from, spareSize));
      const ssize_t got = ::pread(in, spare.get(), want, from);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        blame = got == 0 ? Blame::InputCut : Blame::InputRead;
        err = got == 0 ? 0 : errno;
        return;
      }
      for (ssize_t done = 0; done < got;) {
        const ssize_t n = ::write(out, spare.get() + done, static_cast<std::size_t>(got - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          return;
        }
        done += n;
      }
      from += got;
    }
  }
};

struct OutputFile::Job {
  std::unique_ptr<Batch> batch;
  bool run() noexcept { return batch->write(); }
};

// ---- Opening ------------------------------------------------------------------------

OutputFile::OutputFile(const std::string& path, const char* operation)
    : path_(path), sizes_(ioSizes()), batch_(std::make_unique<Batch>()) {
  // What the file system opens under the name, and where its links lead by
  // their text; where the two disagree (a link of /proc, say), or the file is
  // no regular one, it is written in place: renaming over a device would
  // replace the device, and a directory fails here as it always did.
  struct stat opened;
  const bool exists = ::stat(path.c_str(), &opened) == 0;
  if (!exists && errno != ENOENT) {
    const int err = errno;
    throw ioFailure(path, operation, err);
  }
  std::optional<struct stat> found;
  if (int err = followLinks(path, target_, found)) throw ioFailure(path, operation, err);
  const std::string name = nameOf(target_);
  if ((exists && !S_ISREG(opened.st_mode)) || exists != found.has_value() ||
      (exists && (found->st_dev != opened.st_dev || found->st_ino != opened.st_ino)) ||
      name.empty() || name == "." || name == "..") {
    openInPlace(operation);
  } else {
    if (exists) {
      const std::optional<FileId> id = fileIdOf(target_);
      if (!id) {
        const int err = errno;
        throw ioFailure(path, operation, err);
      }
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
  batch_->out = fd_;
}

void OutputFile::openInPlace(const char* operation) {
  do {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    const int err = errno;
    throw ioFailure(path_, operation, err);
  }
  const auto fail = [&](int err) {
    ::close(std::exchange(fd_, -1));
    if (locked_) unlockFile(locked_->first, locked_->second);
    locked_.reset();
    return ioFailure(path_, operation, err);
  };
  struct stat st;
  const std::optional<FileId> id = fileIdOf(fd_);
  if (!id || ::fstat(fd_, &st) != 0) {
    const int err = errno;
    throw fail(err);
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
    const int err = errno;
    throw fail(err);
  }
}

int OutputFile::createTemporary() {
  // The name of the output, cut where the whole would be too long for a name.
  const std::string stem = nameOf(target_).substr(0, NAME_MAX - 10);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dirOf(target_) + stem + ".tmp" + randomSuffix();
    const SignalsBlocked blocked;
    TempEntry* entry = claimEntry();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      const int err = errno;
      release(entry, false);
      if (err == EEXIST || err == EINTR) continue;
      return err;
    }
    list(entry, temp);
    fd_ = fd;
    temp_ = std::move(temp);
    entry_ = entry;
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

// ---- Gathering ------------------------------------------------------------------------

void OutputFile::raiseIfFailed() const {
  if (failure_) std::rethrow_exception(failure_);
}

void OutputFile::fail(std::exception_ptr failure) {
  if (!failure_) failure_ = std::move(failure);
  batch_->clear();  // nothing given after a failure reaches the file
  windowStorage_ = nullptr;
}

namespace {
void append(OutputFile::Batch& b, const std::uint8_t* data, std::size_t size) {
  if (!b.iov.empty() &&
      static_cast<const std::uint8_t*>(b.iov.back().iov_base) + b.iov.back().iov_len == data) {
    b.iov.back().iov_len += size;  // continues the previous iovec in memory
  } else {
    b.iov.push_back({const_cast<std::uint8_t*>(data), size});
  }
  b.gathered += size;
}
}  // namespace

void OutputFile::write(const ByteString& chunk) {
  raiseIfFailed();
  if (chunk.empty()) return;
  if (chunk.file() && !chunk.inMemory()) return copySpan(chunk);
  if (!batch_->span.empty()) flush(true);  // a run ends its batch
  if (chunk.file()) {
    if (!joinsWindow(chunk)) pin(chunk);
    windowStorage_ = chunk.storage();
    windowEnd_ = chunk.data() + chunk.size();
    stagedAfterWindow_ = 0;
  } else if (chunk.size() < sizes_.copyBelow) {
    stage(chunk);
  } else {
    pin(chunk);
    windowStorage_ = nullptr;
  }
  if (batch_->iov.size() >= IOV_MAX || batch_->gathered >= sizes_.batch) flush(true);
}

bool OutputFile::joinsWindow(const ByteString& chunk) {
  Batch& b = *batch_;
  const std::size_t k = stagedAfterWindow_;
  if (k == 0 || k > 512 || b.iov.size() < 2 || chunk.storage() != windowStorage_ ||
      windowEnd_ + k != chunk.data() || b.iov.back().iov_len != k)
    return false;
  const iovec& before = b.iov[b.iov.size() - 2];
  const std::uint8_t* staged = b.staging.get() + b.staged - k;
  if (static_cast<const std::uint8_t*>(before.iov_base) + before.iov_len != windowEnd_ ||
      std::memcmp(windowEnd_, staged, k) != 0)
    return false;
  b.iov.pop_back();
  b.staged -= k;
  b.gathered -= k;
  append(b, windowEnd_, k + chunk.size());
  return true;
}

void OutputFile::stage(const ByteString& chunk) {
  if (batch_->stagingSize - batch_->staged < chunk.size() && batch_->staged > 0) flush(true);
  Batch& b = *batch_;
  if (b.stagingSize - b.staged < chunk.size()) {
    // Nothing is staged yet: the buffer grows with the output, so that a small
    // file costs a small one.
    b.stagingSize = std::max(chunk.size(),
                             std::min(sizes_.batch, std::max(sizes_.copyBelow, 4 * b.stagingSize)));
    b.staging.reset(new std::uint8_t[b.stagingSize]);
  }
  std::uint8_t* to = b.staging.get() + b.staged;
  std::memcpy(to, chunk.data(), chunk.size());
  b.staged += chunk.size();
  stagedAfterWindow_ += chunk.size();
  append(b, to, chunk.size());
}

void OutputFile::pin(const ByteString& chunk) {
  std::vector<ByteString>& pinned = batch_->pinned;
  if (std::none_of(pinned.rbegin(), pinned.rend(),
                   [&](const ByteString& p) { return p.storage() == chunk.storage(); })) {
    if (pinned.size() == kMaxPinned / 2) flush(true);
    batch_->pinned.push_back(chunk);
  }
  append(*batch_, chunk.data(), chunk.size());
}

void OutputFile::copySpan(const ByteString& chunk) {
  Batch& b = *batch_;
  const std::int64_t at = chunk.fileOffset();
  const auto size = static_cast<std::int64_t>(chunk.size());
  if (!b.span.empty() && b.span.file()->descriptor() == chunk.file()->descriptor() && b.end == at) {
    b.end += size;
    return;
  }
  if (!b.span.empty()) flush(true);
  Batch& next = *batch_;
  next.span = chunk;
  next.start = at;
  next.end = at + size;
  if (!next.spare) {
    next.spareSize = sizes_.batch;
    next.spare.reset(new std::uint8_t[next.spareSize]);
  }
}

// ---- Writing ----------------------------------------------------------------------------

void OutputFile::flush(bool moreToCome) {
  if (batch_->empty()) return;
  windowStorage_ = nullptr;
  // A thread pays for itself only on a long output: the first batches are
  // written in place, as many as the thread would take.
  if (moreToCome && !writer_ && !noWriter_ && sizes_.writeBehind > 0 &&
      ++batchesInPlace_ > sizes_.writeBehind) {
    try {
      writer_ = std::make_unique<IOQueue<Job>>(sizes_.writeBehind);
    } catch (const std::system_error&) {
      noWriter_ = true;
    }
  }
  if (moreToCome && writer_) {
    while (!failure_ && (writer_->full() ||
                         queuedPins_ + batch_->pinned.size() > kMaxPinned / 2))
      reclaimOldest();
    raiseIfFailed();
    queuedPins_ += batch_->pinned.size();
    std::unique_ptr<Batch> next;
    if (!spares_.empty()) {
      next = std::move(spares_.back());
      spares_.pop_back();
    } else {
      next = std::make_unique<Batch>();
      next->out = fd_;
    }
    writer_->push(Job{std::exchange(batch_, std::move(next))});
    return;
  }
  finishWriting();
  if (!batch_->write()) fail(std::make_exception_ptr(batch_->failure(path_)));
  raiseIfFailed();
  batch_->clear();
}

void OutputFile::reclaimOldest() {
  std::unique_ptr<Batch> done = std::move(writer_->oldest().batch);
  writer_->pop();
  queuedPins_ -= done->pinned.size();
  if (done->err != 0 || done->blame != Blame::Output)
    fail(std::make_exception_ptr(done->failure(path_)));
  done->clear();
  spares_.push_back(std::move(done));
}

void OutputFile::finishWriting() {
  while (writer_ && writer_->size() > 0) reclaimOldest();
  raiseIfFailed();
}

void OutputFile::patchI32(std::int64_t offset, std::int32_t v) {
  raiseIfFailed();
  flush(false);
  std::uint8_t bytes[4];
  storeI32(bytes, v);
  ssize_t n;
  do {
    n = ::pwrite(fd_, bytes, 4, offset);
  } while (n < 0 && errno == EINTR);
  if (n != 4) {
    const int err = n < 0 ? errno : EIO;
    fail(std::make_exception_ptr(ioFailure(path_, "write", err)));
    raiseIfFailed();
  }
}

void OutputFile::close() {
  if (fd_ < 0) return raiseIfFailed();
  try {
    if (!failure_) flush(false);
    finishWriting();
  } catch (...) {
    fail(std::current_exception());
  }
  writer_.reset();
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR && !failure_) {
    const int err = errno;
    fail(std::make_exception_ptr(ioFailure(path_, "close", err)));
  }
  if (!temp_.empty()) {
    const SignalsBlocked blocked;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      ::unlink(temp_.c_str());
      if (!failure_) fail(std::make_exception_ptr(ioFailure(path_, "rename", err)));
    }
    release(std::exchange(entry_, nullptr), true);
    temp_.clear();
  }
  if (locked_) unlockFile(locked_->first, locked_->second);
  locked_.reset();
  raiseIfFailed();
}

}  // namespace Quarnel::support
