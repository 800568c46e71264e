#!/usr/bin/python3
"""Each audio output heard through a real sound server: is the line drawn
through its heardAt true?

A private PulseAudio server with a null sink (tests/e2e/sound/servers.py's)
is the sound system; the ALSA outputs reach it through the ALSA pulse
plugin, named the default device in the server's private HOME. The kinds
pipewire and pulseaudio-pipewire are the native PipeWire output and the
PulseAudio output through a private PipeWire instead (the latter through its
PulseAudio front end), its graph's quantum left to the streams. output_probe plays
clicks, each placed at a known clock reading by the steady line the
playback draws through the output's own heardAt, and prints those readings,
the heardAt reported and its clock beside CLOCK_MONOTONIC. The sink's
monitor is recorded with each chunk stamped on arrival on CLOCK_MONOTONIC.
Each click heard is set against the clock reading it was placed at: for the
first half of the run with the machine otherwise quiet, for the second with
two busy loops beside it.

    output_sync.py check PROBE KIND       the test: exits 1 when the clicks are off
    output_sync.py bench PROBE [KIND...]  the figures of every kind, or of those named
    output_sync.py reports PULSE_REPORTS SECONDS QUANTUM OUT
                                          records a server's timing reports by pulse_reports
                                          into the fixture OUT that playback_test replays:
                                          PulseAudio's for QUANTUM 0, else PipeWire's at that
                                          quantum, forced
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from sound.recorders import Recorder, timeline  # noqa: E402
from sound.servers import RATE, PipeWireServer, SoundServer  # noqa: E402


class ClickPipeWireServer(PipeWireServer):
    """The private PipeWire, its quantum left to the streams or forced, its
    monitor recorded by parec: a click is found however it is mixed, and a
    cycle the recorder loses shows in its chunks' timing."""

    record_latency_msec = 200



# The kinds of run, by name: the probe's name for the output, the sound
# server, and what the output needs in its environment besides the server's.
KINDS = {
    "alsa": ("alsa", SoundServer, {}),
    "pulseaudio": ("pulseaudio", SoundServer, {}),
    "pulseaudio-pipewire": ("pulseaudio", ClickPipeWireServer, {}),
    "pipewire": ("pipewire", ClickPipeWireServer, {}),
    # SDL says nothing of when it plays: its heardAt is a guess from when it
    # asks, only for the figures.
    "sdl": ("sdl", SoundServer, {"SDL_AUDIODRIVER": "pulseaudio"}),
}

SECONDS = 20        # the probe's run
LOAD_FROM = 10      # the busy loops run from this many seconds after launch
BUSY_LOOPS = 2
CLICK_LEVEL = 10000  # a rising edge past this is a click's first frame
MATCH = 0.1         # a click heard further than this from where it belongs is not that click

BOUND = 0.010       # a click heard further than this from its clock reading fails
FOUND_SHARE = 0.9   # of each half's clicks, at least this many heard
RECORDING_LOSS = 0.002  # the recording's own loss past which the figures mean nothing


def run(probe, kind, seconds=SECONDS, load_from=LOAD_FROM):
    """One run of the probe through a private server; returns its figures."""
    folder = tempfile.mkdtemp(prefix="zembrane-output-")
    busy = []
    output_kind, server_class, output_environment = KINDS[kind]
    try:
        server = server_class(folder)
        try:
            recorder = Recorder(server)
            lead = server.settle()
            environment = dict(server.environment, **output_environment)
            launched = time.monotonic()
            process = subprocess.Popen([probe, output_kind, str(seconds)], env=environment, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            time.sleep(max(0.0, launched + load_from - time.monotonic()))
            load_start = time.monotonic()
            busy = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(BUSY_LOOPS)]
            output, errors = process.communicate(timeout=seconds + 30)
            for loop in busy:
                loop.kill()
                loop.wait()
            busy = []
            time.sleep(0.3)
            recording, _ = recorder.stop()
            chunks = recorder.chunks
        finally:
            for loop in busy:
                loop.kill()
                loop.wait()
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if process.returncode != 0 or errors:
        raise RuntimeError(f"the probe ended with status {process.returncode}: {errors}")
    return measure(parse(output), recording, chunks, load_start, lead)


def parse(output):
    facts = {"clock": [], "click": [], "fill": [], "output": None}
    for line in output.splitlines():
        word, *values = line.split()
        if word == "output":
            facts["output"] = (values[0], int(values[1]))
        else:
            facts[word].append([float(value) for value in values])
    return facts


def onsets(recording):
    loud = recording > CLICK_LEVEL
    return numpy.flatnonzero(loud[1:] & ~loud[:-1]) + 1


def measure(facts, recording, chunks, load_start, lead):
    clock = numpy.array(facts["clock"])
    # The probe's clock to CLOCK_MONOTONIC, as a line through the readings.
    to_monotonic = numpy.polyfit(clock[:, 0], clock[:, 1], 1)
    expected = numpy.polyval(to_monotonic, numpy.array(facts["click"])[:, 0])
    heard_at, lost = timeline(chunks)
    heard = heard_at(onsets(recording).astype(numpy.float64)) + lead
    offsets = []
    for when in expected:
        nearest = heard[numpy.argmin(numpy.abs(heard - when))] if len(heard) else None
        offsets.append(nearest - when if nearest is not None and abs(nearest - when) < MATCH else None)
    fills = numpy.array(facts["fill"])
    # Where a request's heardAt does not follow on from the one before it,
    # the output lost or gained time (an underrun, a restart).
    jumps = fills[1:, 0] - (fills[:-1, 0] + fills[:-1, 1] / RATE) if len(fills) > 1 else numpy.array([])
    phases = {"quiet": [(at, offset) for at, offset in zip(expected, offsets) if at < load_start],
              "loaded": [(at, offset) for at, offset in zip(expected, offsets) if at > load_start + 0.5]}
    return {"output": facts["output"], "phases": phases, "requests": len(fills),
            "jumps": [float(jump) for jump in jumps if abs(jump) > 0.001],
            "clock_rate": to_monotonic[0], "lead": lead, "lost": lost}


