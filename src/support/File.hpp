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
#include <string>
#include <vector>

#include "support/BEReader.hpp"
#include "support/ByteString.hpp"
#include "support/Failure.hpp"
#include "support/OutputFile.hpp"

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

}  // namespace support
