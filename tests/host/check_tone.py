#!/usr/bin/env python3
"""Checks that a recording (raw signed 16-bit little-endian mono at 16 kHz) holds a steady tone.

Usage: check_tone.py recording.raw <hz> <ms>
Some stretch where the signal stays louder than 1 % of full scale must last at least <ms>, and
its pitch must be <hz> within 2 %: a wrong rate or channel count is off by far more. On a busy
machine the output can run dry for a moment; breaks shorter than 100 ms join the stretches at the
tone's pitch around them, and the pitch is taken over the loud parts only.

The pitch is the median length of the tone's cycles, each measured between rising zero crossings
placed between samples. A busy sound server also skips a few samples here and there; each skip
leaves one short cycle, and counting crossings over the whole span read every such skip as pitch
(2.7 % too high once, with nothing wrong in what was played).
"""
import statistics
import struct
import sys

RATE = 16000
BLOCK = RATE // 100  # 10 ms
JOIN_BLOCKS = 10     # 100 ms


def loud_stretches(samples):
    """(first, end) sample indices of the runs of loud 10 ms blocks."""
    runs, start = [], None
    blocks = len(samples) // BLOCK
    for b in range(blocks + 1):
        loud = b < blocks and max(abs(v) for v in samples[b * BLOCK:(b + 1) * BLOCK]) > 327
        if loud and start is None:
            start = b
        elif not loud and start is not None:
            runs.append((start * BLOCK, b * BLOCK))
            start = None
    return runs


def joined(runs):
    """The runs grouped where the breaks between them are short."""
    groups = []
    for run in runs:
        if groups and run[0] - groups[-1][-1][1] < JOIN_BLOCKS * BLOCK:
            groups[-1].append(run)
        else:
            groups.append([run])
    return groups


def cycles(samples, a, b):
    """The lengths in samples of the cycles between rising zero crossings in samples[a:b]."""
    crossings = [i - 1 + samples[i - 1] / (samples[i - 1] - samples[i])
                 for i in range(a + 1, b) if samples[i - 1] < 0 <= samples[i]]
    return [later - earlier for earlier, later in zip(crossings, crossings[1:])]


def pitch(lengths):
    return RATE / statistics.median(lengths) if len(lengths) >= 2 else 0.0


def pitch_of(samples, a, b):
    return pitch(cycles(samples, a, b))


def main(path, hz, ms):
    data = open(path, "rb").read()
    samples = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
    # Only the stretches at the tone's pitch are joined: a different sound played just before
    # (with a short break between) must not blend into it.
    # A piece shorter than 100 ms between breaks is too short to tell its pitch; it joins its group.
    runs = [r for r in loud_stretches(samples)
            if r[1] - r[0] < JOIN_BLOCKS * BLOCK or abs(pitch_of(samples, *r) - hz) <= hz / 50]
    ok = False
    for group in joined(runs):
        first, end = group[0][0], group[-1][1]
        length_ms = (end - first) * 1000 // RATE
        if length_ms < ms:
            continue
        heard = pitch([n for a, b in group for n in cycles(samples, a, b)])
        peak = max(abs(v) for v in samples[first:end]) / 32768
        print(f"played: {length_ms} ms at {heard:.2f} Hz, peak {peak:.3f} of full scale, "
              f"{len(group) - 1} short breaks")
        ok = ok or abs(heard - hz) <= hz / 50
    if not ok:
        for a, b in loud_stretches(samples):
            print(f"  loud {(b - a) * 1000 // RATE} ms from {a * 1000 // RATE} ms at {pitch_of(samples, a, b):.2f} Hz")
    print("tone check:", "ok" if ok else f"FAIL (no {ms} ms at {hz} Hz in {len(samples)} samples recorded)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], float(sys.argv[2]), int(sys.argv[3])))
