// SFF (Standard Flowgram Format) files: the records, their decoders and
// encoders, the plain reader, the recovering reader that finds each read after
// the first by its header, and the writers.
//
// Records are immutable values that share their storage: copying one is cheap,
// and a byte string in a record may be a view into the input chunk it was read
// from. A decoded header record arrives before its fields are read: its fields
// are decoded on first use, in file order, and keep their values; a field whose
// decoding failed raises the same failure at every later use, while the fields
// before it stay usable. A common header checks its magic number and version
// before any field behind them.
//
// A decoder takes a big-endian reader positioned at the start of what it decodes
// and yields the value together with the reader state after it (Decoded). That
// state is computed on first use, so a failure in the bytes between a value and
// the next one (a header's or a read's padding) surfaces where the next value is
// read.
//
// Reads are not retained: a file's read sequence decodes its reads afresh at
// every iteration, one at a time as the iterator steps onto them, and each read
// is a value of its own that stays valid after the iterator has moved on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quarnel/support/BEReader.hpp"
#include "Quarnel/support/BEWriter.hpp"
#include "Quarnel/support/ByteString.hpp"
#include "Quarnel/support/ChunkedBytes.hpp"
#include "Quarnel/support/File.hpp"
#include "Quarnel/support/OutputFile.hpp"
#include "Quarnel/support/Lazy.hpp"

namespace Quarnel::Sequence {

inline constexpr std::int32_t sffMagic = 0x2E736666;  // ".sff"
inline constexpr std::array<std::int32_t, 1> supportedVersions{1};

// What a decoder yields: the value and the reader state after it.
template <class T>
struct Decoded {
  T value;
  support::Lazy<support::BEReader> rest;
};

namespace detail {
struct Fields;  // the decoded fields of a header record
struct Codec;   // builds records from their fields
}  // namespace detail

// The common header of a file. The magic number, version and header length of
// the file are not held: the decoder checks the first two and uses the third only
// to skip the padding; the encoder writes constants and a recomputed length.
class CommonHeader {
 public:
  CommonHeader(std::int64_t index_offset, std::int32_t index_length, std::int32_t num_reads,
               std::int16_t key_length, std::int16_t flow_length, std::uint8_t flowgram_fmt,
               support::ByteString flow, support::ByteString key);

  std::int64_t index_offset() const;
  std::int32_t index_length() const;
  std::int32_t num_reads() const;
  std::int16_t key_length() const;
  std::int16_t flow_length() const;
  std::uint8_t flowgram_fmt() const;
  support::ByteString flow() const;
  support::ByteString key() const;

  // Reads nothing yet; the state after it is the one after the header's padding.
  static Decoded<CommonHeader> get(support::BEReader r);
  // Writes index offset 0 and index length 0 (no index follows), the header
  // length recomputed from the flow and key lengths, and zero padding.
  void put(support::BEWriter& w) const;

 private:
  friend struct detail::Codec;
  explicit CommonHeader(support::Lazy<detail::Fields> fields) : fields_(std::move(fields)) {}
  support::Lazy<detail::Fields> fields_;
};

// One read's header. The read header length of the file is not held.
class ReadHeader {
 public:
  ReadHeader(std::int16_t name_length, std::int32_t num_bases, std::int16_t clip_qual_left,
             std::int16_t clip_qual_right, std::int16_t clip_adapter_left,
             std::int16_t clip_adapter_right, support::ByteString read_name);

  std::int16_t name_length() const;
  std::int32_t num_bases() const;
  std::int16_t clip_qual_left() const;
  std::int16_t clip_qual_right() const;
  std::int16_t clip_adapter_left() const;
  std::int16_t clip_adapter_right() const;
  support::ByteString read_name() const;

  // Reads nothing yet; the state after it is the one after the header's padding.
  static Decoded<ReadHeader> get(support::BEReader r);
  // Writes the header with its length recomputed from `name_length` and zero padding.
  void put(support::BEWriter& w) const;

 private:
  friend struct detail::Codec;
  explicit ReadHeader(support::Lazy<detail::Fields> fields) : fields_(std::move(fields)) {}
  support::Lazy<detail::Fields> fields_;
};

// One read. Nothing checks that the strings agree with the header's counts:
// trimming, for one, keeps the header of the untrimmed read. A cheap handle:
// copies share the one read.
class ReadBlock {
 public:
  ReadBlock(ReadHeader read_header, support::ByteString flow_data, support::ByteString flow_index,
            support::ChunkedBytes bases, support::ChunkedBytes quality);

