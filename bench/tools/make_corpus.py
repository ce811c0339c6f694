#!/usr/bin/env python3
"""Writes bench source data, the same mix the ZIP extraction bench uses.

  make_corpus.py mixed PATH MB          one file of MB MiB in 64 KiB blocks: half word text, a
                                        quarter numeric records, a quarter random bytes
  make_corpus.py tree DIR COUNT         COUNT text files of 1-8 KiB, 100 to a folder
  make_corpus.py shrink IN OUT.zip      OUT.zip holding IN as one shrunk (method 1) entry

No tool on Linux writes shrunk entries; the encoder here is plain LZW with the width steps the
method signals (code 256, 1) and no partial clears: once the 8192 codes are taken, the table
stays as it is, which every decoder follows since it only adds while codes are free.
"""
import os
import random
import struct
import sys
import zlib

rnd = random.Random(1)
WORDS = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10)))
         for _ in range(5000)]


def text(n):
    out, size = [], 0
    while size < n:
        w = rnd.choice(WORDS)
        out.append(w)
        size += len(w) + 1
    return (' '.join(out) + '\n').encode()[:n]


def mixed(path, mb):
    pool = text(4 << 20)
    with open(path, 'wb') as f:
        for _ in range(mb * 16):
            kind = rnd.random()
            if kind < 0.5:
                at = rnd.randrange(len(pool) - 65536)
                f.write(pool[at:at + 65536])
            elif kind < 0.75:
                rows, size = [], 0
                while size < 65536:
                    r = '%d,%d,%.3f,%s\n' % (rnd.randrange(10**6), rnd.randrange(100),
                                             rnd.random() * 1000, rnd.choice(WORDS))
                    rows.append(r)
                    size += len(r)
                f.write(''.join(rows).encode()[:65536])
            else:
                f.write(os.urandom(65536))


def tree(root, count):
    for i in range(count):
        d = os.path.join(root, 'd%03d' % (i // 100))
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, 'f%05d.txt' % i), 'wb') as f:
            f.write(text(rnd.randint(1024, 8192)))


def shrink(data):
    out = bytearray()
    acc = nbits = 0
    width = 9

    def put(code, w):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += w
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    table = {bytes([i]): i for i in range(256)}
    nxt = 257
    cur = b''
    for b in data:
        cand = cur + bytes([b])
        if cand in table:
            cur = cand
            continue
        put(table[cur], width)
        if nxt < 8192:
            table[cand] = nxt
            nxt += 1
        cur = bytes([b])
        # Widened a code early: the next output may be the entry just added.
        if width < 13 and nxt >= (1 << width):
            put(256, width)
            put(1, width)
            width += 1
    if cur:
        put(table[cur], width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def shrink_zip(src, dst):
    data = open(src, 'rb').read()
    packed = shrink(data)
    name = os.path.basename(src).encode()
    crc = zlib.crc32(data)
    t, d = (12 << 11) | (30 << 5), ((2024 - 1980) << 9) | (5 << 5) | 17
    with open(dst, 'wb') as f:
        f.write(struct.pack('<IHHHHHIIIHH', 0x04034B50, 10, 0, 1, t, d, crc, len(packed), len(data),
                            len(name), 0))
        f.write(name)
        f.write(packed)
        cd = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, 0x0314, 10, 0, 1, t, d, crc, len(packed),
                         len(data), len(name), 0, 0, 0, 0, 0o100644 << 16, 0) + name
        at = 30 + len(name) + len(packed)
        f.write(cd)
        f.write(struct.pack('<IHHHHIIH', 0x06054B50, 0, 0, 1, 1, len(cd), at, 0))


if __name__ == '__main__':
    kind = sys.argv[1]
    if kind == 'mixed':
        mixed(sys.argv[2], int(sys.argv[3]))
    elif kind == 'tree':
        tree(sys.argv[2], int(sys.argv[3]))
    elif kind == 'shrink':
        shrink_zip(sys.argv[2], sys.argv[3])
    else:
        sys.exit('unknown kind ' + kind)
