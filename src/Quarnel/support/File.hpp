// Files as the system uses them: inputs read in large chunks on demand, outputs
// (support/OutputFile.hpp) written in order, and a process-wide table of open
// files by device and inode (support/FileLock.hpp) that allows any number of
// readers or one writer.
//
// A failed open raises a Failure reading
//   <path>: <operation>: <error class> (<detail>)
// with the operation the caller names ("openBinaryFile", "openFile"), the error
// class in words chosen by errno, and the detail strerror's text, or
// "file is locked" when the table refuses the open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/OutputFile.hpp"

namespace Quarnel::support {

// The error class in words for an errno value, e.g. "does not exist" for ENOENT.
const char* errorClass(int err);
// The failure of a file operation on `path`, from errno value `err`.
Failure ioFailure(const std::string& path, const char* operation, int err);

// Opens `path` for reading and returns its contents as an input read on demand:
// a regular file in windows of up to kWindowSize bytes, which readers can take
// again at any offset (a span longer than a window is mapped read-only, not
// read), anything else (a pipe, a device) in chunks of what one read call of up
// to kChunkSize bytes returns. Once a reader goes through a regular file in
// order, the windows that follow are read ahead on a thread of the input's
// own. The descriptor is closed when nothing can read from the input any more;
// the table entry goes when a read meets the end of the file, and one dropped
// before its end still counts in the table until the process ends. A file that
// shrinks while a long span of it is mapped ends the process with SIGBUS, as
// for any mapped file. A directory is refused at open as "inappropriate type
// (Is a directory)".
std::shared_ptr<ChunkSource> openInput(const std::string& path, const char* operation);
inline constexpr std::size_t kChunkSize = 256 * 1024;
// The fuzz build makes windows tiny (QUARNEL_TINY_IO), so that inputs of a few
// KiB cross windows, are read ahead and have spans mapped.
#ifdef QUARNEL_TINY_IO
inline constexpr std::int64_t kWindowSize = 256;
#else
inline constexpr std::int64_t kWindowSize = 128 * 1024;
#endif

// The descriptor of an input, closed when the last source or window that can
// still read from it goes.
struct InputDescriptor {
  explicit InputDescriptor(int f) : fd(f) {}
  InputDescriptor(const InputDescriptor&) = delete;
  InputDescriptor& operator=(const InputDescriptor&) = delete;
  ~InputDescriptor();
  int fd;
};

// The owner of a window of a regular input (a buffer read from the file, or a
// mapping of a long span): frees or unmaps it when the last string cut from it goes.
struct InputWindow {
  std::size_t length;   // of the file's bytes it holds
  std::int64_t offset;  // of the window's first byte in the file
  std::shared_ptr<const InputDescriptor> file;
  bool mapped = false;  // a mapping of the file, not a pooled buffer
  void operator()(const std::uint8_t* base) const;
};

// The window a string read from a regular input lies in, and where: the writer
// copies such bytes file to file, inside the kernel.
struct FileOrigin {
  const InputWindow* window;
  const std::uint8_t* base;  // the window's first byte in memory
  std::int64_t offset;       // of the string's first byte in the file
};
// Where `s`, a string of `window` (whose first byte is at `base`), lies.
inline FileOrigin originIn(const InputWindow* window, const std::uint8_t* base,
                           const ByteString& s) {
  return {window, base, window->offset + (s.data() - base)};
}
std::optional<FileOrigin> fileOrigin(const ByteString& s);

}  // namespace Quarnel::support
