#!/usr/bin/env python3
"""Differential test of the recovery road: an independent model of what
`sffsalvage <path>` writes, prints and returns, compared with the tool on real
SFF files, on damaged variants of them and on small files built from scratch.

Usage: recovery_model.py <path-to-sffsalvage> <testdata-dir>
Exit status: 0 when every case agrees, 1 on any mismatch, 77 when nothing ran.
Standard library only.
"""

import os
import random
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

PROGRAM = "sffsalvage"
MAGIC = 0x2E736666
SUPPORTED_VERSIONS = [1]
WRITER_BUFFER = 32752
OUTPUT_SUFFIX = "_recovered"


# --------------------------------------------------------------------------
# The model
# --------------------------------------------------------------------------

class Failure(Exception):
    """A failure that ends the run; its text goes to standard error."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


def too_few_bytes(position):
    return Failure("too few bytes. Failed reading at byte position %d" % position)


def wrap16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def signed(raw, width):
    v = int.from_bytes(raw, "big")
    return v - (1 << (8 * width)) if v >> (8 * width - 1) else v


class Reader:
    """Big-endian reader over a byte string. `off` is how far the input has
    really been consumed, `pos` the position the failure messages report: every
    count asked for is added to it, delivered or not, negative or not."""

    def __init__(self, data, off=0, pos=0):
        self.data = data
        self.off = off
        self.pos = pos

    def remaining(self):
        return len(self.data) - self.off

    def exact(self, n):
        if n <= 0:
            self.pos += n
            return b""
        if self.remaining() < n:
            raise too_few_bytes(self.pos + n)
        got = self.data[self.off:self.off + n]
        self.off += n
        self.pos += n
        return got

    def up_to(self, n):
        if n <= 0:
            self.pos += n
            return b""
        got = self.data[self.off:self.off + n]
        self.off += len(got)
        self.pos += n
        return got

    def int(self, width):
        return signed(self.exact(width), width)

    def uint(self, width):
        return int.from_bytes(self.exact(width), "big")


class CommonHeader:
    """The common header decoded on demand: taking a field runs every step up
    to it that has not run yet; a failed step fails every later field again."""

    STEPS = ["magic", "version", "index_offset", "index_length", "num_reads",
             "header_length", "key_length", "flow_length", "flowgram_fmt",
             "flow", "key", "padding"]

    def __init__(self, reader):
        self.r = reader
        self.values = {}
        self.done = 0
        self.failure = None

    def take(self, field):
        target = self.STEPS.index(field)
        while self.done <= target:
            if self.failure is not None:
                raise self.failure
            try:
                self._run(self.STEPS[self.done])
            except Failure as f:
                self.failure = f
                raise
            self.done += 1
        return self.values.get(field)

    def _run(self, step):
        r, v = self.r, self.values
        if step == "magic":
            got = r.int(4)
            if got != MAGIC:
                raise Failure("Incorrect magic number - got %8x, expected %8x"
                              % (got & 0xFFFFFFFF, MAGIC))
        elif step == "version":
            got = r.int(4)
            if got not in SUPPORTED_VERSIONS:
                raise Failure("Unexpected version - got %d, supported are: %s"
                              % (got, " ".join(str(x) for x in SUPPORTED_VERSIONS)))
        elif step == "index_offset":
            v[step] = r.int(8)
        elif step in ("index_length", "num_reads"):
            v[step] = r.int(4)
        elif step in ("header_length", "key_length", "flow_length"):
            v[step] = r.int(2)
        elif step == "flowgram_fmt":
            v[step] = r.uint(1)
        elif step == "flow":
            v[step] = r.exact(v["flow_length"])
        elif step == "key":
            v[step] = r.exact(v["key_length"])
        elif step == "padding":
            # 16-bit arithmetic: a short or zero header length moves the position back.
            d = wrap16(v["header_length"] - 31 - v["flow_length"] - v["key_length"])
            r.exact(d)


class Block:
    """A decoded read. `name` is either the name bytes or the failure raised
    when the writer takes it (a recovered header shorter than its name)."""

    def __init__(self, fields, name, flow_data, flow_index, bases, quality):
        (self.name_length, self.num_bases, self.clip_qual_left, self.clip_qual_right,
         self.clip_adapter_left, self.clip_adapter_right) = fields
        self._name = name
        self.flow_data = flow_data
        self.flow_index = flow_index
        self.bases = bases
        self.quality = quality

    def read_name(self):
        if isinstance(self._name, Failure):
            raise self._name
        return self._name


def padding_after_data(flows, num_bases):
    r = (2 * flows + 3 * num_bases) % 8     # Python's % is the floor modulo
    return 8 - r if r else 0


def read_data(r, flows, header_fields, name):
    n = header_fields[1]
    flow_data = r.exact(2 * flows)
    flow_index = r.exact(n)
    bases = r.up_to(n)
    quality = r.up_to(n)
    return Block(header_fields, name, flow_data, flow_index, bases, quality)


def decode_first_read(r, flows):
    """The first read, decoded as stored, header padding included."""
    rhl = r.int(2)
    fields = (r.int(2), r.int(4), r.int(2), r.int(2), r.int(2), r.int(2))
    name = r.exact(fields[0])
    r.exact(wrap16(rhl - 16 - fields[0]))
    return read_data(r, flows, fields, name)


def probe(window, prefix):
    """The plausibility test of a candidate header: True, False, or the
    short-input failure counted from the window's first byte."""
    if len(window) < 2:
        raise too_few_bytes(2)
    if signed(window[0:2], 2) < 20:
        return False
    if len(window) < 4:
        raise too_few_bytes(4)
    if signed(window[2:4], 2) <= 0:
        return False
    for end in (8, 10, 12, 14, 16, 20):     # num_bases, four clips, four name bytes
        if len(window) < end:
            raise too_few_bytes(end)
    return all(window[16 + i] == c for i, c in enumerate(prefix))


