#!/usr/bin/env python3
"""Writes examples/damaged.sff, a small damaged SFF file to try sffsalvage on.

The file holds six invented 454 reads (names GXDEMOA01xxxxx), key TCAG and 400
flows in the order TACG repeated, flowgram format 1. Each read has a realistic
flowgram (about 100 per base in a homopolymer, small noise elsewhere), the
matching flow index, bases and quality values.

The damage, as a disk or transfer error might leave it:
  1. 45 stray bytes (random bytes and a run of zeros) stand between read 3 and
     read 4, so read 4 is no longer where read 3's lengths say it is;
  2. the file is cut 300 bytes into the flowgram of read 6 (of 800 bytes); the
     rest of read 6 and the index that followed it are lost, although the common
     header still gives the index's offset and length and a read count of 6.

`sffsalvage damaged.sff` skips the stray bytes (read 4 is found by its header),
writes the common header and reads 1 to 5 to damaged.sff_recovered, and fails
on read 6 with "too few bytes. Failed reading at byte position P", P being the
offset at which read 6's flowgram would have ended. Read 5's zero padding is
not written (it waits in the writer when read 6 fails).

Run from anywhere: python3 examples/make_damaged_example.py. The output is
always the same (fixed random seed); only the standard library is used.
"""

import os
import random
import struct

FLOWS = "TACG" * 100  # 400 flows
KEY = "TCAG"
NAMES = ["GXDEMOA01" + s for s in ("B2K7Q", "C09XH", "D3LMA", "F1Z8R", "H5T0W", "K2P4N")]
READ_LENGTHS = [148, 171, 132, 190, 156, 165]  # bases after the key, before flows run out
STRAY_AFTER_READ = 3
STRAY_LENGTH = 45
CUT_INTO_FLOWGRAM = 300
LOST_INDEX_LENGTH = 8 + 20 * len(NAMES)


def pad8(n):
    return (8 - n % 8) % 8


def make_read(rng, name, wanted):
    """One read block: header, flowgram, flow index, bases, quality, padding."""
    seq = KEY + "".join(rng.choice("ACGT") for _ in range(wanted))
    flowgram, flow_index, bases = [], [], []
    pos, last_flow = 0, 0
    for flow_no, nuc in enumerate(FLOWS, start=1):
        run = 0
        while pos + run < len(seq) and seq[pos + run] == nuc:
            run += 1
        if run:
            # The first base of a run counts the flows since the previous base.
            flow_index += [flow_no - last_flow] + [0] * (run - 1)
            bases += seq[pos : pos + run]
            last_flow = flow_no
            pos += run
        signal = 100 * run + rng.randint(-12, 12) if run else rng.randint(0, 15)
        flowgram.append(max(signal, 0))
    n = len(bases)
    quality = []
    for i in range(n):
        top = 40 if i < n * 0.7 else 30  # quality drops towards the end of a read
        quality.append(rng.randint(max(top - 15, 10), top))

    name_b = name.encode("ascii")
    head_len = 16 + len(name_b)
    clip_qual_left = len(KEY) + 1  # 1-based: the first base after the key
    clip_qual_right = n
    header = struct.pack(">HHIhhhh", head_len + pad8(head_len), len(name_b), n,
                         clip_qual_left, clip_qual_right, 0, 0)
    header += name_b + bytes(pad8(head_len))
    data = struct.pack(">%dH" % len(FLOWS), *flowgram)
    data += bytes(flow_index) + "".join(bases).encode("ascii") + bytes(quality)
    return header, data + bytes(pad8(len(data)))


def main():
    rng = random.Random(454)
    reads = [make_read(rng, name, length) for name, length in zip(NAMES, READ_LENGTHS)]
    stray = bytes(rng.randrange(256) for _ in range(STRAY_LENGTH - 12)) + bytes(12)

    head_len = 31 + len(FLOWS) + len(KEY)
    body = b""
    for i, (header, data) in enumerate(reads, start=1):
        body += header + data
        if i == STRAY_AFTER_READ:
            body += stray
    index_offset = head_len + pad8(head_len) + len(body)
    common = struct.pack(">4sIQIIHHHB", b".sff", 1, index_offset, LOST_INDEX_LENGTH, len(reads),
                         head_len + pad8(head_len), len(KEY), len(FLOWS), 1)
    common += FLOWS.encode("ascii") + KEY.encode("ascii") + bytes(pad8(head_len))

    whole = common + body
    last_header, _ = reads[-1]
    last_start = len(whole) - len(last_header) - len(reads[-1][1])
    flowgram_start = last_start + len(last_header)
    damaged = whole[: flowgram_start + CUT_INTO_FLOWGRAM]

    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "damaged.sff")
    with open(out, "wb") as f:
        f.write(damaged)
    print("wrote %s: %d bytes, %d reads announced" % (out, len(damaged), len(reads)))
    print("  %d stray bytes after read %d; cut %d bytes into the flowgram of read %d"
          % (STRAY_LENGTH, STRAY_AFTER_READ, CUT_INTO_FLOWGRAM, len(reads)))
    print("  expected: reads 1-%d saved, then \"too few bytes. Failed reading at byte position %d\""
          % (len(reads) - 1, flowgram_start + 2 * len(FLOWS)))


if __name__ == "__main__":
    main()
