"""Whole runs of the demo through a private sound server, its clock and
frames stamped from outside by bench/swap_stamp.c, the sink recorded on
the same clock (CLOCK_MONOTONIC), and what they show."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy

from .alignment import BLOCK, LOST, QUIET, Alignment, continuity, describe_continuity
from .lag import FOLLOWED, WINDOW, LagFollower
from .recorders import Recorder, timeline
from .servers import RATE, SoundServer, die_with_parent, stopped_on_signals
from .soundtrack import DRUM_HITS, as_recorded, decoded, offset_at, read_stamps, require_shim


def demo_environment(server, shim, stamp_file, seconds, extra_environment=None):
    """The demo's environment: the server's, stamped by the shim, on the
    test's display, with SDL_AUDIODRIVER only where one is asked for."""
    environment = dict(server.environment, LD_PRELOAD=shim, SWAP_STAMP_FILE=stamp_file,
                       SWAP_STAMP_SECONDS=str(seconds), DISPLAY=os.environ.get("DISPLAY", ""))
    environment.pop("SDL_AUDIODRIVER", None)
    environment.update(extra_environment or {})
    return environment


def play(bin_dir, shim, seconds, extra_environment=None, server_class=SoundServer):
    """One run of the demo through the server, recorded by parec; returns
    what was measured."""
    require_shim(shim)
    folder = tempfile.mkdtemp(prefix="zembrane-sound-")
    try:
        server = server_class(folder)
        try:
            recorder = Recorder(server)
            lead = server.settle()
            stamp_file = os.path.join(folder, "stamps")
            environment = demo_environment(server, shim, stamp_file, seconds, extra_environment)
            launched = time.monotonic()
            demo = subprocess.run([os.path.join(bin_dir, "zembrane-lurvo")], env=environment,
                                  capture_output=True, text=True, timeout=seconds + 60)
            time.sleep(0.3)
            recording, _ = recorder.stop()
            fell_behind = recorder.fell_behind()
            heard_at, _ = timeline(recorder.chunks)
        finally:
            server.stop()
        if demo.returncode != 0:
            raise RuntimeError(f"the demo ended with status {demo.returncode}: {demo.stderr}")
        stamps = read_stamps(stamp_file)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    music = as_recorded(decoded(bin_dir), server_class)
    # When each recorded sample was heard: the line through the recording's
    # chunks, on the sink's own clock, and the sink's lead.
    recording_start = heard_at(0) + lead
    sample_period = heard_at(1) - heard_at(0)
    return dict(measure(music, recording, recording_start, sample_period, launched, stamps), fell_behind=fell_behind)


# The music times at which the offset is told.
OFFSET_TIMES = (1, 60, 100)


def measure(music, recording, recording_start, sample_period, launched, stamps):
    clock_start = stamps["clock"][0]
    end = stamps["clock"][-1] - clock_start
    # From just before each hit, long enough not to be taken for another
    # hit of the same drum.
    hits = [offset_at(music, recording, recording_start, sample_period, clock_start, hit - 0.02, 0.5, 0.3) for hit in DRUM_HITS
            if hit < end - 1]
    hits = [hit for hit in hits if hit is not None]
    alignment = Alignment(music, recording)
    # Where each block of the recording was found in the music, against
    # when the clock asks for that music: the offset over the second from
    # each time on.
    found = numpy.flatnonzero(alignment.kinds != LOST)
    found = found[alignment.kinds[found] != QUIET]
    starts = found * BLOCK
    music_times = (starts - alignment.lags[found]) / RATE
    heard = recording_start + starts * sample_period - clock_start - music_times
    drift = {}
    for at in OFFSET_TIMES:
        near = (music_times >= at) & (music_times < at + 1) if at < end - 1 else numpy.zeros(0, bool)
        drift[at] = float(numpy.median(heard[near])) if near.any() else None
    sounding = numpy.flatnonzero(numpy.abs(recording) > 30)
    first_sound = recording_start + sounding[0] * sample_period - launched if len(sounding) else None
    return {
        "hits": hits,
        "offsets": drift,
        "continuity": continuity(alignment),
        "first_sound": first_sound,
        "first_frame": stamps["swap"][0] - launched,
        "frames": len(stamps["swap"]),
        "seconds": end,
    }