  const ReadHeader& read_header() const { return header_; }
  const support::ByteString& flow_data() const { return data().flow_data; }
  const support::ByteString& flow_index() const { return data().flow_index; }
  const support::ChunkedBytes& bases() const { return data().bases; }
  const support::ChunkedBytes& quality() const { return data().quality; }

 private:
  friend struct detail::Codec;
  friend struct RBI;
  struct Data {
    Data() = default;
    Data(support::ByteString f, support::ByteString i, support::ChunkedBytes b,
         support::ChunkedBytes q)
        : flow_data(std::move(f)),
          flow_index(std::move(i)),
          bases(std::move(b)),
          quality(std::move(q)) {}
    // Cut from `verbatim` on first use, when they are not yet.
    mutable support::ByteString flow_data;
    mutable support::ByteString flow_index;
    mutable support::ChunkedBytes bases;
    mutable support::ChunkedBytes quality;
    mutable bool cut = true;
    // The block up to its padding as it stood in the input, when those are
    // the bytes the encoder writes for it with this flow count (doubled): then
    // it hands them out whole. Its data start `dataAt` bytes in.
    support::ByteString verbatim;
    std::int64_t verbatimTwoFlowCount = 0;
    std::int64_t dataAt = 0;
    std::int64_t numBases = 0;
  };
  const Data& data() const {
    if (!data_->cut) cutData();
    return *data_;
  }
  void cutData() const;
  ReadBlock(ReadHeader header, std::shared_ptr<const Data> data)
      : header_(std::move(header)), data_(std::move(data)) {}
  ReadHeader header_;
  std::shared_ptr<const Data> data_;
};

// A sequence of values decoded one after another, each from the state the one
// before it left. Its length is known before any entry is decoded (computing it
// may read a count from a header). A sequence holds no entry: every iteration
// decodes the entries afresh as it steps onto them, and an iterator holds only
// the entry it is on. When entry k fails, it and every later entry raise that
// failure, and the entries before it stay usable.
template <class T>
class Sequence {
 public:
  // Decodes entry k (from 1) from the reader state the entry before it left.
  using Step = std::function<Decoded<T>(std::int64_t k, support::BEReader r)>;

 private:
  struct Plan {
    support::Lazy<std::int64_t> count;
    std::optional<support::Lazy<support::BEReader>> start;
    Step step;
    std::shared_ptr<const std::vector<T>> values;  // a sequence of known values
  };

 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = T;
    using iterator_category = std::input_iterator_tag;

    iterator() = default;
    // Decodes the entry on first use and raises its failure. The value is the
    // caller's own: it stays valid when the iterator moves on.
    T operator*() const;
    struct Arrow {
      T value;
      const T* operator->() const { return &value; }
    };
    Arrow operator->() const { return {**this}; }
    // Moves on; decodes the entry left behind if nobody did, but never raises:
    // a failed entry's failure belongs to its use and to every later entry.
    iterator& operator++();
    void operator++(int) { ++*this; }
    // The end test may compute the length, and raise its failure.
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.atEnd(); }

   private:
    friend class Sequence;
    bool atEnd() const;
    std::shared_ptr<const Plan> plan_;
    std::int64_t k_ = 1;
    std::optional<support::Lazy<Decoded<T>>> entry_;  // unset for a sequence of known values
  };

  // An empty sequence.
  Sequence() = default;
  // A sequence of known values.
  explicit Sequence(std::vector<T> values);
  // `count` entries decoded by `step`, the first from `start`. Nothing runs until used.
  Sequence(support::Lazy<std::int64_t> count, support::Lazy<support::BEReader> start, Step step);

  iterator begin() const;
  std::default_sentinel_t end() const { return {}; }
  // The number of entries; decodes none of them.
  std::int64_t size() const;
  bool empty() const { return size() == 0; }
  // The first n entries (all when there are fewer), decoded the same way.
  Sequence take(std::int64_t n) const;
  // The reader state after the last entry: decodes every entry, raising the
  // first failure. A sequence of known values ends on an empty input.
  support::BEReader endState() const;

 private:
  explicit Sequence(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {}
  std::shared_ptr<const Plan> plan_;
};

// The reads of a file in file order.
using ReadBlocks = Sequence<ReadBlock>;

// A whole file; its parts are taken by position.
struct SFF {
  CommonHeader common_header;
  ReadBlocks read_blocks;

  // The standard reader: the common header, then max(num_reads, 0) reads, each
  // decoded where it stands. The state after it is the one after the last
  // read's padding.
  static Decoded<SFF> get(support::BEReader r);
  // The common header, then every read block in order, one at a time.
  void put(support::BEWriter& w) const;
};

// A read block with the flow count of its file, as the block encoder takes it.
struct RBI {
  std::int64_t flow_count;
  ReadBlock block;

