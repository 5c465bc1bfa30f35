// Files as the system uses them: inputs read in large chunks on demand, outputs
// written in order, and a process-wide table of open files by device and inode
// that allows any number of readers or one writer.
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
#include <vector>

#include "support/BEReader.hpp"
#include "support/ByteString.hpp"
#include "support/Failure.hpp"

namespace support {

// The error class in words for an errno value, e.g. "does not exist" for ENOENT.
const char* errorClass(int err);
// The failure of a file operation on `path`, from errno value `err`.
Failure ioFailure(const std::string& path, const char* operation, int err);

// Opens `path` for reading and returns its contents as a lazily read input: each
// chunk is what one read call of up to kChunkSize bytes returns, made only when
// decoding asks for more. The file is closed when a read meets its end or when
// the source is dropped; one dropped before its end still counts in the table
// until the process ends.
// A directory is refused at open as "inappropriate type (Is a directory)".
std::shared_ptr<ChunkSource> openInput(const std::string& path, const char* operation);
inline constexpr std::size_t kChunkSize = 256 * 1024;

// An output file: opened without truncating, checked against the table, then
// truncated when it is a regular file, so a refused open never empties a file.
// Chunks are gathered and written with writev, a call per 1 MiB, IOV_MAX chunks
// or 8 distinct buffers kept alive by them, whichever comes first; close() (or
// destruction) writes what was given and closes, so after a failure the file
// holds exactly the chunks given to it before the failure.
class OutputFile {
 public:
  OutputFile(const std::string& path, const char* operation);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  void write(const ByteString& chunk);
  // Writes what is gathered, then overwrites 4 bytes at `offset` with v, big-endian.
  void patchI32(std::int64_t offset, std::int32_t v);
  void close();

 private:
  void flush();

  std::string path_;
  int fd_ = -1;
  std::uint64_t dev_ = 0, ino_ = 0;
  std::vector<ByteString> pending_;  // kept alive until written
  std::size_t pendingBytes_ = 0;
  // The distinct buffers the pending chunks keep alive: each may be a whole
  // input chunk, so their number, not just the bytes written, bounds memory.
  std::vector<const void*> pinned_;
};

}  // namespace support
