#!/usr/bin/env python3
"""Files that sffsalvage writes must read back in Biopython's SFF reader as
the same reads that Biopython finds in the original file.

The output of a run that failed keeps the input's read count, so a strict
reader fails after its last saved read: read the way the README advises
(saved_reads), it must give the reads the run saved, the same as the
original's first reads. The damaged example is checked, then the real files
when they are there.

Usage: biopython_reads.py <path-to-sffsalvage> <testdata-dir>
Exit status: 0 when every file agrees, 1 on any difference, 77 to skip
(Biopython missing).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

try:
    from Bio import SeqIO
    BIO_MISSING = None
except ImportError as e:
    SeqIO = None
    BIO_MISSING = e

FORMATS = ("sff", "sff-trim")
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "damaged.sff")

# The runs that fail, and the reads their output keeps (tests/RealFiles.hpp has
# the same runs): an index block where the first read should be, an index
# holding read names between reads 5 and 6, reads named unlike the first one,
# and the example, cut in read 6. A change in what the salvage saves changes
# this table.
FAILED_RUNS = {
    "damaged.sff": 5,
    "E3MFGYR02_alt_index_at_start.sff": 0,
    "E3MFGYR02_index_at_start.sff": 0,
    "E3MFGYR02_index_in_middle.sff": 5,
    "greek.sff": 1,
    "invalid_greek_E3MFGYR02.sff": 1,
}


def saved_reads(path, fmt="sff"):
    """The README's way of reading an output: every read up to the last one
    saved, where a failed run's output ends before its read count says."""
    reads = []
    try:
        for read in SeqIO.parse(path, fmt):
            reads.append(read)
    except (struct.error, ValueError) as e:
        print("%s: %d reads, then %s" % (os.path.basename(path), len(reads), e))
    return reads

def records(path, fmt):
    """Biopython's records of a file, with the error that stopped it, if any:
    some real files carry junk after their index, which Biopython notices only
    once it has delivered every read."""
    got = []
    try:
        with open(path, "rb") as handle:
            for rec in SeqIO.parse(handle, fmt):
                got.append(rec)
    except ValueError as e:
        return got, e
    return got, None


def describe(rec):
    """Everything Biopython reports about a read."""
    return {
        "id": rec.id,
        "name": rec.name,
        "description": rec.description,
        "seq": str(rec.seq),
        "letter_annotations": {k: list(v) for k, v in rec.letter_annotations.items()},
        "annotations": {k: (list(v) if isinstance(v, (list, tuple)) else v)
                        for k, v in rec.annotations.items()},
    }


def first_difference(a, b):
    for key in a:
        if a[key] != b.get(key):
            return key, a[key], b.get(key)
    for key in b:
        if key not in a:
            return key, None, b[key]
    return None


def compare(name, fmt, want, got, problems):
    """Adds the first difference between the original's reads and the
    recovered file's to the problems."""
    for i, (w, g) in enumerate(zip(want, got)):
        diff = first_difference(describe(w), describe(g))
        if diff is not None:
            key, expected, actual = diff
            problems.append("%s [%s] read %d (%s): %s differs: original %.300r, recovered %.300r"
                            % (name, fmt, i + 1, w.id, key, expected, actual))
            return


def check_file(tool, workdir, source):
    """Problems found for one file."""
    name = os.path.basename(source)
    copy = os.path.join(workdir, name)
    shutil.copyfile(source, copy)
    proc = subprocess.run([tool, name], cwd=workdir, capture_output=True)
    recovered = copy + "_recovered"
    failed = proc.returncode != 0
    if failed != (name in FAILED_RUNS):
        return ["%s: the run %s (%s), which the table of failed runs does not say"
                % (name, "failed" if failed else "succeeded",
                   proc.stderr.decode(errors="replace").strip() or "no message")]
    problems = []
    for fmt in FORMATS:
        want, want_error = records(copy, fmt)
        if want_error is not None:
            print("%s [%s]: Biopython stops on the original after %d reads (%s); comparing those"
                  % (name, fmt, len(want), want_error))
        if failed:
            got = saved_reads(recovered, fmt)
            if len(got) != FAILED_RUNS[name]:
                problems.append("%s [%s]: the failed run saved %d reads, read the tolerant way: %d"
                                % (name, fmt, FAILED_RUNS[name], len(got)))
            want = want[:len(got)]
        else:
            got, got_error = records(recovered, fmt)
            if got_error is not None:
                problems.append("%s [%s]: the recovered file does not parse: %s"
                                % (name, fmt, got_error))
                continue
            if len(got) != len(want):
                problems.append("%s [%s]: %d reads in the original, %d in the recovered file"
                                % (name, fmt, len(want), len(got)))
        compare(name, fmt, want, got, problems)
    return problems


def main(argv):
    if len(argv) != 3:
        print("usage: biopython_reads.py <path-to-sffsalvage> <testdata-dir>", file=sys.stderr)
        return 2
    tool, testdata = os.path.abspath(argv[1]), argv[2]
    if BIO_MISSING is not None:
        print("skipped: Biopython is not available to %s (%s)" % (sys.executable, BIO_MISSING))
        return 77

    sources = [EXAMPLE]
    if os.path.isdir(testdata):
        sources += [os.path.join(testdata, n) for n in sorted(os.listdir(testdata))
                    if n.endswith(".sff")]
    else:
        print("testdata directory %s is absent: only the example is checked" % testdata)
    problems = []
    with tempfile.TemporaryDirectory(prefix="biopython_reads_") as workdir:
        for source in sources:
            problems += check_file(tool, workdir, source)
    for p in problems:
        print("MISMATCH: " + p)
    failed = sum(1 for s in sources if os.path.basename(s) in FAILED_RUNS)
    print("%d files checked in formats %s (%d of them failed runs, read the tolerant way), "
          "%d problems" % (len(sources), ", ".join(FORMATS), failed, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
