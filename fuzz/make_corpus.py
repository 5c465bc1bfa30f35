#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target into fuzz/corpus/ (or the directory
given): small SFF files, well-formed and damaged in the ways the salvage road
meets, each under 8 KiB. The output is the same on every run."""
import os
import random
import struct
import sys

FLOW = b"TACG" * 2  # 8 flows keeps reads small
KEY = b"TCAG"


def pad8(n):
    return (8 - n % 8) % 8


def common_header(num_reads, flow=FLOW, key=KEY, index_offset=0, index_length=0,
                  header_length=None, flow_length=None, key_length=None, magic=b".sff",
                  version=1):
    h = 31 + len(flow) + len(key)
    if header_length is None:
        header_length = h + pad8(h)
    fl = len(flow) if flow_length is None else flow_length
    kl = len(key) if key_length is None else key_length
    out = magic + struct.pack(">IQIIHHHB", version, index_offset, index_length,
                              num_reads & 0xFFFFFFFF, header_length & 0xFFFF, kl & 0xFFFF,
                              fl & 0xFFFF, 1)
    return out + flow + key + bytes(pad8(h))


def read_block(name, bases, flows=len(FLOW), header_length=None, name_length=None,
               num_bases=None, rng=None):
    rng = rng or random.Random(len(name) * 1000 + len(bases))
    h = 16 + len(name)
    if header_length is None:
        header_length = h + pad8(h)
    nl = len(name) if name_length is None else name_length
    nb = len(bases) if num_bases is None else num_bases
    head = struct.pack(">HHIHHHH", header_length & 0xFFFF, nl & 0xFFFF, nb & 0xFFFFFFFF, 5,
                       len(bases), 0, 0) + name + bytes(pad8(h))
    data = b"".join(struct.pack(">H", rng.randrange(0, 800)) for _ in range(flows))
    data += bytes(rng.randrange(0, 4) for _ in bases) + bases
    data += bytes(rng.randrange(10, 41) for _ in bases)
    return head + data + bytes(pad8(len(data)))


def name(i, prefix=b"GCKQ"):
    return prefix + b"5HK01" + b"%05d" % i


def bases(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(454)
    r1 = read_block(name(1), bases(rng, 20))
    r2 = read_block(name(2), bases(rng, 13))
    r3 = read_block(name(3), bases(rng, 31))
    three = common_header(3) + r1 + r2 + r3
    garbage = bytes(rng.randrange(256) for _ in range(300))
    files = {
        "empty": b"",
        "one-byte": b".",
        "magic-only": b".sff",
        "wrong-magic": b".SFF" + three[4:],
        "wrong-version": three[:4] + struct.pack(">I", 2) + three[8:],
        "header-only-no-reads": common_header(0),
        "header-only-reads-expected": common_header(2),
        "one-read": common_header(1) + r1,
        "three-reads": three,
        "three-reads-index": common_header(3, index_offset=len(three), index_length=24)
        + r1 + r2 + r3 + b".mft1.00" + bytes(16),
        "three-reads-last-padding-missing": three[: len(three) - pad8(2 * len(FLOW) + 3 * 31)],
        "num-reads-zero": common_header(0) + r1 + r2,
        "num-reads-negative": common_header(-2**31) + r1 + r2,
        "num-reads-too-many": common_header(5) + r1 + r2,
        "cut-in-common-header": three[:21],
        "cut-in-flow-chars": three[:35],
        "cut-in-first-read-header": three[:common_header_len() + 10],
        "cut-in-first-flowgram": three[:common_header_len() + 40],
        "cut-in-last-bases": three[: len(three) - 40],
        "cut-in-last-quality": three[: len(three) - 15],
        "cut-in-second-read-header": common_header(3) + r1 + r2[:12],
        "garbage-between-reads": common_header(3) + r1 + garbage + r2 + bytes(64) + r3,
        "zeros-between-reads": common_header(3) + r1 + bytes(200) + r2 + bytes(8) + r3,
        "prefix-lookalikes": common_header(2) + r1
        + b"\x00\x10\x00\x05" + bytes(12) + b"GCKQ"  # header length 16: too short
        + b"\x00\x20\x00\x00" + bytes(12) + b"GCKQ"  # name length 0
        + b"\x00\x20\x00\x0eGCKQ" + bytes(8) + b"GCKZ"  # name does not match
        + r2,
        "garbage-tail-short-probe": common_header(3) + r1 + r2 + b"\x00\x30\x00",
        "empty-first-name": common_header(3) + read_block(b"", bases(rng, 9)) + garbage[:50]
        + r2 + r3,
        "short-names": common_header(3) + read_block(b"GC", bases(rng, 5)) + bytes(5)
        + read_block(b"GCx", bases(rng, 6)) + read_block(b"G", bases(rng, 7)),
        "name-exactly-four": common_header(2) + read_block(b"GCKQ", bases(rng, 8))
        + read_block(b"GCKQ", bases(rng, 8)),
        "flow-length-negative": common_header(2, flow=b"", flow_length=-1, header_length=40)
        + read_block(name(1), bases(rng, 4), flows=0) + read_block(name(2), bases(rng, 4), flows=0),
        "flow-and-key-empty": common_header(2, flow=b"", key=b"")
        + read_block(name(1), bases(rng, 4), flows=0) + read_block(name(2), bases(rng, 3), flows=0),
        "key-length-negative": common_header(1, key=b"", key_length=-4) + r1,
        "header-length-short": common_header(2, header_length=8) + r1 + r2,
        "header-length-long": common_header(2, header_length=128) + bytes(80) + r1 + r2,
        "read-header-length-short": common_header(2)
        + read_block(name(1), bases(rng, 6), header_length=10) + r2,
        "name-length-negative": common_header(2) + read_block(name(1), bases(rng, 6), name_length=-3)
        + r2,
        "num-bases-negative": common_header(2) + read_block(name(1), b"", num_bases=-5) + r2,
        "num-bases-huge": common_header(2) + r1 + read_block(name(2), bases(rng, 10),
                                                              num_bases=0x7FFFFFFF),
        "flows-400": common_header(2, flow=b"TACG" * 100)
        + read_block(name(1), bases(rng, 60), flows=400) + bytes(16)
        + read_block(name(2), bases(rng, 70), flows=400),
        "random-bytes": bytes(rng.randrange(256) for _ in range(2048)),
        "header-then-random": common_header(4) + r1 + bytes(rng.randrange(256) for _ in range(1024)),
    }
    for label, data in files.items():
        assert len(data) < 8192, label
        with open(os.path.join(out_dir, label + ".sff"), "wb") as f:
            f.write(data)
    print(f"{len(files)} files in {out_dir}")


def common_header_len():
    h = 31 + len(FLOW) + len(KEY)
    return h + pad8(h)


if __name__ == "__main__":
    main()
