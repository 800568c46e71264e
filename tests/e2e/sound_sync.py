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
                                                answer, under each output name, through
                                                PulseAudio and PipeWire: exits 1 unless it
                                                draws, ends at once on SIGTERM and says nothing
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
from sound.servers import RATE, PipeWireServer, SoundServer, stopped_on_signals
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


# A sound server that is there and does not answer (its processes stopped:
# it takes connections and answers nothing), under each name a user may
# give the sound system, through PulseAudio and through PipeWire; and the
# same server answering, to set the first frame against. SIGTERM comes
# while the outputs still wait for the server: they give up
# SoundServerTimeoutSeconds (3 s) after they began, which is after the
# launch. The demo must have drawn meanwhile (its frame loop read the clock:
# on a machine loaded by other builds, the software renderer has presented
# its first frame more than 2 s after the launch), end within END_BOUND of
# the signal as a SIGTERM ends it (status 0), and say nothing.
SIGTERM_AT = 2.5
END_BOUND = 1.0
HANG_BOUND = 10
# An output that held the window would hold it for its whole wait, 3 s; on
# a machine loaded by four other builds, frames drawn by software have come
# up to 2.1 s apart.
HELD_BOUND = 3.0

SILENT_ROWS = (
    # (server, SDL_AUDIODRIVER, whether the server answers)
    (SoundServer, None, True),
    (SoundServer, None, False),
    # ALSA's default device is the server's plugin here.
    (SoundServer, "alsa", False),
    (SoundServer, "PULSEAUDIO", False),
    (SoundServer, "pulseaudio,alsa", False),
    (SoundServer, "ALSA,pulseaudio", False),
    # No PipeWire runs here: the native output fails at once.
    (SoundServer, "pipewire", False),
    # SDL's own drivers first, which may wait for ever.
    (SoundServer, "jack,PulseAudio", False),
    (PipeWireServer, None, True),
    (PipeWireServer, None, False),
    (PipeWireServer, "pipewire", False),
    (PipeWireServer, "PipeWire,pulseaudio", False),
    (PipeWireServer, "pulseaudio", False),
    (PipeWireServer, "alsa", False),
)

# The rows left to run their course beside a silent PulseAudio: the demo
# ends by itself (the shim's SIGTERM, COURSE_RUN seconds after the first
# frame), the outputs having given up; the server answers again at
# COURSE_THAW after the launch, after they have, and the demo must not join
# it then (ALSA's pulse plugin, left to its wait, opens a stream then).
COURSE_DRIVERS = (None, "alsa")
COURSE_RUN = 5
COURSE_THAW = 4.0
COURSE_LOOK = 4.5


def row_name(server_class, driver, answers):
    return (f"{server_class.describe() if server_class is SoundServer else 'PipeWire'} "
            f"{'answering' if answers else 'silent'}, SDL_AUDIODRIVER={driver}")


