// The process-wide table of open files by device and inode: a file is open for
// reading any number of times or for writing once. A refused open fails as
//   <path>: <operation>: resource busy (file is locked)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Quarnel/support/Failure.hpp"

namespace Quarnel::support {

struct FileId {
  std::uint64_t dev = 0, ino = 0;
  // Seconds and nanoseconds, where the file system records a birth time.
  std::optional<std::pair<std::int64_t, std::uint32_t>> born;
};

// The identity of the open file `fd`, or of what `path` names (symbolic links
// followed); nullopt with errno set when it cannot be had.
std::optional<FileId> fileIdOf(int fd);
std::optional<FileId> fileIdOf(const std::string& path);

// Takes a place in the table for reading or writing; false when refused.
bool lockFile(const FileId& id, bool forWriting);
// Gives one place back.
void unlockFile(std::uint64_t dev, std::uint64_t ino);

Failure lockedFailure(const std::string& path, const char* operation);

}  // namespace Quarnel::support
