#!/usr/bin/python3
"""The demo heard through a private PipeWire, as most Linux desktops play it.

A private PipeWire (its own session bus, pipewire, wireplumber and
pipewire-pulse, in a folder of its own) with a null sink as the default
output plays the real demo, whose clock and presented frames are stamped
from outside by bench/swap_stamp.c. The graph's quantum is left to the
streams, as on a desktop. The sink's monitor is recorded by sink_recorder
(tests/e2e/sink_recorder.c), every graph cycle stamped with the graph's
clock, the cycles it lost itself named. The recording is followed window by
window through the soundtrack decoded by oggdec (tests/e2e/sound/lag.py):
its seams, where the drums are heard against the picture's beat, its drift
and the playback's rate bend once settled; what the recorder lost counts
neither way.

    sound_sync_pipewire.py check BIN_DIR SHIM RECORDER
        the end-to-end test: the whole demo through the native output
        (SDL_AUDIODRIVER=pipewire), then through the PulseAudio output and
        pipewire-pulse (SDL_AUDIODRIVER=pulseaudio); exits 1 on failure
    sound_sync_pipewire.py bench BIN_DIR SHIM RECORDER [QUANTUM...]
        the same figures with the graph's quantum forced to each QUANTUM in
        turn (0: left to the streams; by default 0, 256 and 4096); with
        PIPEWIRE_RECORDER_DIR naming a build folder of the loss-free recorder
        that runs inside the daemon, recorded by it instead
    sound_sync_pipewire.py control BIN_DIR RECORDER [PERCENT]
        the decoded soundtrack played through pipewire-pulse by pacat beside
        two busy loops, PERCENT fast, and followed as the demo is: the seams
        and bend the recording chain itself puts in
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy

from sound.recorders import DaemonPipeWire, SinkRecorder
from sound.runs import (DEMO_SECONDS, HANG_LIMIT, describe_followed, measure_followed, play_through_pipewire,
                        run_command)
from sound.servers import RATE, PipeWireServer, stopped_on_signals
from sound.soundtrack import DRUM_HITS, busy_loops, decoded

# The demo's two ways to the sound system here: its native output, and its
# PulseAudio output through pipewire-pulse.
OUTPUTS = ("pipewire", "pulseaudio")

# What a PipeWire desktop's viewer must get, as from PulseAudio: the music
# one stream (a server that ran dry once or twice at most), the drums on the
# picture's beat, and once settled no bend a held note would show (0.05 %
# is under a cent).
SEAM_BOUND = 2
MEDIAN_BOUND = 0.010
BEND_BOUND = 0.0005
# A gap of silence inside a hit's stretch can hide it; music that drifted
# from the clock hides most of them.
FOUND_SHARE = 0.6
# The music must be followed through nearly all of what sounds, or seams
# could hide where it was not.
FOLLOWED_SHARE = 0.9
# A client recorder on a loaded two-core machine loses a cycle now and then;
# past this share of the run there is too little left to judge.
LOST_SHARE = 0.2
# How long the recorder records at most.
RECORD_LIMIT = DEMO_SECONDS + HANG_LIMIT + 30


def sink_recorder(program):
    """Starts the project's recorder on a server's sink."""
    return lambda server, folder: SinkRecorder(server, program, os.path.join(folder, "recording"), RECORD_LIMIT)


def failures_of(result):
    """What a run fails on, one line each."""
    failures = []
    if result["seconds"] < DEMO_SECONDS - 1:
        failures.append(f"the demo ended after {result['seconds']:.1f} s of its {DEMO_SECONDS} s")
    if result["lost"] > LOST_SHARE * result["seconds"]:
        return failures + [f"the recorder lost {result['lost']:.1f} s of the {result['seconds']:.1f} s run: "
                           "too much to judge"]
    hits = result["hits"]
    if len(hits) < FOUND_SHARE * len(DRUM_HITS):
        failures.append(f"only {len(hits)} of {len(DRUM_HITS)} drum hits were found in the recording")
    elif abs(numpy.median(hits)) > MEDIAN_BOUND:
        failures.append(f"the drums are heard {numpy.median(hits) * 1000:+.1f} ms off the picture's beat")
    if result["followed"] < FOLLOWED_SHARE * result["sounding"]:
        failures.append(f"the music was followed through only {result['followed']:.1f} s "
                        f"of the {result['sounding']:.1f} s that sounds")
    if len(result["seams"]) > SEAM_BOUND:
        failures.append(f"the music has {len(result['seams'])} seams, more than {SEAM_BOUND}")
    bends = numpy.abs(result["bends"])
    if not bends.size:
        failures.append("the rate bend could not be told")
    elif bends.max() > BEND_BOUND:
        failures.append(f"once settled the rate bends by up to {bends.max() * 100:.3f} %, "
                        f"more than {BEND_BOUND * 100:.2f} %")
    return failures


def check(bin_dir, shim, recorder):
    failed = False
    for driver in OUTPUTS:
        result = play_through_pipewire(bin_dir, shim, driver, PipeWireServer, sink_recorder(recorder))
        print(f"through PipeWire, its quantum left to the streams, SDL_AUDIODRIVER={driver}:")
        print(describe_followed(result))
        for failure in failures_of(result):
            print(f"FAILED (SDL_AUDIODRIVER={driver}):", failure)
            failed = True
        sys.stdout.flush()
    return 1 if failed else 0


def bench(bin_dir, shim, recorder, *quanta):
    tool_dir = os.environ.get("PIPEWIRE_RECORDER_DIR")
    for quantum in [int(each) for each in quanta or (0, 256, 4096)]:
        for driver in OUTPUTS:
            if tool_dir:
                result = play_through_pipewire(bin_dir, shim, driver,
                                               lambda folder: DaemonPipeWire(folder, tool_dir, quantum),
                                               lambda server, _: server.recorder(RECORD_LIMIT))
                how = "recorded inside the daemon"
            else:
                result = play_through_pipewire(bin_dir, shim, driver, lambda folder: PipeWireServer(folder, quantum),
                                               sink_recorder(recorder))
                how = "recorded by sink_recorder"
            print("through PipeWire at " + (f"a forced quantum of {quantum}" if quantum else
                                             "the quantum left to the streams") +
                  f", SDL_AUDIODRIVER={driver}, {how}:")
            print(describe_followed(result))
            sys.stdout.flush()
    return 0


BUSY_LOOPS = 2
# pacat's own buffer: long, so that pacat waiting for a core does not run
# its stream dry, which would put silence in ahead of the recording chain.
PLAYER_LATENCY_MSEC = 1000


def control(bin_dir, recorder, percent="0"):
    """The decoded soundtrack played with pacat, percent faster than the
    sink's rate (so that the graph resamples it where percent is not 0),
    beside BUSY_LOOPS busy loops, and followed as the demo is: no seam
    where the chain loses nothing, and a bend of percent."""
    stereo = decoded(bin_dir)
    folder = tempfile.mkdtemp(prefix="zembrane-pipewire-")
    try:
        # pacat reads the samples from a file: a pipe from here would run
        # dry when this process waits for a core.
        samples = os.path.join(folder, "soundtrack.raw")
        stereo.tofile(samples)
        with stopped_on_signals():
            server = PipeWireServer(folder)
            try:
                sink = sink_recorder(recorder)(server, folder)
                try:
                    with busy_loops(BUSY_LOOPS), open(samples, "rb") as source:
                        subprocess.run(["pacat", "--raw", "--format=s16le",
                                        f"--rate={round(RATE * (1 + float(percent) / 100))}", "--channels=2",
                                        f"--latency-msec={PLAYER_LATENCY_MSEC}"], stdin=source,
                                       env=server.environment, check=True)
                        time.sleep(0.5)
                finally:
                    recording = sink.stop()
            finally:
                server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    # Stamps as if the clock started with the recording: the offsets mean
    # nothing here, the seams and the bend do.
    start = recording.start
    stamps = {"clock": [start, start + len(recording.stereo) / RATE], "swap": [start]}
    result = measure_followed(stereo.astype(numpy.float64).mean(axis=1), recording, start, stamps, clocked=False)
    print(f"the decoded soundtrack through pipewire-pulse, played {float(percent):+.2f} % fast by pacat "
          f"beside {BUSY_LOOPS} busy loops:")
    print(describe_followed(result))
    return 0


if __name__ == "__main__":
    # Each word with the numbers of arguments it takes.
    commands = {"check": (check, (3,)), "bench": (bench, range(3, 10)), "control": (control, (2, 3))}
    run_command(commands, __doc__)
