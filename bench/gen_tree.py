#!/usr/bin/env python3
"""Deterministic test trees for the backup benchmarks.

  gen_tree.py mixed DIR [--seed N] [--scale F]   about 450 MB in about 25,000 files
  gen_tree.py small DIR [--seed N] [--count N]   200,000 files of 1 KiB

The same seed gives the same tree, byte for byte, with the same modification times.
The mixed tree holds text, source code, logs, binaries and already-compressed data,
from empty files to one of 200 MB, in nested folders.
"""
import argparse
import os
import random
import zlib

WORDS = ("backup restore snapshot volume shadow copy manifest agent server storage bucket object key "
         "file folder path size time error warning info debug retry upload download verify compress "
         "the a of to and in is for on with as by at from that this be are was it not or".split())

CODE_LINES = [
    "int main(int argc, char** argv) {", "  return 0;", "}", "#include <string>", "#include <vector>",
    "for (size_t i = 0; i < n; ++i) {", "  total += values[i] * weight;", "if (err != nullptr) return err;",
    "def handler(event, context):", "    return {'status': 200}", "class Reader {", " public:",
    "  explicit Reader(std::string path);", "// Reads the next record, or returns false at the end.",
    "const auto it = index.find(key);", "switch (kind) {", "  case Kind::File: break;", "  default: break;",
]


def text_corpus(rng, size):
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 16))).capitalize() + ".\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def code_corpus(rng, size):
    out = []
    n = 0
    while n < size:
        line = "    " * rng.randint(0, 3) + rng.choice(CODE_LINES) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def log_corpus(rng, size):
    out = []
    n = 0
    t = 1_700_000_000
    while n < size:
        t += rng.randint(0, 5)
        line = "2026-%02d-%02dT%02d:%02d:%02dZ level=%s msg=\"%s\" id=%08x\n" % (
            (t // 2592000) % 12 + 1, (t // 86400) % 28 + 1, (t // 3600) % 24, (t // 60) % 60, t % 60,
            rng.choice(["INFO", "INFO", "INFO", "WARN", "ERROR"]),
            " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 8))), rng.getrandbits(32))
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


class Source:
    """Corpora made once; files are slices at random offsets, so content varies per file."""

    def __init__(self, rng):
        self.rng = rng
        self.corpora = {
            "txt": text_corpus(rng, 8 << 20),
            "cpp": code_corpus(rng, 4 << 20),
            "log": log_corpus(rng, 8 << 20),
        }
        # Already-compressed data: a deflated text corpus plus random bytes.
        self.corpora["gz"] = zlib.compress(text_corpus(rng, 16 << 20), 9) + rng.randbytes(4 << 20)
        self.corpora["bin"] = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(1 << 20)) + rng.randbytes(3 << 20)

    def content(self, kind, size):
        corpus = self.corpora[kind]
        out = bytearray()
        while len(out) < size:
            off = self.rng.randrange(0, len(corpus) - 1)
            out += corpus[off:off + min(size - len(out), 1 << 20)]
        return bytes(out[:size])


def write(path, data, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def mixed(root, seed, scale):
    rng = random.Random(seed)
    src = Source(rng)
    kinds = [("txt", ".txt"), ("cpp", ".cpp"), ("log", ".log"), ("bin", ".bin"), ("gz", ".gz")]
    dirs = ["."]
    for i in range(600):
        parent = rng.choice(dirs)
        dirs.append(os.path.join(parent, "d%03d" % i))
    count = int(25000 * scale)
    total = 0
    mtime = 1_767_000_000
    for i in range(count):
        kind, ext = rng.choice(kinds)
        r = rng.random()
        if r < 0.03:
            size = 0
        elif r < 0.88:
            size = rng.randint(1, 8 << 10)
        elif r < 0.999:
            size = rng.randint(8 << 10, 64 << 10)
        else:
            size = rng.randint(64 << 10, 2 << 20)
        data = src.content(kind, size)
        write(os.path.join(root, rng.choice(dirs), "f%05d%s" % (i, ext)), data, mtime + i)
        total += size
    # A few large files, the largest 200 MB.
    for j, (kind, size) in enumerate([("log", int(200e6 * scale)), ("bin", int(20e6 * scale)),
                                      ("gz", int(10e6 * scale)), ("txt", int(5e6 * scale))]):
        write(os.path.join(root, "large", "big%d.%s" % (j, kind)), src.content(kind, size), mtime)
        total += size
    return count + 4, total


def small(root, seed, count):
    rng = random.Random(seed)
    text = text_corpus(rng, 1 << 20)
    mtime = 1_767_000_000
    for i in range(count):
        off = rng.randrange(0, len(text) - 1024)
        write(os.path.join(root, "s%03d" % (i // 1000), "f%06d.txt" % i), text[off:off + 1024], mtime)
    return count, count * 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=["mixed", "small"])
    ap.add_argument("dir")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scale", type=float, default=1.0, help="mixed: fraction of the full tree")
    ap.add_argument("--count", type=int, default=200000, help="small: number of files")
    a = ap.parse_args()
    if a.kind == "mixed":
        n, size = mixed(a.dir, a.seed, a.scale)
    else:
        n, size = small(a.dir, a.seed, a.count)
    print("%s: %d files, %.1f MB" % (a.dir, n, size / 1e6))


if __name__ == "__main__":
    main()
