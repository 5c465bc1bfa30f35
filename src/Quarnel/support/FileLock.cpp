#include "Quarnel/support/FileLock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <mutex>

namespace Quarnel::support {
namespace {

struct Holders {
  int count = 0;  // readers > 0, or one writer (-1)
  std::optional<std::pair<std::int64_t, std::uint32_t>> born;
};

// An input dropped before its end keeps its entry after its descriptor is
// closed, so the inode number may come back for another file: the birth time,
// where the file system keeps one, tells that file from the one the entry is for.
// Threads opening files at once take turns at the table.
std::mutex tableMutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, Holders>& lockTable() {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, Holders> table;
  return table;
}

std::optional<FileId> statxId(int dirfd, const char* path, int flags) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, std::nullopt};
  if (sx.stx_mask & STATX_BTIME) id.born = {{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec}};
  return id;
}

}  // namespace

std::optional<FileId> fileIdOf(int fd) {
  return statxId(fd, "", AT_EMPTY_PATH);
}

std::optional<FileId> fileIdOf(const std::string& path) {
  return statxId(AT_FDCWD, path.c_str(), 0);
}

bool lockFile(const FileId& id, bool forWriting) {
  const std::lock_guard lock(tableMutex);
  Holders& holders = lockTable()[{id.dev, id.ino}];
  if (holders.count != 0 && holders.born && id.born && holders.born != id.born) holders = {};
  if (forWriting ? holders.count != 0 : holders.count < 0) return false;
  holders.count = forWriting ? -1 : holders.count + 1;
  holders.born = id.born;
  return true;
}

void unlockFile(std::uint64_t dev, std::uint64_t ino) {
  const std::lock_guard lock(tableMutex);
  auto it = lockTable().find({dev, ino});
  if (it == lockTable().end()) return;
  if (it->second.count > 1) {
    --it->second.count;
  } else {
    lockTable().erase(it);
  }
}

Failure lockedFailure(const std::string& path, const char* operation) {
  return Failure(path + ": " + operation + ": resource busy (file is locked)");
}

}  // namespace Quarnel::support