def rejected_full_windows(data, start, prefix):
    """How many windows in a row, from `start` on, hold 20 bytes and fail the
    test: the same verdicts as `probe`, found faster in long stretches."""
    last_full = len(data) - 20
    c = start
    while c <= last_full:
        if prefix:
            # The name test fails until the prefix stands 16 bytes into a window.
            j = data.find(prefix, c + 16, last_full + 16 + len(prefix))
            if j < 0:
                return last_full + 1 - start
            c = j - 16
        h = data[c] << 8 | data[c + 1]
        name_length = data[c + 2] << 8 | data[c + 3]
        if 20 <= h < 0x8000 and 0 < name_length < 0x8000:
            return c - start
        c += 1
    return max(c, start) - start


def decode_recovered_read(r, flows, prefix):
    """A read after the first: the first plausible header at or after the
    reader, one byte at a time, then the read's data."""
    data = r.data
    candidate = r.off
    r.up_to(20)                                  # the window
    while True:
        skip = rejected_full_windows(data, candidate, prefix)
        r.pos += skip                            # as `skip` one-byte up-to reads
        r.off = min(len(data), r.off + skip)
        candidate += skip
        if probe(data[candidate:candidate + 20], prefix):
            break
        r.up_to(1)                               # moves the position even at the end
        candidate += 1
    h = signed(data[candidate:candidate + 2], 2)
    r.up_to(h - 20)
    header = data[candidate:candidate + h]       # may be cut by the end of the input
    fields = (signed(header[2:4], 2), signed(header[4:8], 4), signed(header[8:10], 2),
              signed(header[10:12], 2), signed(header[12:14], 2), signed(header[14:16], 2))
    name_length = fields[0]
    if 16 + name_length > len(header):
        name = too_few_bytes(16 + name_length)
    else:
        name = header[16:16 + name_length]
    return read_data(r, flows, fields, name)


class Writer:
    """The big-endian writer: integers and zero bytes wait in a buffer of
    32752 bytes; everything in `out` has been handed out to the file."""

    def __init__(self):
        self.out = bytearray()
        self.filled = bytearray()
        self.left = WRITER_BUFFER

    def hand_out(self):
        self.out += self.filled
        self.filled = bytearray()

    def value(self, width, v):
        if self.left < width:
            self.hand_out()
            self.left = WRITER_BUFFER
        self.filled += (v & ((1 << (8 * width)) - 1)).to_bytes(width, "big")
        self.left -= width

    def zeros(self, count):
        for _ in range(count):
            self.value(1, 0)

    def byte_string(self, b):
        if b:
            self.hand_out()
            self.out += b

    def chunked(self, *strings):
        self.hand_out()
        for s in strings:
            self.out += s