def phase_figures(clicks):
    found = [(at, offset) for at, offset in clicks if offset is not None]
    figures = {"expected": len(clicks), "found": len(found)}
    if found:
        at, offset = (numpy.array(values) for values in zip(*found))
        figures.update(median=float(numpy.median(offset)), low=float(offset.min()), high=float(offset.max()),
                       trend=float(numpy.polyfit(at - at[0], offset, 1)[0] * (at[-1] - at[0])) if len(found) > 2 else 0)
    return figures


def describe(kind, result):
    name, frames = result["output"]
    lines = [f"{kind}: the output '{name}' asks for {frames} frames at a time "
             f"({frames / RATE * 1000:.1f} ms); {result['requests']} requests, "
             f"{len(result['jumps'])} where heardAt jumped"
             + (f" (by {', '.join(f'{jump * 1000:+.1f}' for jump in result['jumps'][:8])} ms)" if result["jumps"]
                else "")]
    for phase, clicks in result["phases"].items():
        figures = phase_figures(clicks)
        line = f"  {phase}: {figures['found']} of {figures['expected']} clicks heard"
        if figures["found"]:
            line += (f", {figures['median'] * 1000:+.2f} ms from heardAt (median), "
                     f"from {figures['low'] * 1000:+.2f} to {figures['high'] * 1000:+.2f} ms, "
                     f"trend {figures['trend'] * 1000:+.2f} ms over the half")
        lines.append(line)
    lines.append(f"  the recording, {result['lead'] * 1000:.2f} ms ahead of the sink, "
                 f"lost {result['lost'] * 1000:.1f} ms on the way; "
                 f"the probe's clock runs at {result['clock_rate']:.7f} of CLOCK_MONOTONIC")
    return "\n".join(lines)


def failures(result):
    found = []
    if abs(result["lost"]) > RECORDING_LOSS:
        found.append(f"the recording itself lost {result['lost'] * 1000:.1f} ms: what it shows cannot be told")
    for phase, clicks in result["phases"].items():
        figures = phase_figures(clicks)
        if figures["found"] < FOUND_SHARE * figures["expected"]:
            found.append(f"{phase}: only {figures['found']} of {figures['expected']} clicks were heard")
        straying = [offset for _, offset in clicks if offset is not None and abs(offset) > BOUND]
        if straying:
            found.append(f"{phase}: {len(straying)} clicks heard more than {BOUND * 1000:.0f} ms from heardAt, "
                         f"the furthest {max(straying, key=abs) * 1000:+.1f} ms")
    return found


def reports(pulse_reports, seconds, quantum, out):
    """pulse_reports through a private server, written as a fixture: times in
    microseconds from the first event, the raw reports' other fields left out
    where the output does not read them."""
    folder = tempfile.mkdtemp(prefix="zembrane-reports-")
    try:
        server = ClickPipeWireServer(folder, int(quantum)) if int(quantum) else SoundServer(folder)
        try:
            server.settle()
            recorded = subprocess.run([pulse_reports, seconds], env=server.environment, capture_output=True,
                                      text=True, check=True, timeout=float(seconds) + 30).stdout
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    events = [line.split() for line in recorded.splitlines()]
    start = float(events[0][1])

    def micro(seconds):
        return round((float(seconds) - start) * 1e6)

    with open(out, "w") as file:
        file.write(f"# {server.describe()}; a 44100 Hz stereo stream shaped as the PulseAudio output's,\n"
                   f"# by output_sync.py reports PULSE_REPORTS {seconds} {quantum} OUT\n"
                   "# report ASKED READ SINK: asked for at ASKED (us), the read index (frames), the sink's delay (us)\n"
                   "# write AT WRITTEN FRAMES LATENCY: at AT (us), after WRITTEN frames, FRAMES more;\n"
                   "#     pa_stream_get_latency's answer then (us, negative where it said so)\n")
        for event in events:
            if event[0] == "report":
                _, at, _, stamp, sink, _, read, transport, *_ = event
                file.write(f"report {micro(stamp) - int(transport)} {read} {sink}\n")
            else:
                _, at, written, frames, latency, negative, *_ = event
                file.write(f"write {micro(at)} {written} {frames} {-int(latency) if int(negative) else int(latency)}\n")
    return 0


def check(probe, kind):
    result = run(probe, kind)
    print(describe(kind, result))
    found = failures(result)
    for failure in found:
        print("FAILED:", failure)
    return 1 if found else 0


def bench(probe, *kinds):
    for kind in kinds or KINDS:
        print(describe(kind, run(probe, kind)))
    return 0


if __name__ == "__main__":
    word, arguments = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 1 else (None, [])
    if word == "check" and len(arguments) == 2 and arguments[1] in KINDS:
        sys.exit(check(*arguments))
    if word == "bench" and arguments and all(kind in KINDS for kind in arguments[1:]):
        sys.exit(bench(*arguments))
    if word == "reports" and len(arguments) == 4:
        sys.exit(reports(*arguments))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