def launch(bin_dir, server, shim, stamp_file, seconds, driver):
    environment = demo_environment(server, shim, stamp_file, seconds, {"SDL_AUDIODRIVER": driver} if driver else None)
    launched = time.monotonic()
    demo = subprocess.Popen([os.path.join(bin_dir, "zembrane-lurvo")], env=environment, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return demo, launched


def wait_for_end(demo):
    """The demo's status, standard error and the moment it ended; None for
    the status where it had not ended after HANG_BOUND and was killed."""
    try:
        _, error = demo.communicate(timeout=HANG_BOUND)
        return demo.returncode, error, time.monotonic()
    except subprocess.TimeoutExpired:
        demo.kill()
        _, error = demo.communicate()
        return None, error, time.monotonic()


def frames_seen(stamp_file, launched, until):
    """Frames drawn (the frame loop's clock readings) and presented before
    until; the first presented one's time after the launch, and the largest
    gap between two (None where too few)."""
    stamps = read_stamps(stamp_file)
    drawn = len([stamp for stamp in stamps.get("clock", []) if stamp <= until])
    swaps = [stamp for stamp in stamps.get("swap", []) if stamp <= until]
    first = swaps[0] - launched if swaps else None
    gap = max(b - a for a, b in zip(swaps, swaps[1:])) if len(swaps) > 1 else None
    return drawn, len(swaps), first, gap


def seconds_or_none(value):
    return f"{value:.2f} s" if value is not None else "none"


def silent_row(bin_dir, shim, server, folder, driver):
    stamp_file = os.path.join(folder, "stamps")
    demo, launched = launch(bin_dir, server, shim, stamp_file, 60, driver)
    time.sleep(max(0.0, launched + SIGTERM_AT - time.monotonic()))
    terminated = time.monotonic()
    demo.send_signal(signal.SIGTERM)
    status, error, ended = wait_for_end(demo)
    drawn, frames, first, gap = (frames_seen(stamp_file, launched, terminated) if status is not None
                                 else (0, 0, None, None))
    if os.path.exists(stamp_file):
        os.remove(stamp_file)
    late, failures = [], []
    if status is None:
        failures.append(f"no end {HANG_BOUND} s after SIGTERM")
    elif ended - terminated > END_BOUND:
        late.append(f"ended {ended - terminated:.2f} s after SIGTERM")
    if status not in (None, 0):
        failures.append(f"status {status}")
    if error:
        failures.append(f"standard error {error!r}")
    if drawn == 0:
        late.append("no frame drawn")
    report = (f"{drawn} frames drawn and {frames} presented in the {SIGTERM_AT} s before SIGTERM, the first "
              f"presented {seconds_or_none(first)} after the launch, the largest gap {seconds_or_none(gap)}; "
              f"ended {ended - terminated:.3f} s after SIGTERM, status {status}")
    return report, late, failures


def course_row(bin_dir, shim, server, folder, driver):
    stamp_file = os.path.join(folder, "stamps")
    demo, launched = launch(bin_dir, server, shim, stamp_file, COURSE_RUN, driver)
    time.sleep(max(0.0, launched + COURSE_THAW - time.monotonic()))
    server.thaw()
    time.sleep(max(0.0, launched + COURSE_LOOK - time.monotonic()))
    streams = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=server.environment, capture_output=True,
                             text=True).stdout.strip()
    running = demo.poll() is None
    status, error, ended = wait_for_end(demo)
    drawn, frames, first, gap = frames_seen(stamp_file, launched, ended) if status is not None else (0, 0, None, None)
    if os.path.exists(stamp_file):
        os.remove(stamp_file)
    failures = []
    if status != 0:
        failures.append(f"status {status}")
    if error:
        failures.append(f"standard error {error!r}")
    if frames == 0:
        failures.append("no frame presented")
    elif gap is not None and gap > HELD_BOUND:
        failures.append(f"the window was held for {gap:.2f} s")
    if running and streams:
        failures.append(f"the demo joined the server once it answered again: {streams!r}")
    report = (f"ran its course: {frames} frames, the first {seconds_or_none(first)} after the launch, the largest gap "
              f"{seconds_or_none(gap)}; ended {ended - launched:.2f} s after the launch, status {status}; "
              f"{'no stream' if not streams else 'streams ' + repr(streams)} on the server once it answered again"
              + ("" if running else " (looked after the end)"))
    return report, [], failures


def judged(name, server, answers, row):
    """Runs a row beside the server, stopped unless it answers; whether it
    failed. A row that missed only a time bound is run once more: an output
    that holds the window misses it every time, a machine loaded by other
    work now and then."""
    for attempt in (1, 2):
        if not answers:
            server.freeze()
        try:
            report, late, failures = row()
        finally:
            if not answers:
                server.thaw()
        print(f"{name}: {report}")
        retry = attempt == 1 and late and not failures
        for failure in late + failures:
            print("late, run again:" if retry else "FAILED:", failure)
        if not retry:
            return bool(late or failures)
    return True


def stalled(bin_dir, shim):
    """The table of a silent sound server under each output name, through
    PulseAudio and PipeWire; exits 1 on failure."""
    require_shim(shim)
    failed = False
    with stopped_on_signals():
        for server_class in (SoundServer, PipeWireServer):
            folder = tempfile.mkdtemp(prefix="zembrane-sound-")
            try:
                server = server_class(folder)
                try:
                    for row_class, driver, answers in SILENT_ROWS:
                        if row_class is server_class:
                            failed |= judged(row_name(server_class, driver, answers), server, answers,
                                             lambda: silent_row(bin_dir, shim, server, folder, driver))
                    for driver in COURSE_DRIVERS if server_class is SoundServer else ():
                        failed |= judged(row_name(server_class, driver, False), server, False,
                                         lambda: course_row(bin_dir, shim, server, folder, driver))
                finally:
                    server.stop()
            finally:
                shutil.rmtree(folder, ignore_errors=True)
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