def rounded_length(h0):
    h0 = wrap16(h0)
    r = h0 % 8
    pad = 8 - r if r else 0
    return wrap16(h0 + pad), pad


def model(data):
    """What `sffsalvage <path>` leaves for an input file holding `data`:
    (bytes of <path>_recovered, standard error, exit status)."""
    r = Reader(data)
    header = CommonHeader(r)
    w = Writer()
    try:
        w.value(4, MAGIC)
        w.value(4, SUPPORTED_VERSIONS[-1])
        w.value(8, 0)                            # no index is written...
        w.value(4, 0)                            # ...so no index length either
        num_reads = header.take("num_reads")
        w.value(4, num_reads)
        flows = header.take("flow_length")
        key_length = header.take("key_length")
        header_length, header_pad = rounded_length(31 + flows + key_length)
        w.value(2, header_length)
        w.value(2, key_length)
        w.value(2, flows)
        w.value(1, header.take("flowgram_fmt"))
        w.byte_string(header.take("flow"))
        w.byte_string(header.take("key"))
        w.zeros(header_pad)

        prefix = b""
        owed = 0                                 # padding of the previous read
        for k in range(max(num_reads, 1)):
            if k == 0:
                header.take("padding")
                block = decode_first_read(r, flows)
                prefix = block.read_name()[:4]
            else:
                r.exact(owed)
                block = decode_recovered_read(r, flows, prefix)
            owed = padding_after_data(flows, block.num_bases)
            put_block(w, flows, block)
        w.hand_out()
    except Failure as f:
        return bytes(w.out), ("%s: %s\n" % (PROGRAM, f.message)).encode(), 1
    return bytes(w.out), b"", 0


def put_block(w, flows, b):
    read_header_length, header_pad = rounded_length(16 + b.name_length)
    w.value(2, read_header_length)
    w.value(2, b.name_length)
    w.value(4, b.num_bases)
    for clip in (b.clip_qual_left, b.clip_qual_right, b.clip_adapter_left, b.clip_adapter_right):
        w.value(2, clip)
    w.byte_string(b.read_name())
    w.zeros(header_pad)
    w.byte_string(b.flow_data)
    w.zeros(max(0, 2 * flows - len(b.flow_data)))
    w.byte_string(b.flow_index)
    w.chunked(b.bases, b.quality)
    w.zeros(padding_after_data(flows, b.num_bases))


def model_run(inputs):
    """A run over several paths, given as (path, bytes or None for a missing
    file): every output written, standard error and exit status. The first
    failure ends the run."""
    outputs = {}
    for path, data in inputs:
        if data is None:
            msg = "%s: openBinaryFile: does not exist (No such file or directory)" % path
            return outputs, ("%s: %s\n" % (PROGRAM, msg)).encode(), 1
        out, err, status = model(data)
        outputs[path + OUTPUT_SUFFIX] = out
        if status:
            return outputs, err, status
    return outputs, b"", 0


# --------------------------------------------------------------------------
# Inputs
# --------------------------------------------------------------------------

def be(width, v):
    return (v & ((1 << (8 * width)) - 1)).to_bytes(width, "big")


def pad8(b):
    return b + b"\0" * (-len(b) % 8)


def make_read(name, num_bases, flows, rng, header_length=None, name_length=None,
              clips=(1, 0, 0, 0)):
    """A read block as a well-behaved writer lays it out (lengths overridable)."""
    nl = len(name) if name_length is None else name_length
    head = be(2, 0) + be(2, nl) + be(4, num_bases) + b"".join(be(2, c) for c in clips) + name
    head = pad8(head)
    rhl = len(head) if header_length is None else header_length
    head = be(2, rhl) + head[2:]
    n = max(num_bases, 0)
    body = (bytes(rng.randrange(256) for _ in range(2 * max(flows, 0)))
            + bytes(rng.randrange(4) for _ in range(n))
            + bytes(rng.choice(b"ACGTN") for _ in range(n))
            + bytes(rng.randrange(41) for _ in range(n)))
    body += b"\0" * padding_after_data(flows, num_bases)
    return head + body


