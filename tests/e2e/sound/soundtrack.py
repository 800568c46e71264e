"""The soundtrack as the tests hear it, the demo's own clock as
bench/swap_stamp.c stamps it, and where a stretch of music was heard."""
import contextlib
import os
import subprocess

import numpy

from .servers import RATE

BAR = 2.5
STEP = BAR / 16
# The drums of bars 24-31 hit the colour ramp's beat pattern; those of bars
# 32-39 hit every beat.
BEAT_PATTERN_STEPS = (0, 3, 4, 7, 8, 10, 13)
DRUM_HITS = [bar * BAR + step * STEP for bar in range(24, 32) for step in BEAT_PATTERN_STEPS] + \
            [bar * BAR + step * STEP for bar in range(32, 40) for step in (0, 4, 8, 12)]


def decoded(bin_dir):
    """The soundtrack as oggdec decodes it: stereo samples."""
    raw = subprocess.run(["oggdec", "-Q", "-R", "-o", "-", os.path.join(bin_dir, "8-Bit-Lurvo.ogg")],
                         capture_output=True, check=True).stdout
    return numpy.frombuffer(raw, dtype="<i2").reshape(-1, 2)


def as_recorded(stereo, server_class):
    """The soundtrack as the server's monitor records it in one channel: the
    mean of the two times the server's downmix gain, within 16 bits."""
    return numpy.clip(stereo.astype(numpy.float64).mean(axis=1) * server_class.downmix_gain, -32768, 32767)


def read_stamps(path):
    stamps = {}
    with open(path) as file:
        for line in file:
            name, value = line.split()
            stamps.setdefault(name, []).append(int(value) / 1e9)
    return stamps



def require_shim(shim):
    """The stamp library: without it the demo runs unstamped and nothing
    can be measured, so its absence is a failure, never a skip."""
    if not os.path.exists(shim):
        raise RuntimeError(f"the stamp library {shim} is missing: build the swap_stamp target")


def correlation_scores(window, piece):
    """For each place of piece inside window, their normalized correlation."""
    size = 1 << int(numpy.ceil(numpy.log2(len(window) + len(piece))))
    correlation = numpy.fft.irfft(numpy.fft.rfft(window, size) * numpy.conj(numpy.fft.rfft(piece, size)), size)
    places = len(window) - len(piece) + 1
    running = numpy.concatenate(([0.0], numpy.cumsum(window ** 2)))
    energy = running[len(piece):len(piece) + places] - running[:places]
    return correlation[:places] / numpy.sqrt(numpy.maximum(energy, 1e-9) * max(numpy.sum(piece ** 2), 1e-9))


def offset_at(music, recording, recording_start, sample_period, clock_start, music_time, length, search):
    """How much later than the clock asks the stretch of music from
    music_time on was heard, looked for up to search seconds either side;
    None where it cannot be told."""
    first = int(round(music_time * RATE))
    piece = music[first:first + int(length * RATE)]
    if len(piece) == 0 or numpy.sqrt(numpy.mean(piece ** 2)) < 100:
        return None
    expected = (clock_start + music_time - recording_start) / sample_period
    low = int(expected - search * RATE)
    if low < 0 or low + len(piece) + 2 * search * RATE > len(recording):
        return None
    score = correlation_scores(recording[low:low + len(piece) + int(2 * search * RATE)], piece)
    best = int(numpy.argmax(score))
    if score[best] < 0.5:
        return None
    return (low + best - expected) * sample_period



@contextlib.contextmanager
def busy_loops(count, core=None):
    """count shell loops that each keep a core busy while the block runs,
    all on the one core given where one is."""
    pinned = ["taskset", "-c", str(core)] if core is not None else []
    loops = [subprocess.Popen([*pinned, "sh", "-c", "while :; do :; done"]) for _ in range(count)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