  // A read block is never decoded on its own: this always fails.
  [[noreturn]] static Decoded<RBI> get(support::BEReader r);
  void put(support::BEWriter& w) const;
};

// The result of the recovering reader.
class RSFF {
 public:
  explicit RSFF(SFF unRecovered) : unRecovered_(std::move(unRecovered)) {}
  const SFF& unRecovered() const { return unRecovered_; }

  // The recovering reader (see recoverSFF). The state after it is the one after
  // the last read's padding.
  static Decoded<RSFF> get(support::BEReader r);
  // Fails with "You should not serialize an RSFF".
  [[noreturn]] void put(support::BEWriter& w) const;

 private:
  SFF unRecovered_;
};

// The first 20 bytes of a candidate read header, the name cut to its first four
// bytes (whatever the name length says).
class PartialReadHeader {
 public:
  PartialReadHeader(std::int16_t pread_header_lenght, std::int16_t pname_length,
                    std::int32_t pnum_bases, std::int16_t pclip_qual_left,
                    std::int16_t pclip_qual_right, std::int16_t clip_adapter_left,
                    std::int16_t pclip_adapter_right, support::ByteString pread_name);

  std::int16_t _pread_header_lenght() const;
  std::int16_t _pname_length() const;
  std::int32_t _pnum_bases() const;
  std::int16_t _pclip_qual_left() const;
  std::int16_t _pclip_qual_right() const;
  std::int16_t _clip_adapter_left() const;
  std::int16_t _pclip_adapter_right() const;
  support::ByteString _pread_name() const;

  // Reads nothing yet; the state after it is the one after the 20 bytes.
  static Decoded<PartialReadHeader> get(support::BEReader r);
  // Fails with "You should not serialize a PartialReadHeader".
  [[noreturn]] void put(support::BEWriter& w) const;

 private:
  friend struct detail::Codec;
  explicit PartialReadHeader(support::Lazy<detail::Fields> fields) : fields_(std::move(fields)) {}
  support::Lazy<detail::Fields> fields_;
};

// ---- The standard reader -------------------------------------------------

// One read where it stands: its header, a flowgram of 2 x flowCount bytes, the
// flow index, bases and quality values (the last two cut short at the end of the
// input without failing). The state after it skips the read's zero padding, so
// a short padding fails whoever reads on, not this read.
Decoded<ReadBlock> getReadBlock(std::int64_t flowCount, support::BEReader r);

// Runs `count` decoders one after another, the k-th (from 1) being
// decode(k, ·), each on first use of its value.
template <class T>
Decoded<Sequence<T>> decodeInSequence(support::Lazy<std::int64_t> count,
                                      typename Sequence<T>::Step decode, support::BEReader r);
// The same over a list of decoders.
template <class T>
Decoded<Sequence<T>> decodeInSequence(
    std::vector<std::function<Decoded<T>(support::BEReader)>> decoders, support::BEReader r);

// Opens the file (a failed open is raised at once) and returns its SFF record,
// decoded with SFF::get as its values are used.
SFF readSFF(const std::string& path);

// ---- The read-header finder and the recovering reader ----------------------

// The first four bytes of a name as characters, fewer when it is shorter.
std::string namePrefix(const support::ByteString& name);
// Whether the name bytes begin with the prefix (at most its first 4 characters
// are compared, as bytes, with no case folding; an empty prefix matches all).
bool namePrefixMatches(const support::ByteString& name, std::string_view prefix);
// From the probe (at most 20 bytes taken from the input just before `r`),
// moves one byte at a time until 20 bytes form a plausible read header: a
// header length of at least 20, a name length above zero and a name beginning
// with `prefix`. Yields that header, decoded on use from its own bytes (failure
// positions count from its first byte), and the state just after its last byte.
Decoded<ReadHeader> findReadHeader(std::string_view prefix, const support::ChunkedBytes& probe,
                                   support::BEReader r);
// The expected prefix of every read after the first.
std::string readNamePrefix(const ReadBlock& first);
// One read after the first: a 20-byte probe, the header that findReadHeader
// accepts, then the read's data as getReadBlock decodes them.
Decoded<ReadBlock> getRecoveredRead(std::int64_t flowCount, std::int64_t twoFlowCount,
                                    std::string_view prefix, support::BEReader r);
// Opens the file (a failed open is raised at once) and returns what the
// recovering reader makes of it: the common header, the first read as stored,
// then max(num_reads, 1) - 1 reads each found by its header.
SFF recoverSFF(const std::string& path);

// ---- Writers ----------------------------------------------------------------