def make_sff(flows, key, reads, num_reads=None, header_length=None, flow_length=None, index=b""):
    """A whole file: common header, the given read blocks, an optional index."""
    fl = flows if flow_length is None else flow_length
    kl = len(key)
    flow_chars = (b"TACG" * 10000)[:max(flows, 0)]
    fixed = (be(4, MAGIC) + be(4, 1) + be(8, 0) + be(4, len(index))
             + be(4, len(reads) if num_reads is None else num_reads))
    rest = be(2, kl) + be(2, fl) + be(1, 1) + flow_chars + key
    hl_natural = len(pad8(fixed + b"\0\0" + rest))
    hl = hl_natural if header_length is None else header_length
    head = pad8(fixed + be(2, hl) + rest)
    body = b"".join(reads)
    if index:
        head = head[:8] + be(8, len(head) + len(body)) + head[16:]
    return head + body + index


def layout(data):
    """Where the reads of a well-formed file lie: (header info, list of reads),
    or None when the file does not parse as stored."""
    try:
        (_, _, _, _, nr, hl, kl, fl, _) = struct.unpack(">IIQIIHHHB", data[:31])
        fl = wrap16(fl)
        off, reads = hl, []
        for _ in range(max(signed(be(4, nr), 4), 0)):
            rhl, nl, nb = struct.unpack(">HHI", data[off:off + 8])
            if rhl < 16 + nl or nb > len(data):
                return None
            data_start = off + rhl
            end = data_start + 2 * fl + 3 * nb
            reads.append(dict(start=off, rhl=rhl, nl=nl, nb=nb, data_start=data_start, end=end,
                              next=end + padding_after_data(fl, nb)))
            off = reads[-1]["next"]
            if off > len(data):
                return None
        return dict(num_reads=nr, header_length=hl, key_length=kl, flow_length=fl), reads
    except struct.error:
        return None


def put_at(data, offset, raw):
    return data[:offset] + raw + data[offset + len(raw):]


class Cases:
    def __init__(self):
        self.items = []

    def add(self, description, data):
        self.items.append((description, [("input.sff", data)]))


