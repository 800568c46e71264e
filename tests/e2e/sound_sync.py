#!/usr/bin/python3
"""The demo heard through a private PulseAudio server, as users hear it.

A private PulseAudio server with a null sink plays the real demo, whose
clock and presented frames are stamped from outside by bench/swap_stamp.c;
the sink's monitor is recorded by parec with timestamps on the same clock
(CLOCK_MONOTONIC). The recording is set against the soundtrack decoded by
oggdec: sample for sample over the whole run, for the breaks in it (silence
put in, jumps, crossfades), and where each stretch of music was heard
against where the demo's clock says it belongs. The servers, recorders and
alignment live in tests/e2e/sound/; sound_sync_pipewire.py does the same
through PipeWire.

    sound_sync.py check BIN_DIR SHIM            the end-to-end test: exits 1 on failure
    sound_sync.py bench BIN_DIR SHIM            prints the figures of one whole run
    sound_sync.py stalled BIN_DIR SHIM          the demo beside a sound server that does not
                                                answer: exits 1 unless it runs its course
    sound_sync.py bench-alsa BIN_DIR SHIM       the same through ALSA (SDL_AUDIODRIVER=alsa),
                                                routed to the server by the ALSA pulse plugin
    sound_sync.py busy BIN_DIR SHIM [DRIVER [NICENESS]]
                                                3 runs of 40 s as a normal user beside two busy
                                                loops on the demo's core, without and with rtkit
                                                to grant it real-time, then 3 as the user running
                                                it (as root): the gaps heard; DRIVER is
                                                SDL_AUDIODRIVER, or "-" for the demo's choice
    sound_sync.py control BIN_DIR [PERCENT]     the decoded soundtrack played through the
                                                recording chain by pacat, with the machine
                                                busy: the breaks and drift the chain itself
                                                puts in; PERCENT faster, so that the server
                                                resamples it
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import numpy

from sound.busy import LOOPS as LOOPS_ON_CORE, describe_busy, play_busy
from sound.alignment import Alignment, continuity, describe_continuity
from sound.recorders import Recorder
from sound.runs import demo_environment, describe, play, run_command
from sound.servers import RATE, SoundServer
from sound.soundtrack import DRUM_HITS, as_recorded, busy_loops, decoded, read_stamps, require_shim

# Bounds that a loaded two-core machine with software rendering meets on
# every run. A gap in the output leaves the music behind for a buffer or two
# before it is moved back into line, so a few hits may stray further.
MEDIAN_BOUND = 0.010
DRIFT_BOUND = 0.020
SPREAD_BOUND = 0.050
STRAYING_SHARE = 0.2
# A gap of silence inside a hit's stretch can hide it; music that drifted
# from the clock hides most of them.
FOUND_SHARE = 0.6
# The music is one stream: a server that ran dry once or twice is all that
# may break it in a whole run; and breaks are counted only where the
# recording could be followed, which must be nearly all of the run.
BREAK_BOUND = 2
FOLLOWED_SHARE = 0.9


def check(bin_dir, shim):
    result = play(bin_dir, shim, 105)
    print(describe(result))
    hits = result["hits"]
    failures = []
    if len(hits) < FOUND_SHARE * len(DRUM_HITS):
        failures.append(f"only {len(hits)} of {len(DRUM_HITS)} drum hits were found in the recording")
    else:
        median = float(numpy.median(hits))
        if abs(median) > MEDIAN_BOUND:
            failures.append(f"the drums are heard {median * 1000:+.1f} ms off the picture's beat")
        first, last = numpy.median(hits[:8]), numpy.median(hits[-8:])
        if abs(last - first) > DRIFT_BOUND:
            failures.append(f"the drums drift by {(last - first) * 1000:+.1f} ms from bar 24 to bar 39")
        straying = sum(abs(hit - median) > SPREAD_BOUND for hit in hits)
        if straying > STRAYING_SHARE * len(hits):
            failures.append(f"{straying} drum hits are heard more than {SPREAD_BOUND * 1000:.0f} ms off the others")
    followed, breaks = result["continuity"]["followed"], len(result["continuity"]["breaks"])
    if followed < FOLLOWED_SHARE * result["seconds"]:
        failures.append(f"only {followed:.1f} s of the {result['seconds']:.1f} s of music were found in the recording")
    if breaks > BREAK_BOUND:
        failures.append(f"the music breaks {breaks} times, more than {BREAK_BOUND}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


def bench(bin_dir, shim, driver=None):
    extra_environment = {"SDL_AUDIODRIVER": driver} if driver else None
    result = play(bin_dir, shim, 110, extra_environment)
    print(f"through {SoundServer.describe()}, " + (f"SDL_AUDIODRIVER={driver}" if driver else "the output the demo chooses"))
    print(describe(result))
    return 0


BUSY_LOOPS = 2
# pacat's own buffer: long, so that pacat waiting for a core does not run
# its stream dry, which would put silence in ahead of the recording chain.
PLAYER_LATENCY_MSEC = 1000


def control(bin_dir, percent="0"):
    """The decoded soundtrack played with pacat, percent faster than the
    sink's rate (so that the server resamples it where percent is not 0),
    beside BUSY_LOOPS busy loops, and recorded as the demo is: the breaks
    the recording chain itself puts in, which are none where it loses
    nothing; the lag's gradual change, which is none at the sink's rate and
    percent of the time otherwise; and how far the chunks' arrival fell
    behind the samples received."""
    stereo = decoded(bin_dir)
    folder = tempfile.mkdtemp(prefix="zembrane-sound-")
    try:
        # pacat reads the samples from a file: a pipe from here would run
        # dry when this process waits for a core.
        samples = os.path.join(folder, "soundtrack.raw")
        stereo.tofile(samples)
        server = SoundServer(folder)
        try:
            with busy_loops(BUSY_LOOPS), open(samples, "rb") as source:
                recorder = Recorder(server)
                subprocess.run(["pacat", "--raw", "--format=s16le", f"--rate={round(RATE * (1 + float(percent) / 100))}",
                                "--channels=2", f"--latency-msec={PLAYER_LATENCY_MSEC}"], stdin=source,
                               env=server.environment, check=True)
                time.sleep(0.3)
                recording, _ = recorder.stop()
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"the decoded soundtrack through {SoundServer.describe()}, played {float(percent):+.2f} % fast by pacat "
          f"beside {BUSY_LOOPS} busy loops")
    print(describe_continuity(continuity(Alignment(as_recorded(stereo, SoundServer), recording))))
    print(f"the recording fell {recorder.fell_behind() * 1000:.0f} ms behind the wall clock")
    return 0


# A sound server that has stopped answering: the demo waits this long for
# it at most, then plays to nowhere.
STALLED_RUN = 3
STALLED_LIMIT = 20


# The names a user may give the sound system beside a server that does not
# answer: none, ALSA (whose default device is the server's plugin here), a
# name in capitals as SDL takes it, and the native PipeWire output where no
# PipeWire runs.
STALLED_DRIVERS = (None, "alsa", "PULSEAUDIO", "pipewire")


def stalled(bin_dir, shim):
    """The demo beside a sound server that is there but stopped (SIGSTOP),
    whatever the sound system is named: it must start, draw, end normally
    and say nothing, in bounded time."""
    require_shim(shim)
    failed = False
    for driver in STALLED_DRIVERS:
        folder = tempfile.mkdtemp(prefix="zembrane-sound-")
        try:
            server = SoundServer(folder)
            os.kill(server.process.pid, signal.SIGSTOP)
            try:
                stamp_file = os.path.join(folder, "stamps")
                environment = demo_environment(server, shim, stamp_file, STALLED_RUN,
                                               {"SDL_AUDIODRIVER": driver} if driver else None)
                try:
                    demo = subprocess.run([os.path.join(bin_dir, "zembrane-lurvo")], env=environment,
                                          capture_output=True, text=True, timeout=STALLED_LIMIT)
                except subprocess.TimeoutExpired:
                    print(f"FAILED: SDL_AUDIODRIVER={driver}: the demo hung on a stopped sound server "
                          f"for {STALLED_LIMIT} s")
                    failed = True
                    continue
            finally:
                os.kill(server.process.pid, signal.SIGCONT)
                server.stop()
            frames = len(read_stamps(stamp_file).get("swap", []))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        print(f"SDL_AUDIODRIVER={driver}, beside a stopped sound server: status {demo.returncode}, {frames} frames, "
              f"standard error {demo.stderr!r}")
        if demo.returncode != 0 or demo.stderr or frames == 0:
            print("FAILED: the demo did not run its normal course")
            failed = True
    return 1 if failed else 0


BUSY_RUNS = 3
BUSY_SECONDS = 40


# Who runs the demo, and whether rtkit is there to grant it real-time: a
# normal user without and with it, and for reference the user running the
# bench (root, which is granted real-time directly).
BUSY_CASES = (("a normal user, no rtkit", False, True), ("a normal user, rtkit there", True, True),
              ("the user running this, no rtkit", False, False))


def busy(bin_dir, shim, driver="-", niceness="0"):
    """The gaps heard when the demo shares its core with two busy loops, run
    as a normal user, first where nothing grants it real-time, then with
    rtkit there to grant it; last as the user running this."""
    driver = None if driver == "-" else driver
    for who, rtkit, as_listener in BUSY_CASES:
        print(f"as {who}, at nice {niceness}" +
              (f", SDL_AUDIODRIVER={driver}" if driver else ", the output the demo chooses") +
              f", beside {LOOPS_ON_CORE} busy loops on its core, through {SoundServer.describe()}:", flush=True)
        for run in range(BUSY_RUNS):
            result = play_busy(bin_dir, shim, BUSY_SECONDS, rtkit, driver, int(niceness), as_listener)
            print(f"  run {run + 1}: " + describe_busy(result), flush=True)
    return 0


if __name__ == "__main__":
    # Each word with the numbers of arguments it takes.
    commands = {"check": (check, (2,)), "bench": (bench, (2,)), "stalled": (stalled, (2,)),
                "bench-alsa": (lambda bin_dir, shim: bench(bin_dir, shim, "alsa"), (2,)), "control": (control, (1, 2)),
                "busy": (busy, (2, 3, 4))}
    run_command(commands, __doc__)
