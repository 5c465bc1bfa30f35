#include "Quarnel/Sequence/SFF.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "support/Failure.hpp"

namespace Quarnel::Sequence {

using support::Failure;

namespace {

// Floor modulo by 8: 0 to 7 also for a negative sum.
std::int64_t mod8(std::int64_t s) {
  return ((s % 8) + 8) % 8;
}
std::int64_t padTo8(std::int64_t s) {
  std::int64_t r = mod8(s);
  return r > 0 ? 8 - r : 0;
}
// The wrapping 16-bit arithmetic of the header lengths.
std::int16_t wrap16(std::int64_t v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

// A record decoded in numbered steps, each on first demand, in order. A step
// that fails keeps its failure and raises it again for every later step; the
// values of earlier steps stay. Once every step has run, the reader is only
// kept for whoever asks for the state after the record.
template <class Self, int Steps>
class Staged {
 public:
  void runTo(int last) {
    if (done_ > last) return;
    if (error_) std::rethrow_exception(error_);
    try {
      for (; done_ <= last; ++done_) static_cast<Self*>(this)->step(done_, *reader_);
    } catch (...) {
      error_ = std::current_exception();
      reader_.reset();
      throw;
    }
  }
  // Runs every step and hands over the reader after the last one; the record
  // keeps no reader afterwards, so this is called once, by the record's
  // pending end state.
  BEReader takeReader() {
    runTo(Steps - 1);
    BEReader r = std::move(*reader_);
    reader_.reset();
    return r;
  }
  // The reader the remaining steps read from, while there is one.
  BEReader* reader() { return reader_ ? &*reader_ : nullptr; }

 protected:
  explicit Staged(BEReader r) : reader_(std::move(r)) {}
  Staged() : done_(Steps) {}  // built from values

 private:
  int done_ = 0;
  std::exception_ptr error_;
  std::optional<BEReader> reader_;
};

// The pending state after a header (or a probe): runs the record's remaining
// steps, then owes the skip of its padding to the next read.
template <class Impl>
class AfterHeader final : public support::PendingState {
 public:
  explicit AfterHeader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  BEReader resolve() override {
    if (!resolved_) {
      BEReader r = impl_->takeReader();
      r.deferSkip(impl_->paddingSkip());
      resolved_ = std::move(r);
      impl_.reset();  // the record no longer holds the input; neither do we
    }
    return *resolved_;
  }
  BEReader* source() override { return impl_ ? impl_->reader() : nullptr; }
  bool ownsSource() const override { return impl_ && impl_.use_count() == 1; }

 private:
  std::shared_ptr<Impl> impl_;
  std::optional<BEReader> resolved_;
};

std::string hex8(std::int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%8x", static_cast<unsigned>(static_cast<std::uint32_t>(v)));
  return buf;
}

std::string versionsText() {
  std::string out;
  for (std::int32_t v : supportedVersions) {
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

}  // namespace

// ---- CommonHeader -------------------------------------------------------------

struct CommonHeader::Impl : Staged<CommonHeader::Impl, 11> {
  enum Step {
    kMagic,
    kVersion,
    kIndexOffset,
    kIndexLength,
    kNumReads,
    kHeaderLength,
    kKeyLength,
    kFlowLength,
    kFlowgramFmt,
    kFlow,
    kKey
  };

  explicit Impl(BEReader r) : Staged(std::move(r)) {}
  Impl() = default;

  void step(int s, BEReader& r) {
    switch (s) {
      case kMagic: {
        std::int32_t magic = r.i32();
        if (magic != sffMagic)
          throw Failure("Incorrect magic number - got " + hex8(magic) + ", expected " +
                        hex8(sffMagic));
        break;
      }
      case kVersion: {
        std::int32_t version = r.i32();
        if (std::find(supportedVersions.begin(), supportedVersions.end(), version) ==
            supportedVersions.end())
          throw Failure("Unexpected version - got " + std::to_string(version) +
                        ", supported are: " + versionsText());
        break;
      }
      case kIndexOffset:
        index_offset = r.i64();
        break;
      case kIndexLength:
        index_length = r.i32();
        break;
      case kNumReads:
        num_reads = r.i32();
        break;
      case kHeaderLength:
        header_length = r.i16();
        break;
      case kKeyLength:
        key_length = r.i16();
        break;
      case kFlowLength:
        flow_length = r.i16();
        break;
      case kFlowgramFmt:
        flowgram_fmt = r.u8();
        break;
      case kFlow:
        flow = r.exact(flow_length);
        break;
      case kKey:
        key = r.exact(key_length);
        break;
    }
  }
  // What the padding skip moves the position by; negative moves it back.
  std::int64_t paddingSkip() const {
    return wrap16(header_length - (31 + flow_length + key_length));
  }

  std::int64_t index_offset = 0;
  std::int32_t index_length = 0, num_reads = 0;
  std::int16_t header_length = 0, key_length = 0, flow_length = 0;
  std::uint8_t flowgram_fmt = 0;
  ByteString flow, key;
};

CommonHeader::CommonHeader(std::int64_t index_offset, std::int32_t index_length,
                           std::int32_t num_reads, std::int16_t key_length,
                           std::int16_t flow_length, std::uint8_t flowgram_fmt, ByteString flow,
                           ByteString key)
    : impl_(std::make_shared<Impl>()) {
  impl_->index_offset = index_offset;
  impl_->index_length = index_length;
  impl_->num_reads = num_reads;
  impl_->key_length = key_length;
  impl_->flow_length = flow_length;
  impl_->flowgram_fmt = flowgram_fmt;
  impl_->flow = std::move(flow);
  impl_->key = std::move(key);
}

std::int64_t CommonHeader::index_offset() const {
  impl_->runTo(Impl::kIndexOffset);
  return impl_->index_offset;
}
std::int32_t CommonHeader::index_length() const {
  impl_->runTo(Impl::kIndexLength);
  return impl_->index_length;
}
std::int32_t CommonHeader::num_reads() const {
  impl_->runTo(Impl::kNumReads);
  return impl_->num_reads;
}
std::int16_t CommonHeader::key_length() const {
  impl_->runTo(Impl::kKeyLength);
  return impl_->key_length;
}
std::int16_t CommonHeader::flow_length() const {
  impl_->runTo(Impl::kFlowLength);
  return impl_->flow_length;
}
std::uint8_t CommonHeader::flowgram_fmt() const {
  impl_->runTo(Impl::kFlowgramFmt);
  return impl_->flowgram_fmt;
}
ByteString CommonHeader::flow() const {
  impl_->runTo(Impl::kFlow);
  return impl_->flow;
}
ByteString CommonHeader::key() const {
  impl_->runTo(Impl::kKey);
  return impl_->key;
}

CommonHeader CommonHeader::get(BEReader& r) {
  auto impl = std::make_shared<Impl>(std::move(r));
  r = BEReader::pending(std::make_shared<AfterHeader<Impl>>(impl));
  return CommonHeader(std::move(impl));
}

void CommonHeader::put(BEWriter& w) const {
  w.i32(sffMagic);
  w.i32(supportedVersions.back());
  w.i64(0);
  // No index follows, and readers reject a zero index offset with a non-zero
  // index length, so the length goes out as 0 as well.
  w.i32(0);
  w.i32(num_reads());
  const std::int16_t flowLength = flow_length();
  const std::int16_t keyLength = key_length();
  const std::int16_t h0 = wrap16(31 + flowLength + keyLength);
  const std::int64_t padding = padTo8(h0);
  w.i16(wrap16(h0 + padding));
  w.i16(keyLength);
  w.i16(flowLength);
  w.u8(flowgram_fmt());
  w.bytes(flow());
  w.bytes(key());
  w.zeros(padding);
}

// ---- ReadHeader -----------------------------------------------------------------

struct ReadHeader::Impl : Staged<ReadHeader::Impl, 8> {
  enum Step {
    kHeaderLength,
    kNameLength,
    kNumBases,
    kClipQualLeft,
    kClipQualRight,
    kClipAdapterLeft,
    kClipAdapterRight,
    kReadName
  };

  explicit Impl(BEReader r) : Staged(std::move(r)) {}
  Impl() = default;

  void step(int s, BEReader& r) {
    switch (s) {
      case kHeaderLength:
        read_header_length = r.i16();
        break;
      case kNameLength:
        name_length = r.i16();
        break;
      case kNumBases:
        num_bases = r.i32();
        break;
      case kClipQualLeft:
        clip_qual_left = r.i16();
        break;
      case kClipQualRight:
        clip_qual_right = r.i16();
        break;
      case kClipAdapterLeft:
        clip_adapter_left = r.i16();
        break;
      case kClipAdapterRight:
        clip_adapter_right = r.i16();
        break;
      case kReadName:
        read_name = r.exact(name_length);
        break;
    }
  }
  std::int64_t paddingSkip() const { return wrap16(read_header_length - (16 + name_length)); }

  std::int16_t read_header_length = 0, name_length = 0;
  std::int32_t num_bases = 0;
  std::int16_t clip_qual_left = 0, clip_qual_right = 0, clip_adapter_left = 0,
               clip_adapter_right = 0;
  ByteString read_name;
};

ReadHeader::ReadHeader(std::int16_t name_length, std::int32_t num_bases,
                       std::int16_t clip_qual_left, std::int16_t clip_qual_right,
                       std::int16_t clip_adapter_left, std::int16_t clip_adapter_right,
                       ByteString read_name)
    : impl_(std::make_shared<Impl>()) {
  impl_->name_length = name_length;
  impl_->num_bases = num_bases;
  impl_->clip_qual_left = clip_qual_left;
  impl_->clip_qual_right = clip_qual_right;
  impl_->clip_adapter_left = clip_adapter_left;
  impl_->clip_adapter_right = clip_adapter_right;
  impl_->read_name = std::move(read_name);
}

std::int16_t ReadHeader::name_length() const {
  impl_->runTo(Impl::kNameLength);
  return impl_->name_length;
}
std::int32_t ReadHeader::num_bases() const {
  impl_->runTo(Impl::kNumBases);
  return impl_->num_bases;
}
std::int16_t ReadHeader::clip_qual_left() const {
  impl_->runTo(Impl::kClipQualLeft);
  return impl_->clip_qual_left;
}
std::int16_t ReadHeader::clip_qual_right() const {
  impl_->runTo(Impl::kClipQualRight);
  return impl_->clip_qual_right;
}
std::int16_t ReadHeader::clip_adapter_left() const {
  impl_->runTo(Impl::kClipAdapterLeft);
  return impl_->clip_adapter_left;
}
std::int16_t ReadHeader::clip_adapter_right() const {
  impl_->runTo(Impl::kClipAdapterRight);
  return impl_->clip_adapter_right;
}
ByteString ReadHeader::read_name() const {
  impl_->runTo(Impl::kReadName);
  return impl_->read_name;
}

ReadHeader ReadHeader::get(BEReader& r) {
  auto impl = std::make_shared<Impl>(std::move(r));
  r = BEReader::pending(std::make_shared<AfterHeader<Impl>>(impl));
  return ReadHeader(std::move(impl));
}

void ReadHeader::put(BEWriter& w) const {
  const std::int16_t nameLength = name_length();
  const std::int16_t h0 = wrap16(16 + nameLength);
  const std::int64_t padding = padTo8(h0);
  w.i16(wrap16(h0 + padding));
  w.i16(nameLength);
  w.i32(num_bases());
  w.i16(clip_qual_left());
  w.i16(clip_qual_right());
  w.i16(clip_adapter_left());
  w.i16(clip_adapter_right());
  w.bytes(read_name());
  w.zeros(padding);
}

// ---- PartialReadHeader -------------------------------------------------------

struct PartialReadHeader::Impl : Staged<PartialReadHeader::Impl, 8> {
  explicit Impl(BEReader r) : Staged(std::move(r)) {}
  Impl() = default;

  void step(int s, BEReader& r) {
    switch (s) {
      case 0:
        header_length = r.i16();
        break;
      case 1:
        name_length = r.i16();
        break;
      case 2:
        num_bases = r.i32();
        break;
      case 3:
        clip_qual_left = r.i16();
        break;
      case 4:
        clip_qual_right = r.i16();
        break;
      case 5:
        clip_adapter_left = r.i16();
        break;
      case 6:
        clip_adapter_right = r.i16();
        break;
      case 7:
        name = r.exact(4);
        break;
    }
  }
  std::int64_t paddingSkip() const { return 0; }  // the probe is 20 bytes, unpadded

  std::int16_t header_length = 0, name_length = 0;
  std::int32_t num_bases = 0;
  std::int16_t clip_qual_left = 0, clip_qual_right = 0, clip_adapter_left = 0,
               clip_adapter_right = 0;
  ByteString name;
};

PartialReadHeader::PartialReadHeader(std::int16_t pread_header_lenght, std::int16_t pname_length,
                                     std::int32_t pnum_bases, std::int16_t pclip_qual_left,
                                     std::int16_t pclip_qual_right, std::int16_t clip_adapter_left,
                                     std::int16_t pclip_adapter_right, ByteString pread_name)
    : impl_(std::make_shared<Impl>()) {
  impl_->header_length = pread_header_lenght;
  impl_->name_length = pname_length;
  impl_->num_bases = pnum_bases;
  impl_->clip_qual_left = pclip_qual_left;
  impl_->clip_qual_right = pclip_qual_right;
  impl_->clip_adapter_left = clip_adapter_left;
  impl_->clip_adapter_right = pclip_adapter_right;
  impl_->name = std::move(pread_name);
}

std::int16_t PartialReadHeader::_pread_header_lenght() const {
  impl_->runTo(0);
  return impl_->header_length;
}
std::int16_t PartialReadHeader::_pname_length() const {
  impl_->runTo(1);
  return impl_->name_length;
}
std::int32_t PartialReadHeader::_pnum_bases() const {
  impl_->runTo(2);
  return impl_->num_bases;
}
std::int16_t PartialReadHeader::_pclip_qual_left() const {
  impl_->runTo(3);
  return impl_->clip_qual_left;
}
std::int16_t PartialReadHeader::_pclip_qual_right() const {
  impl_->runTo(4);
  return impl_->clip_qual_right;
}
std::int16_t PartialReadHeader::_clip_adapter_left() const {
  impl_->runTo(5);
  return impl_->clip_adapter_left;
}
std::int16_t PartialReadHeader::_pclip_adapter_right() const {
  impl_->runTo(6);
  return impl_->clip_adapter_right;
}
ByteString PartialReadHeader::_pread_name() const {
  impl_->runTo(7);
  return impl_->name;
}

PartialReadHeader PartialReadHeader::get(BEReader& r) {
  auto impl = std::make_shared<Impl>(std::move(r));
  r = BEReader::pending(std::make_shared<AfterHeader<Impl>>(impl));
  return PartialReadHeader(std::move(impl));
}

void PartialReadHeader::put(BEWriter&) const {
  throw Failure("You should not serialize a PartialReadHeader");
}

// ---- Read blocks, SFF, RBI, RSFF ------------------------------------------------

namespace {
// The read data after a decoded header: the flowgram, flow index, bases and
// quality values, with the padding owed to the next read. Both readers decode a
// read's data here.
ReadBlock readBlockData(ReadHeader header, std::int64_t twoFlowCount, BEReader& r) {
  ByteString flowData = r.exact(twoFlowCount);
  const std::int64_t numBases = header.num_bases();
  ByteString flowIndex = r.exact(numBases);
  ChunkedBytes bases = r.upTo(numBases);
  ChunkedBytes quality = r.upTo(numBases);
  r.deferSkip(padTo8(twoFlowCount + 3 * numBases));
  return ReadBlock(std::move(header), std::move(flowData), std::move(flowIndex), std::move(bases),
                   std::move(quality));
}
}  // namespace

ReadBlock getReadBlock(std::int64_t flowCount, BEReader& r) {
  ReadHeader header = ReadHeader::get(r);
  return readBlockData(std::move(header), 2 * flowCount, r);
}

SFF SFF::get(BEReader& r) {
  CommonHeader header = CommonHeader::get(r);
  ReadBlocks blocks = decodeInSequence<ReadBlock>(
      [header] { return std::max<std::int64_t>(header.num_reads(), 0); },
      [header](std::int64_t, BEReader& in) { return getReadBlock(header.flow_length(), in); }, r);
  return SFF{std::move(header), std::move(blocks)};
}

namespace {
// The block encoder, on a block held elsewhere (an RBI would copy it).
void putReadBlock(std::int64_t flowCount, const ReadBlock& block, BEWriter& w) {
  const ReadHeader& header = block.read_header();
  header.put(w);
  const std::int64_t twoFlowCount = 2 * flowCount;
  w.bytes(block.flow_data());
  w.zeros(twoFlowCount - static_cast<std::int64_t>(block.flow_data().size()));
  w.bytes(block.flow_index());
  w.chunks(block.bases());
  w.chunks(block.quality());
  w.zeros(padTo8(twoFlowCount + 3 * static_cast<std::int64_t>(header.num_bases())));
}

void putBlocks(std::int64_t flowCount, ReadBlocks::iterator it, BEWriter& w) {
  for (; it != std::default_sentinel; ++it) putReadBlock(flowCount, *it, w);
}
}  // namespace

void SFF::put(BEWriter& w) const& {
  common_header.put(w);
  putBlocks(common_header.flow_length(), read_blocks.begin(), w);
}

void SFF::put(BEWriter& w) && {
  common_header.put(w);
  ReadBlocks::iterator first = std::exchange(read_blocks, ReadBlocks()).begin();
  putBlocks(common_header.flow_length(), std::move(first), w);
}

RBI RBI::get(BEReader&) {
  throw Failure("RBI cannot be decoded: a read block is only ever decoded with its file");
}

void RBI::put(BEWriter& w) const {
  putReadBlock(flow_count, block, w);
}

void RSFF::put(BEWriter&) const {
  throw Failure("You should not serialize an RSFF");
}

SFF readSFF(const std::string& path) {
  BEReader r(support::openInput(path, "openBinaryFile"));
  return SFF::get(r);
}

// ---- The read-header finder --------------------------------------------------

std::string namePrefix(const ByteString& name) {
  return std::string(name.view().substr(0, 4));
}

bool namePrefixMatches(const ByteString& name, std::string_view prefix) {
  if (prefix.empty() || name.empty()) return true;  // no pair to differ
  const std::size_t n = std::min({name.size(), prefix.size(), std::size_t{4}});
  return std::memcmp(name.data(), prefix.data(), n) == 0;
}

namespace {

constexpr std::size_t kWindow = 20;

std::int16_t be16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

// The name test as one masked comparison of the 4 name bytes (16-19), read
// big-endian, with the prefix's (at most 4) characters.
struct NameTest {
  explicit NameTest(std::string_view prefix) {
    const std::size_t n = std::min<std::size_t>(prefix.size(), 4);
    for (std::size_t i = 0; i < n; ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (24 - 8 * i);
      mask |= 0xFFu << (24 - 8 * i);
    }
  }
  bool operator()(const std::uint8_t* name) const {
    const std::uint32_t v = (std::uint32_t{name[0]} << 24) | (std::uint32_t{name[1]} << 16) |
                            (std::uint32_t{name[2]} << 8) | name[3];
    return (v & mask) == value;
  }
  std::uint32_t value = 0, mask = 0;
};

// Whether 20 bytes form a plausible read header: a header length (bytes 0-1) of
// at least 20, a name length (2-3) above 0, and a name (16-19) beginning with
// the prefix. All 20 bytes are there, so the order of the tests does not matter.
bool plausibleHeader(const std::uint8_t* p, const NameTest& name) {
  return name(p + 16) && be16(p) >= 20 && be16(p + 2) > 0;
}

// The same verdict on a window cut short by the end of the input, with the tests
// in the probe's order, each reading only the bytes it needs: the window is
// rejected, or fails with the position just past the first field it lacks,
// counted from the window's start. It is never accepted, the name being last.
void rejectShortWindow(const std::uint8_t* p, std::size_t n) {
  if (n < 2) support::throwTooFewBytes(2);
  if (be16(p) < 20) return;
  if (n < 4) support::throwTooFewBytes(4);
  if (be16(p + 2) <= 0) return;
  // The fields before the name end at 8, 10, 12, 14 and 16; the name at 20.
  for (std::size_t end : {8, 10, 12, 14, 16, 20})
    if (n < end) support::throwTooFewBytes(static_cast<std::int64_t>(end));
}

// The first j in [0, count) at which the 20 bytes p[j, j + 20) pass.
std::optional<std::size_t> scan(const std::uint8_t* p, std::size_t count, const NameTest& name) {
  for (std::size_t j = 0; j < count; ++j)
    if (plausibleHeader(p + j, name)) return j;
  return std::nullopt;
}

}  // namespace

ReadHeader findReadHeader(std::string_view prefix, const ChunkedBytes& window, BEReader& r) {
  const NameTest name(prefix);
  // The window's bytes, with room for as many again taken from the input.
  std::uint8_t w[2 * kWindow];
  std::size_t wn = 0;
  for (const auto& c : window.chunks()) {
    std::size_t k = std::min(c.size(), kWindow - wn);
    std::memcpy(w + wn, c.data(), k);
    wn += k;
  }

  while (true) {
    if (wn < kWindow) {
      // Only at the end of the input: test as the probe decodes, then slide.
      rejectShortWindow(w, wn);
      std::memmove(w, w + 1, wn - 1);
      ChunkedBytes next = r.upTo(1);
      if (next.empty()) {
        --wn;
      } else {
        w[wn - 1] = next.chunks().front()[0];
      }
      continue;
    }
    if (plausibleHeader(w, name)) break;

    // Rejected: look at the candidates that start 1, 2, ... bytes further, in
    // place in the input chunk. Candidate i's window is (w ++ s)[i, i + 20).
    std::span<const std::uint8_t> s = r.contiguous();
    if (s.empty()) {
      std::memmove(w, w + 1, kWindow - 1);
      wn = kWindow - 1;
      r.upTo(1);  // the position moves on even where no byte is left
      continue;
    }
    const std::size_t n = s.size();
    const std::size_t m = std::min(n, kWindow);
    std::memcpy(w + kWindow, s.data(), m);  // candidates 1..m straddle w and s
    std::optional<std::size_t> found;
    if (auto j = scan(w + 1, m, name)) {
      found = *j + 1;
    } else if (n > kWindow) {
      if (auto j2 = scan(s.data() + 1, n - kWindow, name)) found = *j2 + 1 + kWindow;
    }
    const std::size_t i = found.value_or(n);
    // The window at candidate i, then the input just after it.
    if (i <= kWindow) {
      std::memmove(w, w + i, kWindow);
    } else {
      std::memcpy(w, s.data() + (i - kWindow), kWindow);
    }
    r.consume(i);
    if (found) break;
  }

  // Accepted: the header is the window and the rest of its h bytes, decoded on
  // use from a copy of its own so that nothing it holds pins the input.
  const std::int64_t h = be16(w);
  ChunkedBytes rest = r.upTo(h - static_cast<std::int64_t>(kWindow));
  const std::size_t total = kWindow + static_cast<std::size_t>(rest.size());
  BEReader own(ByteString::make(total, [&](std::uint8_t* out) {
    std::memcpy(out, w, kWindow);
    out += kWindow;
    for (const auto& c : rest.chunks()) {
      std::memcpy(out, c.data(), c.size());
      out += c.size();
    }
  }));
  return ReadHeader::get(own);
}

// ---- The recovering reader -----------------------------------------------------

std::string readNamePrefix(const ReadBlock& first) {
  return namePrefix(first.read_header().read_name());
}

ReadBlock getRecoveredRead(std::int64_t, std::int64_t twoFlowCount, std::string_view prefix,
                           BEReader& r) {
  ChunkedBytes window = r.upTo(static_cast<std::int64_t>(kWindow));
  ReadHeader header = findReadHeader(prefix, window, r);
  return readBlockData(std::move(header), twoFlowCount, r);
}

RSFF RSFF::get(BEReader& r) {
  CommonHeader header = CommonHeader::get(r);
  // Set from the first read, which is always decoded before any other.
  auto prefix = std::make_shared<std::string>();
  ReadBlocks blocks = decodeInSequence<ReadBlock>(
      [header] { return std::max<std::int64_t>(header.num_reads(), 1); },
      [header, prefix](std::int64_t k, BEReader& in) {
        const std::int64_t flowCount = header.flow_length();
        if (k > 1) return getRecoveredRead(flowCount, 2 * flowCount, *prefix, in);
        ReadBlock first = getReadBlock(flowCount, in);
        *prefix = readNamePrefix(first);
        return first;
      },
      r);
  return RSFF(SFF{std::move(header), std::move(blocks)});
}

SFF recoverSFF(const std::string& path) {
  BEReader r(support::openInput(path, "openBinaryFile"));
  return RSFF::get(r).unRecovered();
}

// ---- Writers ----------------------------------------------------------------------

namespace {
// Runs `write` on `out`, then closes it. When `write` fails, the chunks handed
// to `out` before are still written, and a failure to write them, which came
// first, is the one that goes on.
template <class Write>
void writeThenClose(support::OutputFile& out, Write write) {
  try {
    write();
  } catch (...) {
    out.close();
    throw;
  }
  out.close();
}
}  // namespace

void writeSFF(const std::string& path, SFF file) {
  support::OutputFile out(path, "openBinaryFile");
  writeThenClose(out, [&] {
    BEWriter w([&out](const ByteString& chunk) { out.write(chunk); });
    std::move(file).put(w);
    w.finish();
  });
}

std::int32_t writeReadsCounting(support::OutputFile& out, std::int64_t flowCount,
                                ReadBlocks blocks) {
  std::uint32_t count = 0;  // wraps past 2^31 - 1 as the 32-bit field does
  ReadBlocks::iterator it = std::exchange(blocks, ReadBlocks()).begin();
  for (; it != std::default_sentinel; ++it) {
    BEWriter w([&out](const ByteString& chunk) { out.write(chunk); });
    putReadBlock(flowCount, *it, w);
    w.finish();
    ++count;
  }
  return static_cast<std::int32_t>(count);
}

std::int64_t writeSFFPrime(const std::string& path, SFF file) {
  support::OutputFile out(path, "openFile");
  std::int32_t count = 0;
  writeThenClose(out, [&] {
    {
      BEWriter w([&out](const ByteString& chunk) { out.write(chunk); });
      file.common_header.put(w);
      w.finish();
    }
    count = writeReadsCounting(out, file.common_header.flow_length(),
                               std::exchange(file.read_blocks, ReadBlocks()));
    out.patchI32(20, count);
  });
  return count;
}

void convert(const std::string& path) {
  writeSFF(path + ".out", readSFF(path));
}

}  // namespace Quarnel::Sequence