def synthetic_cases(cases):
    rng = random.Random(1061)
    f = 4
    key = b"TCAG"

    def reads(names, nbs, **kw):
        return [make_read(n, nb, kw.get("flows", f), rng) for n, nb in zip(names, nbs)]

    # A tiny three-read file, cut at every offset.
    tiny = make_sff(f, key, reads([b"ABCD01", b"ABCD2", b"ABCDEFGHIJ"], [3, 0, 5]))
    cases.add("tiny: intact", tiny)
    for cut in range(len(tiny)):
        cases.add("tiny: cut at %d" % cut, tiny[:cut])
    cases.add("tiny: index after the reads", make_sff(
        f, key, reads([b"ABCD01", b"ABCD2"], [3, 0]), index=b"\0\0\0\x01" * 9))

    # Damaged fixed fields.
    for magic in (b"abcd", b"\0\0\0\x01", b"\xff\xff\xff\xfe", b".SFF"):
        cases.add("magic %r" % magic, magic + tiny[4:])
        cases.add("magic %r alone" % magic, magic)
    for version in (2, 0, -1, 0x7FFFFFFF):
        cases.add("version %d" % version, put_at(tiny, 4, be(4, version)))

    # Names shorter than the four-byte prefix, empty, or with high bytes.
    cases.add("two-byte first name", make_sff(f, key, reads([b"AB", b"ABxy", b"AB"], [2, 3, 1])))
    two = make_read(b"AB", 0, f, rng)
    cases.add("candidate name of 2 bytes whose next bytes complete the prefix", make_sff(
        f, key, reads([b"ABCD"], [1]) + [put_at(two, 18, b"CD")] + reads([b"ABCDE"], [2])))
    cases.add("candidate name of 2 bytes, prefix of 4 not completed", make_sff(
        f, key, reads([b"ABCD"], [1]) + [put_at(two, 18, b"CX")] + reads([b"ABCDE"], [2]),
        num_reads=3))
    cases.add("empty first name", make_sff(f, key, reads([b"", b"Z", b"QQQQQQ"], [2, 1, 0])))
    cases.add("empty first name, junk between", make_sff(
        f, key, reads([b""], [2]) + [b"\x00\x13\x00\x01" * 3, b"\x00\x30\x00\x00" * 4]
        + reads([b"x"], [1]), num_reads=2))
    cases.add("first name with high bytes", make_sff(
        f, key, reads([b"\xff\x80\xa0z9", b"\xff\x80\xa0zz", b"\xff\x80\xa0Zz", b"\xff\x80\xa0z"],
                      [1, 2, 3, 4])))
    cases.add("three-character first name, fourth byte free", make_sff(
        f, key, reads([b"abc", b"abcX", b"abc\xff"], [3, 2, 1])))
    cases.add("names differing in case only", make_sff(
        f, key, reads([b"abcd1", b"ABCD2", b"abcd3"], [3, 2, 1])))

    # Negative and zero flow counts and base counts.
    cases.add("flow count -2", make_sff(-2, key, reads([b"ABCD", b"ABCE"], [1, 3], flows=-2),
                                        flow_length=0xFFFE))
    cases.add("flow count 0", make_sff(0, key, reads([b"ABCD", b"ABCE", b"ABCF"], [0, 1, 0], flows=0)))
    cases.add("negative num_bases in the first read", make_sff(
        f, key, [make_read(b"ABCD", -3, f, rng), make_read(b"ABCDx", 2, f, rng)]))
    cases.add("negative num_bases in a later read", make_sff(
        f, key, [make_read(b"ABCD", 1, f, rng), make_read(b"ABCDx", -6, f, rng),
                 make_read(b"ABCDy", 2, f, rng)]))

    # Header lengths of the common header and of the first read.
    base = reads([b"ABCD1", b"ABCD2"], [1, 2])
    for hl in (0, 31, 38, 39, 41, 48, 0x8000, 0xFFFF):
        cases.add("common header length %d" % hl, make_sff(f, key, base, header_length=hl))
    big = make_sff(f, key, [b"\0" * 32728] + base, header_length=0x8000, num_reads=2)
    cases.add("common header length 0x8000 skipping 32729 bytes", big)
    for rhl in (0, 16, 18, 19, 24, 40, 0xFFFF):
        first = make_read(b"AB", 2, f, rng, header_length=rhl)
        cases.add("first read header length %d" % rhl, make_sff(f, key, [first] + base))
    cases.add("first read name length -1", make_sff(
        f, key, [make_read(b"", 1, f, rng, name_length=0xFFFF)] + base))

    # Recovered headers that are plausible but broken.
    tail = reads([b"ABCD9"], [1])
    lying = make_read(b"ABCDEFGH", 1, f, rng, header_length=20, name_length=10)
    cases.add("recovered name longer than its header length", make_sff(
        f, key, base + [lying] + tail, num_reads=4))
    for cut in range(0, 20):
        cases.add("end of input inside a plausible window (%d bytes)" % cut, make_sff(
            f, key, base + [make_read(b"ABCDEFGH", 1, f, rng)[:cut]], num_reads=3))
    for cut in range(20, 34):
        cases.add("accepted header cut at %d bytes (no data)" % cut, make_sff(
            0, key, reads([b"ABCD1"], [0], flows=0)
            + [make_read(b"ABCDEFGHIJ", 0, 0, rng, header_length=32)[:cut]], num_reads=2))
    cases.add("accepted header, flow count 0 and negative bases, at the end", make_sff(
        0, key, reads([b"ABCD1"], [0], flows=0) + [make_read(b"ABCDEF", -1, 0, rng)], num_reads=2))
    for rhl in (19, 20, 0x8000, 0xFFFF, 200):
        cases.add("recovered header length %d" % rhl, make_sff(
            f, key, base + [make_read(b"ABCDEFGH", 1, f, rng, header_length=rhl)] + tail,
            num_reads=4))
    for nl in (0, 1, 3, 0x8000, 0xFFFF, 300):
        cases.add("recovered name length %d" % nl, make_sff(
            f, key, base + [make_read(b"ABCDEFGH", 1, f, rng, name_length=nl)] + tail,
            num_reads=4))

    # Reads counted from the header alone.
    for nr in (0, 1, -1, 0x7FFFFFFF, 3):
        cases.add("num_reads %d for 2 reads" % nr, make_sff(f, key, base, num_reads=nr))
    cases.add("num_reads 3, last padding missing", make_sff(f, key, base, num_reads=3)[:-5])
    cases.add("num_reads 2, common header only", make_sff(f, key, [], num_reads=2))

    # The writer's buffer: enough reads that a fresh buffer starts while one
    # read's padding is written; a run that stops at the next read keeps only
    # the zeros that went out with the full buffer.
    for first_name in (b"R", b"RRRRR", b"RRRRRRRRRRRRR"):
        crowd, k = straddling_crowd(rng, first_name)
        lay = layout(crowd)[1]
        for j in (k - 1, k, k + 1, k + 2):
            cases.add("%d reads, first name %r, cut in read %d's flowgram (read %d's padding "
                      "straddles the buffer)" % (len(lay), first_name, j + 1, k + 1),
                      crowd[:lay[j]["data_start"] + 1])
    cases.add("%d reads, intact" % len(lay), crowd)

    # Missing input and several paths.
    cases.items.append(("missing input", [("input.sff", None)]))
    cases.items.append(("two paths, both intact",
                        [("input.sff", tiny), ("second.sff", make_sff(f, key, base))]))
    cases.items.append(("two paths, the first bad",
                        [("input.sff", tiny[:100]), ("second.sff", tiny)]))
    cases.items.append(("two paths, the second missing",
                        [("input.sff", tiny), ("second.sff", None)]))


