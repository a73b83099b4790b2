#!/usr/bin/env python3
"""The content of two releases of one product for bench/update_bench.sh.

    bench/update_content.py SIZE OLD NEW

Writes the folder OLD (the first release) and NEW (the second), each about 1.2 x SIZE bytes, which
`setup-publisher pack` makes into packages of about SIZE (as download_bench.sh's content: three
quarters random bytes, stored as already compressed data would be; the rest hexadecimal text that
deflates to about 57 %). Both must not exist yet.

The second release differs from the first by about a tenth of its bytes, the way a product's
update does: a few files get new content, a few are added and a few removed, some files keep
their content under another path, and everything else is identical. What changed is printed as a
summary on standard output (one line, for the bench's report).
"""
import os
import shutil
import sys

CHUNK = 1 << 22


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, CHUNK)
            f.write(os.urandom(n))
            left -= n


def text_file(path, size):
    """size characters of hexadecimal text (size / 2 random bytes)."""
    with open(path, "w") as f:
        left = size // 2
        while left:
            n = min(left, CHUNK)
            f.write(os.urandom(n).hex())
            left -= n


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.upper().removesuffix("IB").removesuffix("B")
    if text and text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    size = parse_size(sys.argv[1])
    old, new = sys.argv[2], sys.argv[3]
    if size < (1 << 20):
        sys.exit("update_content.py: SIZE must be at least 1 MiB")

    # The first release: 48 random files of size/64 (three quarters of size), 12 text files of
    # size/32 characters, 256 small text files of size/4096 characters, and the setup script.
    big = size // 64
    text = size // 32
    small = size // 4096
    files = {}
    for i in range(1, 49):
        files[f"data/random/data{i:02}.bin"] = ("random", big)
    for i in range(1, 13):
        files[f"data/text/table{i:02}.txt"] = ("text", text)
    for i in range(1, 257):
        files[f"docs/part{i:03}.txt"] = ("text", small)
    for path, (kind, length) in files.items():
        full = os.path.join(old, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        (random_file if kind == "random" else text_file)(full, length)
    with open(os.path.join(old, "setup.sh"), "w") as f:
        f.write('#!/bin/sh\necho "bench setup ran"\n')
    os.chmod(os.path.join(old, "setup.sh"), 0o755)

    # The second release starts as a copy of the first.
    shutil.copytree(old, new)
    changed = added = removed = moved = 0
    changed_bytes = added_bytes = 0

    def replace(path, kind, length):
        nonlocal changed, changed_bytes
        (random_file if kind == "random" else text_file)(os.path.join(new, path), length)
        changed += 1
        changed_bytes += length

    def add(path, kind, length):
        nonlocal added, added_bytes
        full = os.path.join(new, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        (random_file if kind == "random" else text_file)(full, length)
        added += 1
        added_bytes += length

    def remove(path):
        nonlocal removed
        os.remove(os.path.join(new, path))
        removed += 1

    def move(path, to):
        nonlocal moved
        full = os.path.join(new, to)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        os.rename(os.path.join(new, path), full)
        moved += 1

    # New content in 3 random files, 1 large text file and 16 small ones.
    for i in (5, 17, 29):
        replace(f"data/random/data{i:02}.bin", "random", big)
    replace("data/text/table07.txt", "text", text)
    for i in range(1, 256, 16):
        replace(f"docs/part{i:03}.txt", "text", small)
    # 2 random files and 8 small ones added, as many removed.
    for i in (49, 50):
        add(f"data/random/data{i:02}.bin", "random", big)
    for i in range(257, 265):
        add(f"docs/part{i:03}.txt", "text", small)
    for i in (11, 23):
        remove(f"data/random/data{i:02}.bin")
    for i in range(8, 256, 32):
        remove(f"docs/part{i:03}.txt")
    # Identical content under another path: 4 random files, 1 large text file, 16 small ones.
    for i in (2, 14, 26, 38):
        move(f"data/random/data{i:02}.bin", f"data/moved/data{i:02}.bin")
    move("data/text/table03.txt", "data/moved/table03.txt")
    for i in range(4, 256, 16):
        move(f"docs/part{i:03}.txt", f"docs/archive/part{i:03}.txt")

    total = sum(length for _, length in files.values())
    print(f"{changed} files with new content ({changed_bytes} bytes), {added} added "
          f"({added_bytes} bytes), {removed} removed, {moved} moved unchanged; "
          f"{(changed_bytes + added_bytes) * 100 / total:.1f} % of the first release's "
          f"{total} content bytes are new")


if __name__ == "__main__":
    main()
