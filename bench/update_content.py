#!/usr/bin/env python3
"""The content of two releases of one product for bench/update_bench.sh.

    bench/update_content.py [--case update|edits|service] SIZE OLD NEW

Writes the folder OLD (the first release) and NEW (the second), each about 1.2 x SIZE bytes, which
`setup-publisher pack` makes into packages of about SIZE (as download_bench.sh's content: three
quarters random bytes, stored as already compressed data would be; the rest hexadecimal text that
deflates to about 57 %). Both must not exist yet.

How the second release differs from the first, by case:
  update   (the default) about a tenth of the bytes, the way a product's update does: a few files
           get new content, a few are added and a few removed, some files keep their content under
           another path, and everything else is identical;
  edits    about a tenth of the bytes lie in files edited in place (a binary file: about 2 % of
           its 4 KiB pages rewritten and a few short insertions; a text file: about 3 % of its
           lines replaced and a few inserted), a few files are added, removed and moved;
  service  the same edits in every binary file and in a few text files, a few small files added
           and removed: most of the package changed, a few percent of its bytes are new.
In the edits and service cases the text files are lines of 64 hexadecimal characters, so that a
line is something an edit can replace. What changed is printed as a summary on standard output
(one line, for the bench's report).
"""
import os
import random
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


LINE = 64  # hexadecimal characters of a line of the lined text files


def hex_line():
    return os.urandom(LINE // 2).hex() + "\n"


def lined_text_file(path, size):
    """About size characters of hexadecimal text in lines of LINE characters and a newline."""
    with open(path, "w") as f:
        left = max(1, size // (LINE + 1))
        while left:
            n = min(left, CHUNK // (LINE + 1))
            raw = os.urandom(n * LINE // 2).hex()
            f.write("".join(raw[i:i + LINE] + "\n" for i in range(0, len(raw), LINE)))
            left -= n


# An edit in place, as a new build of a file leaves most of it as it was. Positions come from the
# generator given (the bench's content is the same shape from run to run), new bytes are random.
PAGE = 4096


def edit_binary(path, rng):
    """Rewrites about 2 % of the file's 4 KiB pages (at least one) and inserts three runs of 8 to
    256 bytes; returns the bytes that are new."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pages = max(1, len(data) // PAGE)
    new = 0
    for page in rng.sample(range(pages), max(1, round(pages * 0.02))):
        start = page * PAGE
        length = min(PAGE, len(data) - start)
        data[start:start + length] = os.urandom(length)
        new += length
    for _ in range(3):
        length = rng.randint(8, 256)
        at = rng.randrange(len(data) + 1)
        data[at:at] = os.urandom(length)
        new += length
    with open(path, "wb") as f:
        f.write(data)
    return new


def edit_text(path, rng):
    """Replaces about 3 % of the file's lines (at least one) and inserts three new ones; returns
    the characters that are new."""
    with open(path) as f:
        lines = f.readlines()
    new = 0
    for i in rng.sample(range(len(lines)), max(1, round(len(lines) * 0.03))):
        lines[i] = hex_line()
        new += len(lines[i])
    for _ in range(3):
        lines.insert(rng.randrange(len(lines) + 1), hex_line())
        new += LINE + 1
    with open(path, "w") as f:
        f.writelines(lines)
    return new


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.upper().removesuffix("IB").removesuffix("B")
    if text and text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


def main():
    args = sys.argv[1:]
    case = "update"
    if len(args) >= 2 and args[0] == "--case":
        case = args[1]
        args = args[2:]
    if len(args) != 3 or case not in ("update", "edits", "service"):
        sys.exit(__doc__)
    size = parse_size(args[0])
    old, new = args[1], args[2]
    if size < (1 << 20):
        sys.exit("update_content.py: SIZE must be at least 1 MiB")
    make_text = text_file if case == "update" else lined_text_file
    rng = random.Random(f"{case} {size}")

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
        (random_file if kind == "random" else make_text)(full, length)
    with open(os.path.join(old, "setup.sh"), "w") as f:
        f.write('#!/bin/sh\necho "bench setup ran"\n')
    os.chmod(os.path.join(old, "setup.sh"), 0o755)

    # The second release starts as a copy of the first.
    shutil.copytree(old, new)
    changed = edited = added = removed = moved = 0
    changed_bytes = edited_bytes = edited_new = added_bytes = 0

    def replace(path, kind, length):
        nonlocal changed, changed_bytes
        (random_file if kind == "random" else make_text)(os.path.join(new, path), length)
        changed += 1
        changed_bytes += length

    def edit(path, kind):
        nonlocal edited, edited_bytes, edited_new
        full = os.path.join(new, path)
        edited_new += (edit_binary if kind == "random" else edit_text)(full, rng)
        edited += 1
        edited_bytes += os.path.getsize(full)

    def add(path, kind, length):
        nonlocal added, added_bytes
        full = os.path.join(new, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        (random_file if kind == "random" else make_text)(full, length)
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

    if case == "update":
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
    else:
        # Edits in place: 6 random files (every one in the service release), 1 large text file
        # and 16 small ones.
        for i in range(1, 49) if case == "service" else (5, 13, 21, 29, 37, 45):
            edit(f"data/random/data{i:02}.bin", "random")
        edit("data/text/table07.txt", "text")
        for i in range(1, 256, 16):
            edit(f"docs/part{i:03}.txt", "text")
        # 8 small files added and as many removed; in the edits case 1 random file too.
        if case == "edits":
            add("data/random/data49.bin", "random", big)
            remove("data/random/data11.bin")
        for i in range(257, 265):
            add(f"docs/part{i:03}.txt", "text", small)
        for i in range(8, 256, 32):
            remove(f"docs/part{i:03}.txt")
    if case != "service":
        # Identical content under another path: 4 random files, 1 large text file, 16 small ones.
        for i in (2, 14, 26, 38):
            move(f"data/random/data{i:02}.bin", f"data/moved/data{i:02}.bin")
        move("data/text/table03.txt", "data/moved/table03.txt")
        for i in range(4, 256, 16):
            move(f"docs/part{i:03}.txt", f"docs/archive/part{i:03}.txt")

    total = sum(os.path.getsize(os.path.join(old, path)) for path in files)
    summary = []
    if changed:
        summary.append(f"{changed} files with new content ({changed_bytes} bytes)")
    if edited:
        summary.append(f"{edited} files edited in place ({edited_bytes} bytes, "
                       f"{edited_bytes * 100 / total:.1f} % of the content; {edited_new} of their "
                       f"bytes new)")
    summary.append(f"{added} added ({added_bytes} bytes), {removed} removed, "
                   f"{moved} moved unchanged")
    print(", ".join(summary) + f"; {(changed_bytes + edited_new + added_bytes) * 100 / total:.1f} % "
          f"of the first release's {total} content bytes are new")


if __name__ == "__main__":
    main()