def describe(result):
    hits = numpy.array(result["hits"]) * 1000
    lines = [f"{len(hits)} drum hits: median {numpy.median(hits):+.1f} ms, "
             f"from {hits.min():+.1f} to {hits.max():+.1f} ms, "
             f"last minus first {hits[-1] - hits[0]:+.1f} ms" if len(hits) else "no drum hits found"]
    lines.append("offset " + ", ".join(
        f"at {at} s {value * 1000:+.1f} ms" if value is not None else f"at {at} s unknown"
        for at, value in result["offsets"].items()))
    lines.append(describe_continuity(result["continuity"]))
    first_sound = result["first_sound"]
    lines.append(f"launch to first frame {result['first_frame'] * 1000:.0f} ms, to first sound "
                 + (f"{first_sound * 1000:.0f} ms" if first_sound is not None else "never") +
                 f"; {result['frames'] / result['seconds']:.1f} frames a second")
    # Where the recording itself lost samples, the offsets after the loss
    # read that much too early.
    lines.append(f"the recording fell {result['fell_behind'] * 1000:.0f} ms behind the wall clock")
    return "\n".join(lines)



# The whole demo, 110 s, ends by itself; a run that goes on past this
# much longer has hung.
DEMO_SECONDS = 110
HANG_LIMIT = 60


def play_through_pipewire(bin_dir, shim, driver, open_server, start_recorder):
    """One whole run of the demo through a private PipeWire, opened by
    open_server(folder), with SDL_AUDIODRIVER=driver, recorded by
    start_recorder(server, folder); everything started is stopped on the
    way out, whatever happens. Returns what was measured."""
    require_shim(shim)
    folder = tempfile.mkdtemp(prefix="zembrane-pipewire-")
    try:
        with stopped_on_signals():
            server = open_server(folder)
            try:
                recorder = start_recorder(server, folder)
                try:
                    stamp_file = os.path.join(folder, "stamps")
                    # No stamp limit: the demo runs to its own end.
                    environment = demo_environment(server, shim, stamp_file, 0, {"SDL_AUDIODRIVER": driver})
                    launched = time.monotonic()
                    demo = subprocess.run([os.path.join(bin_dir, "zembrane-lurvo")], env=environment,
                                          capture_output=True, text=True, timeout=DEMO_SECONDS + HANG_LIMIT,
                                          preexec_fn=die_with_parent)
                    time.sleep(0.5)
                finally:
                    recording = recorder.stop()
            finally:
                server.stop()
        if demo.returncode != 0:
            raise RuntimeError(f"the demo ended with status {demo.returncode}: {demo.stderr}")
        stamps = read_stamps(stamp_file)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    stereo = decoded(bin_dir)
    return measure_followed(stereo.astype(numpy.float64).mean(axis=1), recording, launched, stamps)


def measure_followed(music, recording, launched, stamps, clocked=True):
    """The recording (a recorders.Recording) followed window by window
    through the music (one channel, the mean of the two), near where the
    demo's clock puts it where clocked: seams, drum hits against the clock,
    offsets, the rate bend and what the recorder lost."""
    mono = recording.stereo.astype(numpy.float64).mean(axis=1)
    clock_start = stamps["clock"][0]
    clock_lag = (clock_start - recording.start) / recording.period if clocked else None
    follower = LagFollower(music, mono, recording.lost, clock_lag)
    end = stamps["clock"][-1] - clock_start
    hits = [offset_at(music, mono, recording.start, recording.period, clock_start, hit - 0.02, 0.5, 0.3)
            for hit in DRUM_HITS if hit < end - 1]
    found = numpy.flatnonzero(follower.kinds == FOLLOWED)
    music_times = follower.music_time(found)
    heard = recording.start + found * WINDOW * recording.period - clock_start - music_times
    offsets = {}
    for at in OFFSET_TIMES:
        near = (music_times >= at) & (music_times < at + 1)
        offsets[at] = float(numpy.median(heard[near])) if near.any() else None
    sounding = numpy.flatnonzero(numpy.abs(mono) > 30)
    followed, sounding_music = follower.followed_share()
    return {
        "hits": [hit for hit in hits if hit is not None],
        "offsets": offsets,
        "seams": follower.seams(),
        "bends": follower.bends(),
        "followed": followed,
        "sounding": sounding_music,
        "lost": sum(frames for _, frames in recording.lost) / RATE,
        "lost_stretches": len(recording.lost),
        "quantum": recording.quantum,
        "latest_wakeup": recording.latest_wakeup,
        "first_sound": recording.start + sounding[0] * recording.period - launched if len(sounding) else None,
        "first_frame": stamps["swap"][0] - launched,
        "frames": len(stamps["swap"]),
        "seconds": end,
    }


