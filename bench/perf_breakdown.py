#!/usr/bin/python3
"""Sorts the samples of `perf script` output (cpu-clock, with call chains) into where the time
goes in a conversion, for all threads together and per kind of thread.

  perf script -i perf.data -F comm,pid,tid,ip,sym,dso | bench/perf_breakdown.py [SAMPLE_HZ]

Each sample goes to the first category that one of its frames matches, from the leaf up, so a
write() under the writer counts as file I/O and a memcpy under a JPEG decode as decode.
"""
import collections
import re
import sys

# (category, pattern on "symbol (dso)") in the order they are tried on each frame.
CATEGORIES = [
    ("JPEG encode", r"tjCompress|jpeg_write_|jpeg_start_compress|jpeg_finish_compress|"
                    r"compressTurboJpeg|EncodeTilePixels|EncodeStrip|encodeJpeg|LzwEncode|"
                    r"encodeBlank|encode[A-Z]\w*Frame"),
    ("JPEG decode", r"tjDecompress|jpeg_read_|jpeg_start_decompress|jpeg_finish_decompress|"
                    r"decodeTile|decodeJpeg"),
    ("tile padding", r"padTile"),
    ("DICOM writer, other (Quillmere, DCMTK)", r"libQuillmere|libdcm|liboflog|libofstd|Dcm[A-Z]"),
    ("SDK read (fetch)", r"libScopiora|GetImageStream|ReadImage|fetchTile|fetchBlock\b|"
                         r"ImageFileFunc|readTileBytes"),
    ("file writes (kernel)", r"libc_write|libc_pwrite|ksys_write|ksys_pwrite|vfs_write|"
                             r"__x64_sys_(p?write|unlink|ftruncate|fsync|close|rename)|"
                             r"\bunlink|\brename|fwrite|_IO_file_write"),
    ("file reads (kernel)", r"libc_read|libc_pread|ksys_read|ksys_pread|vfs_read|"
                            r"__x64_sys_(p?read|lseek|openat)|fread|_IO_file_read"),
    ("waiting and spinning", r"sched_yield|libgomp|futex|do_nanosleep|clock_nanosleep|"
                             r"this_thread::yield|sleep_for"),
    ("thread start-up and exit", r"pthread_create|clone|copy_process|do_exit|exit_thread|"
                                 r"wake_up_new_task|__nptl_|_dl_allocate_tls|allocate_stack|"
                                 r"advise_stack|\bmunmap|__do_sys_munmap|madvise"),
    ("memory (malloc, page faults, TLB flushes)", r"malloc|free\b|_int_free|operator new|operator delete|"
                                     r"page_fault|handle_mm_fault|brk|flush_tlb|tlb_flush|smp_call_function|"
                                                  r"mprotect|sysmalloc"),
    ("queue and writer bookkeeping", r"runWriter|writeBlock|StoreEncodedTile|WriteTiffTile|"
                                     r"GrowTileGrid|FindTileGrid|runProducer|startBlockProducer|"
                                     r"pthread_mutex|mutex"),
]
LOST = "JPEG codec, frame lost"
COMPILED = [(name, re.compile(pat)) for name, pat in CATEGORIES]


# Whole DICOM steps, tried on the whole chain before the frames: their file I/O and DCMTK work
# count as the step.
STEPS = [
    ("DICOM rewrite (DcmRewriteSizeData)", re.compile(r"DcmRewriteSizeData|rewriteLevel")),
    ("DICOM level files (DcmWriteLineData)", re.compile(r"DcmWriteLineData")),
]


def classify(frames):
    for name, pat in STEPS:
        if any(pat.search(frame) for frame in frames):
            return name
    for frame in frames:
        for name, pat in COMPILED:
            if pat.search(frame):
                return name
    return "other"


def thread_kind(comm, frames):
    # The pipeline names its threads; the frames tell the rest apart.
    if comm == "pyravert-writer":
        return "writer thread"
    if comm == "pyravert-tile":
        return "producer threads"
    text = " ".join(frames)
    if "runWriter" in text:
        return "writer thread"
    if "runProducer" in text:
        return "producer threads"
    if "GOMP_parallel" in text or "libgomp" in text or "produceLevelTiles" in text:
        return "grid walk and OpenMP workers"
    return "other threads"


