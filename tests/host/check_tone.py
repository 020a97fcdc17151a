#!/usr/bin/env python3
"""Checks that a recording (raw signed 16-bit little-endian mono at 16 kHz) holds a steady tone.

Usage: check_tone.py recording.raw <hz> <ms>
Some stretch where the signal stays louder than 1 % of full scale must last at least <ms>, and
its rising zero crossings must give <hz> within 2 %: a wrong rate or channel count is off by far
more, and a recording on a busy machine can gain or lose a few milliseconds within the stretch.
"""
import struct
import sys

RATE = 16000
BLOCK = RATE // 100  # 10 ms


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


def pitch_of(tone):
    crossings = [i for i in range(1, len(tone)) if tone[i - 1] < 0 <= tone[i]]
    if len(crossings) < 3:
        return 0.0
    return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0])


def main(path, hz, ms):
    data = open(path, "rb").read()
    samples = struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])
    ok = False
    for first, end in loud_stretches(samples):
        tone = samples[first:end]
        length_ms = len(tone) * 1000 // RATE
        if length_ms < ms:
            continue
        pitch = pitch_of(tone)
        peak = max(abs(v) for v in tone) / 32768
        print(f"played: {length_ms} ms at {pitch:.2f} Hz, peak {peak:.3f} of full scale")
        ok = ok or abs(pitch - hz) <= hz / 50
    print("tone check:", "ok" if ok else f"FAIL (no {ms} ms at {hz} Hz in {len(samples)} samples recorded)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], float(sys.argv[2]), int(sys.argv[3])))
