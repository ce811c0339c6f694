#!/usr/bin/env python3
"""Writes a ZIP of COUNT small stored entries named dirNNN/fileNNNNNN.txt.

The records are packed by hand: zipfile spends most of its time per entry and takes minutes for a
million of them. Past 65535 entries the ZIP64 end records carry the counts.
"""
import struct
import sys
import zlib

DOS_TIME = (12 << 11) | (30 << 5)  # 12:30:00
DOS_DATE = ((2024 - 1980) << 9) | (5 << 5) | 17  # 2024-05-17


def write_zip(path, count, per_dir=1000):
    central = []
    offset = 0
    with open(path, "wb") as out:
        chunk = []
        for i in range(count):
            name = b"dir%d/file%06d.txt" % (i // per_dir, i)
            data = b"%d\n" % i
            crc = zlib.crc32(data)
            chunk.append(struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, DOS_TIME, DOS_DATE, crc,
                                     len(data), len(data), len(name), 0))
            chunk.append(name)
            chunk.append(data)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 10, 0, 0, DOS_TIME,
                                       DOS_DATE, crc, len(data), len(data), len(name), 0, 0, 0, 0,
                                       0o100644 << 16, offset))
            central.append(name)
            offset += 30 + len(name) + len(data)
            if len(chunk) >= 30000:
                out.write(b"".join(chunk))
                chunk.clear()
        out.write(b"".join(chunk))
        dir_bytes = b"".join(central)
        out.write(dir_bytes)
        dir_offset, dir_size = offset, len(dir_bytes)
        if count > 0xFFFF:
            zip64_end = offset + dir_size
            out.write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                                  dir_size, dir_offset))
            out.write(struct.pack("<IIQI", 0x07064B50, 0, zip64_end, 1))
        n = min(count, 0xFFFF)
        out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, min(dir_size, 0xFFFFFFFF),
                              min(dir_offset, 0xFFFFFFFF), 0))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_zip.py OUTPUT COUNT")
    write_zip(sys.argv[1], int(sys.argv[2]))


if __name__ == "__main__":
    main()
