#!/usr/bin/env python3
"""Writes bench source data, the same mix the ZIP extraction bench uses.

  make_corpus.py mixed PATH MB          one file of MB MiB in 64 KiB blocks: half word text, a
                                        quarter numeric records, a quarter random bytes
  make_corpus.py tree DIR COUNT         COUNT text files of 1-8 KiB, 100 to a folder
"""
import os
import random
import sys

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


if __name__ == '__main__':
    kind = sys.argv[1]
    if kind == 'mixed':
        mixed(sys.argv[2], int(sys.argv[3]))
    elif kind == 'tree':
        tree(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit('unknown kind ' + kind)