// Opens `path` as a support::OutputFile (a new file that replaces it when
// closed), then streams the encoding of `file` into it as the reads are
// decoded. On a failure the file keeps every chunk handed out before it, is
// closed (and so put in place), and the failure goes on; when writing those
// chunks fails, that failure came first and is the one that goes on.
void writeSFF(const std::string& path, const SFF& file);
// Writes the header and then each block on an encoder of its own, counting the
// blocks, then overwrites the read count (bytes 20 to 23) with that count
// before the file is put in place.
std::int64_t writeSFFPrime(const std::string& path, const SFF& file);
// The block loop of writeSFFPrime: writes every block in order and counts them
// (a 32-bit count that wraps).
std::int32_t writeReadsCounting(support::OutputFile& out, std::int64_t flowCount,
                                const ReadBlocks& blocks);
// Reads `path` with readSFF and writes it again to `path` + ".out".
void convert(const std::string& path);

// ---- Templates ----------------------------------------------------------------

template <class T>
Sequence<T>::Sequence(std::vector<T> values) {
  auto shared = std::make_shared<const std::vector<T>>(std::move(values));
  const auto n = static_cast<std::int64_t>(shared->size());
  plan_ = std::make_shared<const Plan>(Plan{n, std::nullopt, nullptr, std::move(shared)});
}

template <class T>
Sequence<T>::Sequence(support::Lazy<std::int64_t> count, support::Lazy<support::BEReader> start,
                      Step step)
    : plan_(std::make_shared<const Plan>(
          Plan{std::move(count), std::move(start), std::move(step), nullptr})) {}

template <class T>
std::int64_t Sequence<T>::size() const {
  return plan_ ? plan_->count.get() : 0;
}

template <class T>
typename Sequence<T>::iterator Sequence<T>::begin() const {
  iterator it;
  it.plan_ = plan_;
  if (plan_ && !plan_->values) {
    it.entry_ = support::Lazy<Decoded<T>>::defer(
        [plan = plan_] { return plan->step(1, plan->start->get()); });
  }
  return it;
}

template <class T>
bool Sequence<T>::iterator::atEnd() const {
  return !plan_ || k_ > plan_->count.get();
}

template <class T>
T Sequence<T>::iterator::operator*() const {
  if (plan_->values) return (*plan_->values)[static_cast<std::size_t>(k_ - 1)];
  return entry_->get().value;
}

template <class T>
typename Sequence<T>::iterator& Sequence<T>::iterator::operator++() {
  if (atEnd()) return *this;
  if (entry_) {
    try {
      entry_->get();  // lets the entry before it go
    } catch (...) {
      // Raised again by this entry's use and by the next entry.
    }
    entry_ = support::Lazy<Decoded<T>>::defer([plan = plan_, previous = *entry_, k = k_ + 1] {
      return plan->step(k, previous.get().rest.get());
    });
  }
  ++k_;
  return *this;
}

template <class T>
Sequence<T> Sequence<T>::take(std::int64_t n) const {
  if (!plan_) return {};
  Plan plan = *plan_;
  plan.count = plan_->count.map([n](std::int64_t c) { return std::min(c, n); });
  return Sequence(std::make_shared<const Plan>(std::move(plan)));
}

template <class T>
support::BEReader Sequence<T>::endState() const {
  if (!plan_ || plan_->values) return {};
  if (plan_->count.get() <= 0) return plan_->start->get();
  // Every entry is used on the way, so that the first failure ends the walk.
  iterator it = begin();
  for (std::int64_t k = 1; k < plan_->count.get(); ++k) {
    it.entry_->get();
    ++it;
  }
  return it.entry_->get().rest.get();
}

template <class T>
Decoded<Sequence<T>> decodeInSequence(support::Lazy<std::int64_t> count,
                                      typename Sequence<T>::Step decode, support::BEReader r) {
  Sequence<T> seq(std::move(count), support::Lazy<support::BEReader>(std::move(r)),
                  std::move(decode));
  return {seq, support::Lazy<support::BEReader>::defer([seq] { return seq.endState(); })};
}

template <class T>
Decoded<Sequence<T>> decodeInSequence(
    std::vector<std::function<Decoded<T>(support::BEReader)>> decoders, support::BEReader r) {
  auto shared = std::make_shared<const std::vector<std::function<Decoded<T>(support::BEReader)>>>(
      std::move(decoders));
  return decodeInSequence<T>(
      support::Lazy<std::int64_t>(static_cast<std::int64_t>(shared->size())),
      [shared](std::int64_t k, support::BEReader in) {
        return (*shared)[static_cast<std::size_t>(k - 1)](std::move(in));
      },
      std::move(r));
}

}  // namespace Quarnel::Sequence
