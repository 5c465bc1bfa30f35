// Files as the system uses them: inputs read in windows on demand, outputs
// (Quarnel/support/OutputFile.hpp) written in order, and a process-wide table of
// open files by device and inode (Quarnel/support/FileLock.hpp) that allows any
// number of readers or one writer.
//
// A failed open raises a Failure reading
//   <path>: <operation>: <error class> (<detail>)
// with the operation the caller names ("openBinaryFile", "openFile"), the error
// class in words chosen by errno, and the detail strerror's text, or
// "file is locked" when the table refuses the open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/Failure.hpp"

namespace Quarnel::support {

// The sizes of the I/O paths, read when a file is opened. Tests and fuzz
// targets make them tiny, so that inputs of a few KiB take every road that
// large files take; the tool keeps the defaults.
struct IOSizes {
  std::int64_t window = 128 << 10;  // bytes of an input read at a time
  std::size_t readAhead = 16;       // windows read ahead of a reader going in order (0: none)
  std::size_t batch = 1 << 20;      // bytes an output gathers before writing them
  std::size_t copyBelow = 64 << 10;  // output chunks made in memory below this are copied
  std::size_t writeBehind = 4;      // batches an output hands to its writing thread (0: none)
};
IOSizes ioSizes();
void setIOSizes(const IOSizes& sizes);

// The error class in words for an errno value, e.g. "does not exist" for ENOENT.
const char* errorClass(int err);
// The failure of a file operation on `path`, from errno value `err`.
Failure ioFailure(const std::string& path, const char* operation, int err);
// The failure of a read that finds fewer bytes than the input held a moment
// before: another program cut the file short.
Failure cutShortFailure(const std::string& path);

// Opens `path` for reading and returns its contents as an input read on demand,
// a window of IOSizes::window bytes at a time, at any offset: a regular file
// from the file, anything else (a pipe, a device) through an unlinked temporary
// file in /tmp that keeps what was read, so that no input is ever held in
// memory and every input can be read again. A span longer than a window is not
// read in: its string is mapped when its bytes are first asked for, and writers
// copy it file to file. Once a reader goes through a regular file in order, the
// windows that follow are read ahead on a thread of the input's own.
// The descriptor is closed when nothing can read from the input any more; the
// table entry goes when a read meets the end of the file, and one dropped before
// its end still counts in the table until the process ends. A directory is
// refused at open as "inappropriate type (Is a directory)".
std::shared_ptr<ChunkSource> openInput(const std::string& path, const char* operation);

}  // namespace Quarnel::support
