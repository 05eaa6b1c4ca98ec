#!/usr/bin/python3
"""Prints the figures that bench/compare, bench/modes and bench/batch collected, as Markdown
tables: `table.py RESULTS` (compare), `table.py RESULTS --modes`, `table.py RESULTS --batch N`.

Input lines (tab-separated):
  #size TAG WIDTH HEIGHT DESCRIPTION
  TAG:TOOL wall_s cpu_s peak_MiB out_MiB using_ms rc [threads]
(threads: what the command created, counted by strace in one more run; -1 or absent: not counted)
"""
import math
import sys

OURS = ["ours-mode1", "ours-mode3", "ours-mode4", "ours-mode5"]
PEERS = ["floor-copy", "floor-copy-sync", "vips-tiffsave", "orthanc-dicomizer"]
NATURAL_PEER = {"ours-mode1": "vips-tiffsave", "ours-mode3": "vips-tiffsave",
                "ours-mode4": "vips-tiffsave", "ours-mode5": "orthanc-dicomizer"}
# Mode 4 converts the 3-channel MVXF slide: its floor is the copy of that file.
FLOOR = {"ours-mode4": "floor-copy-fl", "codec-limit-mode4": "floor-copy-fl",
         "codec-path-mode4": "floor-copy-fl"}
# The codec's limit (bench/codec_limit, libjpeg-turbo alone) that modes 3 and 4 can approach;
# our own codec path (codec_limit_bench --ours) is divided by it too: our wrappers' cost.
LIMIT = {"ours-mode3": "codec-limit-mode3", "ours-mode4": "codec-limit-mode4",
         "codec-path-mode3": "codec-limit-mode3", "codec-path-mode4": "codec-limit-mode4"}


def load(path):
    sizes, rows = [], {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "#size":
                sizes.append((parts[1], int(parts[2]), int(parts[3]), parts[4]))
            elif parts[0] and not parts[0].startswith("#"):
                tag, tool = parts[0].split(":", 1)
                wall, cpu, peak, out, using, rc = parts[1:7]
                made = int(parts[7]) if len(parts) > 7 else -1
                rows[(tag, tool)] = dict(wall=float(wall), cpu=float(cpu), peak=float(peak),
                                         out=float(out), using=int(using), rc=int(rc),
                                         threads=f"{made:,}" if made >= 0 else "")
    return sizes, rows


def ratio(a, b):
    return "" if a is None or b is None or b["wall"] <= 0 else f"{a['wall'] / b['wall']:.3g}"


def modes_table(sizes, rows):
    print("| slide | tool | wall s | CPU s | CPU/wall | peak MiB | output MiB | ÷ copy of the slide |"
          " threads created |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|")
    for tag, w, h, desc in sizes:
        for (t, tool), r in rows.items():
            if t != tag:
                continue
            floor = rows.get((tag, FLOOR.get(tool, "floor-copy")))
            util = f"{r['cpu'] / r['wall']:.1f}" if r["wall"] > 0 else ""
            print(f"| {desc} | {tool} | {r['wall']:.3f} | {r['cpu']:.2f} | {util} | "
                  f"{r['peak']:.0f} | {r['out']:.1f} | "
                  f"{ratio(r, floor) if not tool.startswith('floor') else ''} | {r['threads']} |")


def batch_table(sizes, rows, count):
    print("| batch | mode | wall s | slides per minute | CPU s | peak MiB | Σ Using time s | "
          "batch overhead s | overhead % | exit |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    for tag, w, h, desc in sizes:
        for (t, tool), r in rows.items():
            if t != tag or tool.startswith("floor"):
                continue
            jobs = r["using"] / 1000
            over = r["wall"] - jobs
            pct = f"{100 * over / r['wall']:.1f}" if r["wall"] > 0 else ""
            print(f"| {desc} | {tool} | {r['wall']:.2f} | {60 * count / r['wall']:.1f} | "
                  f"{r['cpu']:.1f} | {r['peak']:.0f} | {jobs:.2f} | {over:.3f} | {pct} | {r['rc']} |")


def main():
    sizes, rows = load(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2] == "--modes":
        return modes_table(sizes, rows)
    if len(sys.argv) > 3 and sys.argv[2] == "--batch":
        return batch_table(sizes, rows, int(sys.argv[3]))
    tools = OURS + PEERS + ["floor-copy-fl", "codec-limit-mode3", "codec-path-mode3",
                            "codec-limit-mode4", "codec-path-mode4"]
    print("| slide | tool | wall s | CPU s | CPU/wall | peak MiB | output MiB | "
          "÷ floor | ÷ codec limit | ÷ vips | ÷ dicomizer | peak ÷ peer's | threads created |"
          " exit |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for tag, w, h, desc in sizes:
        for tool in tools:
            r = rows.get((tag, tool))
            if r is None:
                continue
            floor = rows.get((tag, FLOOR.get(tool, "floor-copy")))
            vips = rows.get((tag, "vips-tiffsave"))
            dcmz = rows.get((tag, "orthanc-dicomizer"))
            peer = rows.get((tag, NATURAL_PEER.get(tool, "")))
            is_ours = tool.startswith("ours")
            limit = rows.get((tag, LIMIT.get(tool, "")))
            mem = f"{r['peak'] / peer['peak']:.2f}" if is_ours and peer else ""
            util = f"{r['cpu'] / r['wall']:.1f}" if r["wall"] > 0 else ""
            print(f"| {desc} | {tool} | {r['wall']:.3f} | {r['cpu']:.2f} | {util} | "
                  f"{r['peak']:.0f} | {r['out']:.1f} | "
                  f"{ratio(r, floor) if not tool.startswith('floor') else ''} | "
                  f"{ratio(r, limit)} | "
                  f"{ratio(r, vips) if is_ours else ''} | {ratio(r, dcmz) if is_ours else ''} | "
                  f"{mem} | {r['threads']} | {r['rc']} |")

    synth = [s for s in sizes if not s[0].startswith("real")]
    if len(synth) < 2:
        return
    print()
    print("How each cost grows with the slide: seconds per gigapixel of the base level at each "
          "size, and the exponent k of time ∝ pixels^k (and of peak memory) from the smallest to "
          "the largest slide (k = 1: linear; memory k ≈ 0: flat).")
    print()
    head = " | ".join(f"s/Gpx {t}" for t, *_ in synth)
    print(f"| tool | {head} | k (time) | k (peak memory) | peak MiB {synth[0][0]} → {synth[-1][0]} |")
    print("|---|" + "--:|" * (len(synth) + 3))
    for tool in tools:
        have = [(t, w * h, rows[(t, tool)]) for t, w, h, _ in synth if (t, tool) in rows]
        if len(have) < 2:
            continue
        cells = " | ".join(f"{r['wall'] / (px / 1e9):.2f}" for _, px, r in have)
        (_, p0, r0), (_, p1, r1) = have[0], have[-1]
        span = math.log(p1 / p0)
        kt = math.log(max(r1["wall"], 1e-3) / max(r0["wall"], 1e-3)) / span
        km = math.log(r1["peak"] / r0["peak"]) / span
        print(f"| {tool} | {cells} | {kt:.2f} | {km:.2f} | {r0['peak']:.0f} → {r1['peak']:.0f} |")


if __name__ == "__main__":
    main()