SEAMS_LISTED = 8


def describe_followed(result):
    """The figures of a run followed window by window, one per line."""
    hits = numpy.array(result["hits"]) * 1000
    lines = []
    seams = result["seams"]
    steps = [event for _, events in seams for event in events if event[0] == "step"]
    gaps = [event for _, events in seams for event in events if event[0] == "gap"]
    lines.append(f"{len(seams)} seams in {result['followed']:.1f} s of music followed "
                 f"(of {result['sounding']:.1f} s that sounds): {len(steps)} lasting steps in the lag, "
                 f"{len(gaps)} silent gaps ({sum(event[2] for event in gaps) * 1000:.0f} ms)")
    for first, events in seams[:SEAMS_LISTED]:
        lines.append(f"  at {first / RATE:7.2f} s of the recording: " + ", ".join(
            f"a step of {seconds * 1000:+.1f} ms" if kind == "step" else f"{seconds * 1000:.0f} ms of silence"
            for kind, _, seconds in events))
    if hits.size:
        quartiles = numpy.percentile(hits, [25, 75])
        lines.append(f"{len(hits)} drum hits vs the picture's beat: median {numpy.median(hits):+.1f} ms "
                     f"(iqr {quartiles[1] - quartiles[0]:.1f}; {hits.min():+.1f} to {hits.max():+.1f} ms)")
    else:
        lines.append("no drum hits found")
    offsets = result["offsets"]
    lines.append("offset " + ", ".join(f"at {at} s {value * 1000:+.1f} ms" if value is not None else
                                       f"at {at} s unknown" for at, value in offsets.items()) +
                 (f"; drift 0 -> 100 s {(offsets[100] - offsets[1]) * 1000:+.1f} ms"
                  if offsets[1] is not None and offsets[100] is not None else ""))
    bends = numpy.abs(numpy.array(result["bends"])) * 100
    lines.append(f"rate bend once settled, over {len(bends)} spans of 10 s: " +
                 (f"median {numpy.median(bends):.3f} %, largest {bends.max():.3f} %" if bends.size else "unknown"))
    wakeup = result["latest_wakeup"]
    lines.append(f"the recorder lost {result['lost'] * 1000:.0f} ms in {result['lost_stretches']} stretches; "
                 f"graph quantum {result['quantum']} samples ({result['quantum'] / RATE * 1000:.1f} ms)" +
                 (f"; its thread woken at worst {wakeup * 1000:.0f} ms into a cycle it recorded" if wakeup is not None
                  else ""))
    first_sound = result["first_sound"]
    lines.append(f"launch to first frame {result['first_frame'] * 1000:.0f} ms, to first sound "
                 + (f"{first_sound * 1000:.0f} ms" if first_sound is not None else "never") +
                 f"; the demo ran {result['seconds']:.1f} s, "
                 f"{result['frames'] / result['seconds']:.1f} frames a second")
    return "\n".join(lines)


def run_command(commands, usage):
    """Runs the command that the first argument names, each word with the
    numbers of arguments it takes, and exits with its status: 2 with the
    usage where the words are off, 1 where it fails by an exception."""
    word, arguments = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 1 else (None, [])
    if word not in commands or len(arguments) not in commands[word][1]:
        print(usage, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(commands[word][0](*arguments))
    except RuntimeError as failure:
        print("FAILED:", failure)
        sys.exit(1)
