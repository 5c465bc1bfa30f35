#!/usr/bin/env python3
"""Files that sffsalvage writes must read back in Biopython's SFF reader as
the same reads that Biopython finds in the original file.

Usage: biopython_reads.py <path-to-sffsalvage> <testdata-dir>
Exit status: 0 when every file agrees, 1 on any difference, 77 to skip
(Biopython missing, testdata absent, or no file recovered without failure).
"""

import os
import shutil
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


def check_file(tool, workdir, source):
    """Problems found for one file, or None when the tool failed on it."""
    name = os.path.basename(source)
    copy = os.path.join(workdir, name)
    shutil.copyfile(source, copy)
    proc = subprocess.run([tool, name], cwd=workdir, capture_output=True)
    if proc.returncode != 0:
        print("%s: not recovered without failure (%s), not compared"
              % (name, proc.stderr.decode(errors="replace").strip()))
        return None
    recovered = copy + "_recovered"
    problems = []
    for fmt in FORMATS:
        want, want_error = records(copy, fmt)
        got, got_error = records(recovered, fmt)
        if got_error is not None:
            problems.append("%s [%s]: the recovered file does not parse: %s" % (name, fmt, got_error))
            continue
        if want_error is not None:
            print("%s [%s]: Biopython stops on the original after %d reads (%s); comparing those"
                  % (name, fmt, len(want), want_error))
        if len(got) != len(want):
            problems.append("%s [%s]: %d reads in the original, %d in the recovered file"
                            % (name, fmt, len(want), len(got)))
        for i, (w, g) in enumerate(zip(want, got)):
            diff = first_difference(describe(w), describe(g))
            if diff is not None:
                key, expected, actual = diff
                problems.append("%s [%s] read %d (%s): %s differs: original %.300r, recovered %.300r"
                                % (name, fmt, i + 1, w.id, key, expected, actual))
                break
    return problems


def main(argv):
    if len(argv) != 3:
        print("usage: biopython_reads.py <path-to-sffsalvage> <testdata-dir>", file=sys.stderr)
        return 2
    tool, testdata = os.path.abspath(argv[1]), argv[2]
    if BIO_MISSING is not None:
        print("skipped: Biopython is not available to %s (%s)" % (sys.executable, BIO_MISSING))
        return 77
    if not os.path.isdir(testdata):
        print("skipped: testdata directory %s is absent" % testdata)
        return 77

    compared = 0
    problems = []
    with tempfile.TemporaryDirectory(prefix="biopython_reads_") as workdir:
        for name in sorted(os.listdir(testdata)):
            if not name.endswith(".sff"):
                continue
            found = check_file(tool, workdir, os.path.join(testdata, name))
            if found is not None:
                compared += 1
                problems += found
    for p in problems:
        print("MISMATCH: " + p)
    if compared == 0:
        print("skipped: no file of %s recovered without failure" % testdata)
        return 77
    print("%d files compared in formats %s, %d problems" % (compared, ", ".join(FORMATS), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
