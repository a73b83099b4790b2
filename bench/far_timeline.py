#!/usr/bin/env python3
"""Where the time of one launch through the far link went, from the far server's log of it.

    bench/far_timeline.py FAR-LOG [--line MB/s] [--slice MS]

FAR-LOG is one file of WORK/far-logs/ (download_bench.sh --keep writes one per contender and
run): the far nginx's requests of that run, after a line "# began <epoch> ended <epoch>". Prints
every request that is not a range of the release file (index, signature, digest list) and the
first and last ranges, then the bytes of the release file whose ranges ended in each slice of time
against the line rate. The times are those nginx logged a request as done: it has handed the last
bytes to the socket, which the far link's bounded line and the socket buffers let it do up to a
few MB before they reach the launcher (nginx's own request time is then next to nothing, so each
range counts where it ended).
"""
import argparse
import re
import sys

LINE = re.compile(
    r'^(\d+) (\d+) \S+ \S+ "(\S+) (\S+) [^"]*" (\d+) (\d+) ([\d.]+) ([\d.]+) "([^"]*)"$')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--line", type=float, default=0, help="line rate in MB/s")
    parser.add_argument("--slice", type=int, default=500, help="slice length in ms")
    args = parser.parse_args()

    began = ended = None
    requests = []
    with open(args.log, encoding="utf-8", errors="replace") as log:
        for text in log:
            text = text.rstrip("\n")
            if text.startswith("# began "):
                fields = text.split()
                began, ended = float(fields[2]), float(fields[4])
                continue
            match = LINE.match(text)
            if not match:
                continue
            conn, _, method, target, status, size, msec, took, rng = match.groups()
            end = float(msec)
            requests.append({"conn": int(conn), "what": f"{method} {target}", "status": status,
                             "bytes": int(size), "start": end - float(took), "end": end,
                             "range": rng if rng != "-" else ""})
    if began is None or not requests:
        sys.exit("far_timeline: no '# began' line or no requests in " + args.log)

    def ms(t):
        return f"{(t - began) * 1000:8.0f} ms"

    ranges = [r for r in requests if r["range"]]
    # The release file is the object most of the ranges ask for.
    release = max({r["what"] for r in ranges}, key=lambda w: sum(x["bytes"] for x in ranges
                                                                 if x["what"] == w)) if ranges else ""
    blocks = sorted((r for r in ranges if r["what"] == release), key=lambda r: r["start"])
    print(f"{'began':>11}  the command starts")
    for r in sorted(requests, key=lambda r: r["start"]):
        if r["what"] == release and r is not blocks[0] and r is not blocks[-1] and \
                r["bytes"] > 65600:
            continue
        note = f" {r['range']}" if r["range"] else ""
        print(f"{ms(r['start'])} to {ms(r['end']).strip():>9}  connection {r['conn']:>3}: "
              f"{r['what']}{note} -> {r['status']}, {r['bytes']} bytes")
    print(f"{ms(ended)}  the command ends ({(ended - blocks[-1]['end']) * 1000:.0f} ms after the "
          "last range)" if blocks else f"{ms(ended)}  the command ends")
    if not blocks:
        return
    step = args.slice / 1000
    first = min(r["start"] for r in blocks)
    last = max(r["end"] for r in blocks)
    total = sum(r["bytes"] for r in blocks)
    conns = len({r["conn"] for r in requests})
    print(f"\n{len(blocks)} ranges of {release}, {total / 1e6:.1f} MB over {conns} connections, "
          f"{(last - first):.2f} s from the first range's start to the last one's end "
          f"({total / (last - first) / 1e6:.1f} MB/s)")
    print(f"\n{'from':>11}  {'MB/s':>6}  {'of line':>7}  ranges ended, connections")
    t = first
    while t < last:
        ended_here = [r for r in blocks if t <= r["end"] < t + step]
        rate = sum(r["bytes"] for r in ended_here) / step / 1e6
        share = f"{rate / args.line * 100:6.0f}%" if args.line else ""
        print(f"{ms(t)}  {rate:6.1f}  {share:>7}  {len(ended_here)}, "
              f"{len({r['conn'] for r in ended_here})}")
        t += step

if __name__ == "__main__":
    main()
