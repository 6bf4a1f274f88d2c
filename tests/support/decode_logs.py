"""Prints a day file, or every day file under a directory. Fails on any departure from the block format."""
import pathlib
import struct
import sys
import zlib

HEADER = struct.Struct("<BHBBI64s")


def decode(data):
    text = b""
    while data:
        magic, sequence, begin_hour, end_hour, length, key = HEADER.unpack_from(data)
        payload, data = data[HEADER.size:HEADER.size + length], data[HEADER.size + length:]
        assert magic in (8, 9) and (sequence == 0) == (magic == 8), (magic, sequence)
        assert begin_hour < 24 and end_hour < 24 and key == bytes(64) and data[:1] == b"\0"
        text += zlib.decompressobj(-15).decompress(payload) if magic == 9 else payload
        data = data[1:]
    return text


if __name__ == "__main__":
    path = pathlib.Path(sys.argv[1])
    for file in sorted(path.rglob("*.xlog"), key=lambda file: file.name) if path.is_dir() else [path]:
        sys.stdout.buffer.write(decode(file.read_bytes()))