def straddling_crowd(rng, first_name):
    """Many small reads, with num_bases chosen so that the writer's buffer
    fills up part-way through one read's padding zeros: (file, that read)."""
    f = 4
    fill = 0

    def put(width):
        nonlocal fill
        if WRITER_BUFFER - fill < width:
            fill = 0
        fill += width

    for width in (4, 4, 8, 4, 4, 2, 2, 2, 1) + (1,):    # fixed fields, one padding zero
        put(width)
    reads = []
    i = 0
    while True:
        name = first_name if i == 0 else b"R%05d" % i
        nb = 1 if fill < WRITER_BUFFER - 64 else 3        # 7 padding zeros near the end
        for width in (2, 2, 4, 2, 2, 2, 2):
            put(width)
        for _ in range(rounded_length(16 + len(name))[1]):
            put(1)
        reads.append(make_read(name, nb, f, rng))
        zeros = padding_after_data(f, nb)
        before = WRITER_BUFFER - fill
        for _ in range(zeros):
            put(1)
        if 0 < before < zeros:
            for j in range(3):
                reads.append(make_read(b"R%05d" % (i + 1 + j), 2, f, rng))
            return make_sff(f, b"TCAG", reads), i
        i += 1


def rollover_read(data):
    """The index of the read being written when the model's writer first
    starts a fresh buffer (the cases around it test the loss of padding)."""
    lay = layout(data)
    if lay is None:
        return 0
    ints = 31 + rounded_length(31 + lay[0]["flow_length"] + lay[0]["key_length"])[1]
    for k, rd in enumerate(lay[1]):
        ints += 16 + rounded_length(16 + rd["nl"])[1] + padding_after_data(lay[0]["flow_length"], rd["nb"])
        if ints > WRITER_BUFFER:
            return k
    return len(lay[1]) - 1


def garbage(rng, prefix, kind):
    if kind == "random":
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 60)))
    if kind == "plausible, wrong name":
        return be(2, 24) + be(2, 4) + be(4, 1) + b"\0" * 8 + b"zzzz" + b"\0" * rng.randrange(0, 9)
    if kind == "plausible, right name":
        # Passes the window test: the tool takes it for a read.
        return (be(2, 24) + be(2, 6) + be(4, 2) + b"\0" * 8 + prefix.ljust(4, b"?") + b"!!"
                + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 30))))
    if kind == "short header length":
        return be(2, 19) + be(2, 4) + be(4, 1) + b"\0" * 8 + prefix + b"\0" * 4
    if kind == "zero name length":
        return be(2, 24) + be(2, 0) + be(4, 1) + b"\0" * 8 + prefix + b"\0" * 4
    raise ValueError(kind)


# Files that get every kind of damage; the other files of the directory are
# variants of these (other index placements, trailing junk).
FULLY_VARIED = {"qiime_test.sff", "E3MFGYR02_random_10_reads.sff", "E3MFGYR02_index_in_middle.sff",
                "greek.sff", "paired.sff", "MID4_GLZRM4E04_rnd30.sff", "rawlib.sff",
                "Fasting_Example.sff"}


