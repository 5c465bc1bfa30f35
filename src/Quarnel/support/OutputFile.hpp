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
// (Quarnel/support/FileLock.hpp) before anything is created, so a refused or
// failed open leaves an existing file as it was; a failed open raises
// "<path>: <operation>: <class> (<detail>)".
//
// Chunks are gathered into batches of about IOSizes::batch bytes and written
// with writev: chunks made in memory below IOSizes::copyBelow are copied into
// the batch's own buffer, others (and every string of an input's window) are
// written from where they lie and kept alive until then, a bounded number at a
// time. Small chunks between two strings of one window that equal the window's
// bytes there (paddings) are written from the window, so that a well-formed
// input goes out in a few long iovecs. Spans of an input that were not read into
// memory are copied file to file inside the kernel. Once an output has more
// than a batch, batches are written on a thread of its own, in order, while the
// caller goes on.
//
// A failure stays: the first failed write is raised at the next write (or at
// once), and again at every later write and at close(); nothing given after
// what it dropped is written. close() (or destruction) writes what was given
// and closes. A write failure names the output; a span of an input that was
// cut short meanwhile, or could not be read, names the input.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/File.hpp"

namespace Quarnel::support {

template <class Job>
class IOQueue;

namespace detail {
struct TempEntry;
}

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

  // Buffers kept alive at most: half in the batch gathered, half in those
  // handed to the writing thread.
  static constexpr std::size_t kMaxPinned = 16;

  struct Batch;
  struct Job;

 private:
  void openInPlace(const char* operation);
  int createTemporary();
  void raiseIfFailed() const;
  void fail(std::exception_ptr failure);
  void stage(const ByteString& chunk);
  void pin(const ByteString& chunk);
  // Whether the staged bytes just gathered equal the window's bytes between
  // the last window string and `chunk`: then they are taken from the window.
  bool joinsWindow(const ByteString& chunk);
  void copySpan(const ByteString& chunk);
  // Writes what is gathered: on the writing thread when more is to come and
  // the output is long, else before it returns.
  void flush(bool moreToCome);
  // Takes back the oldest batch from the writing thread, once written.
  void reclaimOldest();
  // Waits until the writing thread has written everything.
  void finishWriting();

  std::string path_;    // as given; failures name it
  std::string target_;  // the file replaced: path_ with symbolic links followed
  std::string temp_;    // the temporary file, while it is not renamed; "" in place
  int fd_ = -1;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> locked_;  // device and inode held
  detail::TempEntry* entry_ = nullptr;
  IOSizes sizes_;
  std::exception_ptr failure_;  // the first failure, raised at every later call

  std::unique_ptr<Batch> batch_;  // being gathered
  // Where the last window string gathered ends, and the staged bytes after it.
  const void* windowStorage_ = nullptr;
  const std::uint8_t* windowEnd_ = nullptr;
  std::size_t stagedAfterWindow_ = 0;

  std::unique_ptr<IOQueue<Job>> writer_;  // made for the first batch of a long output
  bool noWriter_ = false;                   // no thread could be had: all is written in place
  std::size_t batchesInPlace_ = 0;          // before there is a thread
  std::size_t queuedPins_ = 0;              // buffers the batches handed to it keep alive
  std::vector<std::unique_ptr<Batch>> spares_;  // batches written, their room kept
};

// Removes the temporary file of every output not yet closed, leaving each
// output's name as it was. Async-signal-safe, for a handler of a signal that
// ends the process (the tool's handles SIGINT, SIGTERM and SIGHUP), on any thread.
void removeTemporaryOutputs() noexcept;

}  // namespace Quarnel::support
