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
// Bytes of a regular input (strings cut from its windows) are not written from
// memory: runs of them that follow each other in the input are copied file to
// file inside the kernel (copy_file_range, or read and written where the kernel
// cannot), so a read's data is copied once. Bytes made in memory (header
// fields, paddings) that equal the input's bytes just after such a run extend
// the run instead of breaking it: a well-formed input goes out as a few long
// copies. A run of kCopyAt bytes is copied on a thread of its own while the
// caller goes on (one at a time; the next write to the file waits for it, and
// its failure is raised there). Other bytes are gathered and written with writev:
// chunks below 64 KiB are copied into a staging buffer of the file's own,
// larger ones are written from where they lie and kept alive until then. A
// call is made per 1 MiB gathered, IOV_MAX iovecs, a full staging buffer or 8
// distinct buffers kept alive, and a copy per 16 MiB of a run, so memory stays
// bounded whatever the chunks hold on to. close() (or destruction) writes what
// was given and closes: after a failure the file holds exactly the chunks given
// before it.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ByteString.hpp"

namespace support {

struct InputWindow;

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

  // Chunks below this size are copied rather than kept alive. Keeping slices
  // of input chunks alive until a write frees those chunks in bursts, and the
  // allocator gives that memory back and takes it anew: the page faults that
  // follow cost more than copying.
  static constexpr std::size_t kCopyBelow = 64 * 1024;
  static constexpr std::size_t kStagingSize = 1 << 20;
  static constexpr std::size_t kFlushAt = 1 << 20;
  static constexpr std::size_t kMaxPinned = 8;
  static constexpr std::int64_t kCopyAt = 16 << 20;

 private:
  void openInPlace(const char* operation);
  int createTemporary();
  void append(const std::uint8_t* data, std::size_t size);
  void writeFromMemory(const ByteString& chunk);
  // Whether `chunk`'s bytes are the input's just after the run: then they join it.
  bool extendsRun(const ByteString& chunk);
  // Writes what is gathered, then copies the run: in the background when more
  // is to come (a long run), else before it returns.
  void flush(bool inBackground = false);
  // Waits for the copy under way; raises its failure, dropping what is gathered.
  void finishCopy();

  std::string path_;    // as given; failures name it
  std::string target_;  // the file replaced: path_ with symbolic links followed
  std::string temp_;    // the temporary file, while it is not renamed; "" in place
  int fd_ = -1;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> locked_;  // device and inode held
  detail::TempEntry entry_;

  std::vector<iovec> iov_;  // what is gathered, in order
  std::size_t gathered_ = 0;
  std::unique_ptr<std::uint8_t[]> staging_;
  std::size_t stagingSize_ = 0;
  std::size_t staged_ = 0;
  // The larger chunks gathered, one per distinct buffer: each may keep a whole
  // input chunk alive, so their number, not just the bytes, bounds memory.
  std::vector<ByteString> pinned_;

  // Bytes of a regular input to copy after what is gathered: [start, end) of
  // the file, and the last string of it given, whose window shows the input's
  // bytes around the run's end.
  struct Run {
    std::int64_t start = 0, end = 0;
    ByteString last;
    const InputWindow* window = nullptr;  // last's
    const std::uint8_t* base = nullptr;   // the window's first byte in memory
  };
  std::optional<Run> run_;
  std::future<void> copying_;  // the copy of the run before, while it is made
  // A buffer last seen not to be an input window (the encoder's), so that its
  // chunks are not asked again.
  const void* plainStorage_ = nullptr;
};

// Removes the temporary file of every output not yet closed, leaving each
// output's name as it was. Async-signal-safe, for a handler of a signal that
// ends the process (the tool's handles SIGINT, SIGTERM and SIGHUP).
void removeTemporaryOutputs() noexcept;

}  // namespace support