def real_file_cases(cases, testdata):
    rng = random.Random(454)
    names = sorted(n for n in os.listdir(testdata) if n.endswith(".sff"))
    for name in names:
        with open(os.path.join(testdata, name), "rb") as fh:
            data = fh.read()
        cases.add("%s: intact" % name, data)
        lay = layout(data)
        if name not in FULLY_VARIED:
            # Near copies of a fully varied file: the intact run above, a cut
            # and an extra read are enough.
            cases.add("%s: cut at %d" % (name, len(data) // 3), data[:len(data) // 3])
            nr = signed(data[20:24], 4)
            cases.add("%s: num_reads %d" % (name, nr + 1), put_at(data, 20, be(4, nr + 1)))
            continue

        # Truncations: boundaries of every field in the first reads, and random cuts.
        edges = set()
        if lay is not None:
            info, reads = lay
            hl = info["header_length"]
            edges |= {hl - 1, hl, hl + 1, 31 + info["flow_length"] - 1, 31 + info["flow_length"] + 1}
            for rd in reads[:2] + reads[-1:]:
                for edge in (rd["start"], rd["start"] + 16 + rd["nl"], rd["data_start"],
                             rd["end"] - 2 * rd["nb"], rd["end"] - rd["nb"], rd["end"], rd["next"]):
                    edges |= {edge - 1, edge + 1}
        if name == "qiime_test.sff":
            # Small enough to take every field boundary and a dense sweep.
            cuts = set(range(0, 48)) | edges | set(range(0, len(data), 24))
        else:
            cuts = {0, 23, 31} | set(rng.sample(sorted(edges), min(len(edges), 8)))
            cuts |= {rng.randrange(len(data)) for _ in range(4)}
        for cut in sorted(c for c in cuts if 0 <= c < len(data)):
            cases.add("%s: cut at %d" % (name, cut), data[:cut])

        # The read count, up and down.
        nr = signed(data[20:24], 4)
        for new in sorted({0, 1, nr - 1, nr + 1, nr + 3, -1, -0x80000000}):
            cases.add("%s: num_reads %d" % (name, new), put_at(data, 20, be(4, new)))

        # The common header's lengths.
        fl, kl, hl = (struct.unpack(">H", data[o:o + 2])[0] for o in (28, 26, 24))
        for new in (fl - 1, fl + 1, 0, 0xFFFF, 0x8000):
            cases.add("%s: flow_length %d" % (name, new), put_at(data, 28, be(2, new)))
        for new in (0, kl + 1, 0xFFFF):
            cases.add("%s: key_length %d" % (name, new), put_at(data, 26, be(2, new)))
        for new in (0, hl - 8, hl + 8, 31 + fl + kl, 0x8000):
            cases.add("%s: header_length %d" % (name, new), put_at(data, 24, be(2, new)))

        if lay is None or len(lay[1]) < 3:
            continue
        info, reads = lay

        # Runs that stop around the read at which the writer starts a fresh buffer.
        roll = rollover_read(data)
        if roll > 1:
            for k in (roll - 1, roll, roll + 1):
                if k < len(reads):
                    cases.add("%s: cut in read %d's flowgram" % (name, k + 1),
                              data[:reads[k]["data_start"] + 3])

        if len(data) > 200000:
            # Damage near a read shows as well in the first 40 reads of a big file.
            data = put_at(data[:reads[40]["start"]], 20, be(4, 40))
            reads = reads[:40]
            name += " (first 40 reads)"
        first = reads[0]
        prefix = data[first["start"] + 16:first["start"] + 16 + min(first["nl"], 4)]

        # Damage inside read headers: the first read's and later reads'.
        for k in (0, 1, len(reads) - 1):
            rd = reads[k]
            s = rd["start"]
            label = "%s: read %d" % (name, k + 1)
            last = k == len(reads) - 1
            for v in (0, 19) if last else (0, 19, 0xFFFF, rd["rhl"] + 8):
                cases.add("%s header length %d" % (label, v), put_at(data, s, be(2, v)))
            for v in (0, rd["nl"] + 20) if last else (0, 1, 0xFFFF, rd["nl"] + 20):
                cases.add("%s name length %d" % (label, v), put_at(data, s + 2, be(2, v)))
            for v in (0xFFFFFFF0,) if last else (0, rd["nb"] + 1, 0x7FFFFFFF, 0xFFFFFFF0):
                cases.add("%s num_bases %d" % (label, v), put_at(data, s + 4, be(4, v)))
            cases.add("%s name changed" % label, put_at(data, s + 16, b"#"))
            if not last:
                cases.add("%s name's 4th byte changed" % label, put_at(data, s + 19, b"#"))

        # Garbage between reads.
        for kind in ("random", "random", "plausible, wrong name", "plausible, right name",
                     "short header length", "zero name length"):
            k = rng.randrange(1, len(reads))
            at = reads[k]["start"]
            cases.add("%s: %s garbage before read %d" % (name, kind, k + 1),
                      data[:at] + garbage(rng, prefix, kind) + data[at:])
        k = rng.randrange(1, len(reads))
        cases.add("%s: read %d's padding dropped" % (name, k),
                  data[:reads[k - 1]["end"]] + data[reads[k]["start"]:])



# --------------------------------------------------------------------------
# Running and comparing
# --------------------------------------------------------------------------

def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def run_case(tool, workdir, index, case):
    description, inputs = case
    d = os.path.join(workdir, "case%04d" % index)
    os.mkdir(d)
    for i, (path, data) in enumerate(inputs):
        if data is not None:
            with open(os.path.join(d, path), "wb") as fh:
                fh.write(data)
        if index % 2 == 0 or data is None:
            # A stale output must be emptied, or left alone when the input is missing.
            with open(os.path.join(d, path + OUTPUT_SUFFIX), "wb") as fh:
                fh.write(b"stale output %d\n" % i)
    before = {p + OUTPUT_SUFFIX: open(os.path.join(d, p + OUTPUT_SUFFIX), "rb").read()
              for p, _ in inputs if os.path.exists(os.path.join(d, p + OUTPUT_SUFFIX))}
    proc = subprocess.run([tool] + [p for p, _ in inputs], cwd=d, capture_output=True)
    want_outputs, want_err, want_status = model_run(inputs)

    problems = []
    if proc.returncode != want_status:
        problems.append("exit status: expected %d, got %d" % (want_status, proc.returncode))
    if proc.stderr != want_err:
        problems.append("stderr: expected %r, got %r" % (want_err, proc.stderr))
    if proc.stdout:
        problems.append("stdout: expected nothing, got %r" % proc.stdout[:200])
    for path, _ in inputs:
        out_path = path + OUTPUT_SUFFIX
        full = os.path.join(d, out_path)
        got = open(full, "rb").read() if os.path.exists(full) else None
        want = want_outputs.get(out_path, before.get(out_path))
        if got != want:
            if got is None or want is None:
                problems.append("%s: expected %s, got %s" % (
                    out_path, "no file" if want is None else "%d bytes" % len(want),
                    "no file" if got is None else "%d bytes" % len(got)))
            else:
                problems.append("%s: expected %d bytes, got %d; first difference at offset %d"
                                % (out_path, len(want), len(got), first_difference(want, got)))
    if not problems:
        for path, _ in inputs:
            for p in (path, path + OUTPUT_SUFFIX):
                if os.path.exists(os.path.join(d, p)):
                    os.remove(os.path.join(d, p))
        os.rmdir(d)
    return description, problems


def main(argv):
    if len(argv) != 3:
        print("usage: recovery_model.py <path-to-sffsalvage> <testdata-dir>", file=sys.stderr)
        return 2
    tool, testdata = os.path.abspath(argv[1]), argv[2]
    cases = Cases()
    synthetic_cases(cases)
    if os.path.isdir(testdata):
        real_file_cases(cases, testdata)
    else:
        print("testdata directory %s is absent: running the synthetic cases only" % testdata)
    if not cases.items:
        print("nothing to run")
        return 77

    failures = 0
    with tempfile.TemporaryDirectory(prefix="recovery_model_") as workdir:
        # The threads mostly wait for the tool, so a few more than there are cores.
        with ThreadPoolExecutor(max_workers=min(16, 2 * len(os.sched_getaffinity(0)))) as pool:
            results = pool.map(lambda ic: run_case(tool, workdir, ic[0], ic[1]),
                               enumerate(cases.items))
            for description, problems in results:
                if problems:
                    failures += 1
                    print("MISMATCH: %s" % description)
                    for p in problems:
                        print("    " + p)
    print("%d cases, %d mismatches" % (len(cases.items), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