def samples(stream):
    header, frames = None, []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if header:
                yield header, frames
            header, frames = None, []
        elif not line.startswith((" ", "\t")):
            header, frames = line, []
        else:
            # "  ADDR SYMBOL+OFF (DSO)"
            parts = line.strip().split(" ", 1)
            frames.append(parts[1] if len(parts) > 1 else parts[0])
    if header:
        yield header, frames


def main():
    hz = float(sys.argv[1]) if len(sys.argv) > 1 else 0
    per_tid = collections.defaultdict(collections.Counter)
    kind_of = {}
    order = ["writer thread", "producer threads", "grid walk and OpenMP workers",
             "other threads"]
    # Header lines are "COMM PID/TID"; with samples of the whole machine only the process
    # named pyravert with the most samples is kept.
    recorded = []
    for header, frames in samples(sys.stdin):
        fields = header.split()
        if len(fields) < 2 or "/" not in fields[1]:
            continue
        pid, tid = fields[1].split("/", 1)
        recorded.append((fields[0], pid, tid, frames))
    per_pid = collections.Counter(pid for comm, pid, _, _ in recorded if comm == "pyravert")
    if not per_pid:
        print("no samples of pyravert")
        return
    ours = per_pid.most_common(1)[0][0]
    for comm, pid, tid, frames in recorded:
        if pid != ours:
            continue
        cat = classify(frames)
        if cat == "other" and frames and re.search(r"libturbojpeg|libjpeg", frames[0]):
            # SIMD routines carry no unwind data: the codec's own frame is lost, and the
            # thread's kind decides below (a TIFF writer only encodes, producers only decode).
            cat = LOST
        per_tid[tid][cat] += 1
        # A thread's kind is the most specific one seen in any of its samples.
        kind = thread_kind(comm, frames)
        if tid not in kind_of or order.index(kind) < order.index(kind_of[tid]):
            kind_of[tid] = kind
    # In a TIFF job the only short-lived threads are producers: a thread none of whose chains
    # reached a known frame is one of them when the process has a writer thread.
    if "writer thread" in kind_of.values():
        for tid, kind in kind_of.items():
            if kind == "other threads":
                kind_of[tid] = "producer threads"
    side = {"writer thread": "JPEG encode", "producer threads": "JPEG decode"}
    for tid, counter in per_tid.items():
        lost = counter.pop(LOST, 0)
        if lost:
            counter[side.get(kind_of[tid], "JPEG codec (encode or decode)")] += lost
    total = collections.Counter()
    for counter in per_tid.values():
        total.update(counter)
    n = sum(total.values())
    if n == 0:
        print("no samples")
        return
    cats = ([c for c, _ in STEPS] + [c for c, _ in CATEGORIES] +
            ["JPEG codec (encode or decode)", "other"])
    cats = [c for c in cats if total[c] * 2000 >= n]  # rows under 0.05 % are dropped
    print(f"{n} samples of process {ours}" +
          (f" at {hz:g} Hz = {n / hz:.1f} s of CPU" if hz else ""))
    print()
    print("| where | all threads | share of the work (without waiting) |")
    print("|---|--:|--:|")
    work = n - total["waiting and spinning"]
    for c in cats:
        w = "" if c == "waiting and spinning" or work == 0 else f"{100 * total[c] / work:.1f} %"
        print(f"| {c} | {100 * total[c] / n:.1f} % | {w} |")

    kinds = collections.defaultdict(collections.Counter)
    threads = collections.Counter()
    for tid, counter in per_tid.items():
        kinds[kind_of[tid]].update(counter)
        threads[kind_of[tid]] += 1
    print()
    print("| thread kind | threads seen | CPU s | " + " | ".join(cats) + " |")
    print("|---|--:|--:|" + "--:|" * len(cats))
    for kind, counter in sorted(kinds.items(), key=lambda kv: -sum(kv[1].values())):
        m = sum(counter.values())
        cpu = f"{m / hz:.1f}" if hz else ""
        cells = " | ".join(f"{100 * counter[c] / m:.0f} %" if counter[c] else "" for c in cats)
        print(f"| {kind} | {threads[kind]} | {cpu} | {cells} |")


if __name__ == "__main__":
    main()
