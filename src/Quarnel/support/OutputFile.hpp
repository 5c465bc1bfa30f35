// An output file, written in order from its first byte.
//
// A regular file (or one still to be made) is written as a new temporary file
// beside it, named after it ("<name>.tmp" and six characters), and renamed over
// it when the output is closed, however the writing ended: another process or
// an interrupted run never sees nor leaves a half-written output under the
// name, and the new file gets the permissions of a new file (0666 less the
// umask). A symbolic link is followed to the file it names, which is replaced
// while the link stays. Anything else (a device, a pipe) is written in place.
//
// Opening checks an existing file against the table of open files
// (support/FileLock.hpp) before anything is created, so a refused or failed open
// leaves an existing file as it was; a failed open raises
// "<path>: <operation>: <class> (<detail>)".
//
// Chunks are gathered and written with writev, in batches of about 1 MiB:
// chunks below 64 KiB made in memory are copied into a staging buffer of the
// file's own, others (and every string of an input's window) are written from
// where they lie and kept alive until then, at most kMaxPinned buffers at a
// time. Small chunks between two strings of one window that equal the window's
// bytes there (paddings) are written from the window, so that a well-formed
// input goes out in a few long iovecs. Strings of an input mapped rather than read in (a span
// longer than a window) are never brought into memory: runs of them that follow each other in the
// input are copied file to file inside the kernel (copy_file_range, or read and written where the
// kernel cannot). Once an output has more than a batch, batches and runs are written on a thread of
// its own, in order, while the caller goes on; a failure there is raised at a later write, or at
// close(). close() (or destruction) writes what was given and closes: after a failure the file
// holds exactly the chunks given before the one that failed.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/support/ByteString.hpp"

namespace Quarnel::support {

struct InputDescriptor;

namespace detail {
// A temporary file in the list that removeTemporaryOutputs() walks.
struct TempEntry {
  const char* path = nullptr;
  TempEntry* next = nullptr;
};
}  // namespace detail

class OutputFile {
 public:
  OutputFile(const std::string& path, const char* operation);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes; a failure then is dropped, as another one is on its way out.
  ~OutputFile();

  void write(const ByteString& chunk);
  // Writes what is gathered, then overwrites 4 bytes at `offset` with v, big-endian.
  void patchI32(std::int64_t offset, std::int32_t v);
  // Writes what is gathered, closes, and renames the temporary file over the
  // output; the first failure on the way is raised after the rename.
  void close();

  // Chunks made in memory below kCopyBelow are copied rather than kept alive:
  // keeping many small buffers alive frees them in bursts, and the allocator
  // gives that memory back and takes it anew, which costs more than copying.
  // Buffers, batches and runs are tiny in the fuzz build, so that outputs of a
  // few KiB keep chunks alive and are written on the writer's thread.
#ifdef QUARNEL_TINY_IO
  static constexpr std::size_t kCopyBelow = 512;
  static constexpr std::size_t kStagingSize = 4 << 10;
  static constexpr std::size_t kFlushAt = 1 << 10;
  static constexpr std::int64_t kCopyAt = 2 << 10;
#else
  static constexpr std::size_t kCopyBelow = 64 * 1024;
  static constexpr std::size_t kStagingSize = 1 << 20;
  static constexpr std::size_t kFlushAt = 1 << 20;
  static constexpr std::int64_t kCopyAt = 16 << 20;
#endif
  // Buffers kept alive at most, in the batch gathered and the one being written.
  static constexpr std::size_t kMaxPinned = 16;

 private:
  class Writer;
  struct Batch;

  void openInPlace(const char* operation);
  int createTemporary();
  void append(const std::uint8_t* data, std::size_t size);
  void stage(const ByteString& chunk);
  void pin(const ByteString& chunk);
  // Whether the staged bytes just gathered equal the window's bytes between
  // the last window string and `chunk`: then they are taken from the window.
  bool joinsWindow(const ByteString& chunk);
  void writeMapped(const ByteString& chunk);
  // Writes what is gathered, then the run: on the writer thread when more is
  // to come and the output is long, else before it returns.
  void flush(bool moreToCome = false);
  // Waits for the writer thread; raises a failure of its, dropping what is gathered.
  void finishWriting();
  void dropGathered();

  std::string path_;    // as given; failures name it
  std::string target_;  // the file replaced: path_ with symbolic links followed
  std::string temp_;    // the temporary file, while it is not renamed; "" in place
  int fd_ = -1;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> locked_;  // device and inode held
  detail::TempEntry entry_;

  // The batch being gathered: iovecs in order over the staging buffer and the
  // buffers kept alive, one entry per distinct buffer.
  std::vector<iovec> iov_;
  std::size_t gathered_ = 0;
  std::vector<ByteString> pinned_;
  std::shared_ptr<std::uint8_t[]> staging_, spareStaging_;
  std::size_t stagingSize_ = 0;
  std::size_t staged_ = 0;
  bool stagingPinned_ = false;  // by the batch gathered

  // A buffer last seen not to be an input's (the encoder's), so that its
  // chunks are not asked again.
  const void* plainStorage_ = nullptr;
  // Where the last window string gathered ends, and the staged bytes after it.
  const void* windowStorage_ = nullptr;
  const std::uint8_t* windowEnd_ = nullptr;
  std::size_t stagedAfterWindow_ = 0;

  // Bytes of a mapped input to copy after what is gathered: [start, end) of the file.
  struct Run {
    std::shared_ptr<const InputDescriptor> file;
    std::int64_t start = 0, end = 0;
  };
  std::optional<Run> run_;
  std::unique_ptr<std::uint8_t[]> spare_;  // for copies the kernel cannot make here
  std::unique_ptr<Writer> writer_;         // made for the first batch of a long output
  bool noWriter_ = false;                  // no thread could be had: all is written in place
};

// Removes the temporary file of every output not yet closed, leaving each
// output's name as it was. Async-signal-safe, for a handler of a signal that
// ends the process (the tool's handles SIGINT, SIGTERM and SIGHUP).
void removeTemporaryOutputs() noexcept;

}  // namespace Quarnel::support
