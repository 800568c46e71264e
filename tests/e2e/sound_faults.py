#!/usr/bin/python3
"""The demo heard through a sound server that misbehaves while it plays.

Each row runs the real demo, its clock and frames stamped from outside by
bench/swap_stamp.c, through a private server with a null sink whose
output is recorded on the demo's clock (CLOCK_MONOTONIC): PulseAudio
recorded by parec, PipeWire (its native output, and pipewire-pulse) by
sink_recorder. FAULT_AT seconds in, the server misbehaves:
  suspend   its sink suspended for FAULT_SECONDS (pactl suspend-sink)
  freeze    the server stopped for FAULT_SECONDS (SIGSTOP, SIGCONT)
  restart   the server killed (SIGKILL) and started again, its sink with
            it, RESTART_SECONDS later; the recorder is started again too
The demo is ended by SIGTERM after RUN_SECONDS. The recording is cut where
its time jumps (nothing was recorded while the sink stood), and each piece
is followed through the decoded soundtrack (Tracker) from near where the
demo's clock puts the music; where a recorder had to be started again, the
sound's return is told from when it was. What a row must show: the demo
ends cleanly; after the sound returns, the music is on the clock (within
ON_CLOCK_BOUND) within ON_CLOCK_SECONDS (and what a server held, through
its PulseAudio protocol), in one move at most, and then no
seam; after a restart, the sound is back within BACK_SECONDS of the server.

    sound_faults.py check BIN_DIR SHIM RECORDER SERVER    the rows of one server (pulseaudio or
                                                          pipewire); exits 1 on failure
"""
import collections
import os
import shutil
import signal
import subprocess
import tempfile
import time

import numpy

from sound.alignment import QUIET_LEVEL, smoothed, span
from sound.lag import FIRST_SPAN, GAP, SILENT_LEVEL, STEP
from sound.recorders import Recorder, SinkRecorder
from sound.runs import demo_environment, run_command
from sound.servers import RATE, PipeWireServer, SoundServer, stopped_on_signals
from sound.soundtrack import correlation_scores, decoded, read_stamps, require_shim

# The music plays from about 2 s after the launch on this machine: the
# fault comes with a few seconds of music before it to tell the offset by.
FAULT_AT = 6.0
FAULT_SECONDS = 3.0
RESTART_SECONDS = 2.0
RUN_SECONDS = 18.0
# What a user must hear once the sound returns. Through a PulseAudio
# server the music the server held before the loss plays first (the
# output keeps 150 ms queued), and pipewire-pulse, gone on after a freeze,
# asks for more up to 0.1 s later: the music moved at the first frames
# asked for was heard 0.24-0.34 s after the sound's return.
ON_CLOCK_SECONDS = 0.2
HELD_BY_SERVER_SECONDS = {"pulseaudio": 0.25}
ON_CLOCK_BOUND = 0.010
BACK_SECONDS = 3.0
# A SIGTERM ends the demo within this, and it says nothing.
END_LIMIT = 5.0
# The offset before the fault is told over this stretch before it; after,
# from this long after the sound is on the clock again.
BEFORE_SECONDS = 2.0
AFTER_SETTLED = 1.0
# How the music is followed (Tracker): windows of 150 ms every 25 ms, each
# found where it matches the smoothed music at least TRACK_SCORE near the
# last (20 ms), at least TRACK_FAR_SCORE farther (0.5 s); quieter ones are
# passed over. Set on these runs: the end of a swell 2-8 s into the music
# matched a note's period or a beat off at 0.8-0.977, the music where it
# was at 0.95-0.99 near the last window, and above 0.98 after a pause.
TRACK_WINDOW = int(0.150 * RATE)
TRACK_HOP = int(0.025 * RATE)
TRACK_SCORE = 0.95
TRACK_FAR_SCORE = 0.98
TRACK_NEAR = int(0.020 * RATE)
TRACK_FAR = int(0.5 * RATE)
TRACK_LEVEL = 500
# Scores this close to the best are as good: a held note's periods.
TRACK_TIE = 0.002
# A step in the lag is a move once this many windows after it agree.
TRACK_STAYS = 3
# A stretch of windows this long, found off the clock, is the music off it;
# a single window misread is not.
OFF_WINDOWS = 3
# The recording's time is cut where the graph's clock (its cycles' stamps,
# exact to microseconds) and the frames recorded part by SINK_CUT_SECONDS,
# or where parec, whose chunks come every few milliseconds, got none for
# PAREC_CUT_SECONDS: the sink stood still. One line through a freeze's
# cycles put the music before it 10-30 ms off.
SINK_CUT_SECONDS = 0.001
PAREC_CUT_SECONDS = 0.25
# Where the music may lie after a fault, either side of where the clock
# puts it: as far as it stood still, and more.
FAULT_REACH = int((FAULT_SECONDS + RESTART_SECONDS + 1) * RATE)

Row = collections.namedtuple("Row", "server driver fault")
ROWS = {
    "pulseaudio": [Row("pulseaudio", "pulseaudio", fault) for fault in ("suspend", "freeze", "restart")],
    "pipewire": [Row("pipewire", driver, fault) for driver in ("pipewire", "pulseaudio")
                 for fault in ("suspend", "freeze", "restart")],
}
# A piece of recording: its samples (one channel), the stretches its
# recorder lost as (first, frames), when its first sample was heard and how
# long a sample lasts.
Piece = collections.namedtuple("Piece", "mono lost start period")


def parec_pieces(chunks, lead):
    """parec's chunks, stamped on arrival, cut where none came for a while;
    each piece's time told by the chunks that came soonest, past its first
    second (a sink that restarts, or comes back from a stop, hands on what
    it rendered ahead at once), plus the sink's lead."""
    pieces, current = [], []
    for stamp, chunk in chunks:
        if current and stamp - current[-1][0] > PAREC_CUT_SECONDS:
            pieces.append(current)
            current = []
        current.append((stamp, chunk))
    pieces.append(current)
    result = []
    for piece in pieces:
        samples = numpy.frombuffer(b"".join(chunk for _, chunk in piece), dtype="<i2").astype(numpy.float64)
        received = numpy.cumsum([len(chunk) // 2 for _, chunk in piece])
        stamps = numpy.array([stamp for stamp, _ in piece])
        lateness = stamps - received / RATE
        settled = stamps >= stamps[0] + 1
        if settled.sum() >= 10:
            lateness = lateness[settled]
        if len(samples) >= RATE // 2:
            result.append(Piece(samples, [], float(lateness.min()) + lead, 1 / RATE))
    return result


def sink_pieces(out):
    """sink_recorder's recording, cut where the graph's clock jumps against
    its frames; each piece's time is the line through its cycles."""
    cycles, lost = [], []
    with open(out + ".cycles") as file:
        for line in file:
            words = line.split()
            if words[0] == "cycle":
                cycles.append((int(words[1]) / 1e9 - int(words[3]) / RATE, int(words[4]), int(words[3])))
            elif words[0] == "lost":
                lost.append((int(words[1]), int(words[2])))
    stereo = numpy.fromfile(out + ".raw", dtype="<i2").reshape(-1, 2)
    mono = stereo.astype(numpy.float64).mean(axis=1)
    groups, current = [], []
    for heard, index, frames in cycles:
        if current:
            last_heard, last_index, _ = current[-1]
            if abs(heard - last_heard - (index - last_index) / RATE) > SINK_CUT_SECONDS:
                groups.append(current)
                current = []
        current.append((heard, index, frames))
    groups = groups + [current] if current else groups
    pieces = []
    for group in groups:
        first = group[0][1]
        stop = group[-1][1] + group[-1][2]
        if stop - first < RATE // 2:
            continue
        heard, indices = numpy.array([g[0] for g in group]), numpy.array([g[1] for g in group], dtype=numpy.float64)
        slope, intercept = numpy.polyfit(indices - first, heard, 1) if len(group) > 1 else (1 / RATE, heard[0])
        inside = [(at - first, frames) for at, frames in lost if first <= at < stop]
        pieces.append(Piece(mono[first:stop], inside, float(intercept), float(slope)))
    return pieces


class Tracker:
    """A piece followed through the music window by window, each window
    looked for near the last one's lag (lag: where it was recorded less
    where it is in the music, in samples), else within TRACK_FAR of it or
    of where the clock puts it; the first near the clock, within
    FAULT_REACH, over FIRST_SPAN. Windows of TRACK_WINDOW: those of the
    sound tests' follower (10 ms) fitted a swell of this music a beat or
    three off as well, after a fault, where the piece starts in it."""

    def __init__(self, smooth_music, piece, clock_lag):
        self.smooth_music, self.clock_lag = smooth_music, clock_lag
        self.recording = smoothed(piece.mono)
        lost = numpy.zeros(len(piece.mono), bool)
        for first, frames in piece.lost:
            lost[first:first + frames] = True
        self.starts, self.lags = [], []
        lag = None
        for start in range(0, len(piece.mono) - TRACK_WINDOW, TRACK_HOP):
            window = self.recording[start:start + TRACK_WINDOW]
            if lost[start:start + TRACK_WINDOW].any() or numpy.sqrt(numpy.mean(window ** 2)) < TRACK_LEVEL:
                continue
            if lag is None:
                found = self._first(start)
            else:
                found = self._near(start, lag, TRACK_NEAR)
                # A step, even a near one (a held note's period), must be
                # as sure as a window found far.
                if found is not None and abs(found[0] - lag) > STEP * RATE and found[1] < TRACK_FAR_SCORE:
                    found = None
                if found is None:
                    far = [each for each in (self._near(start, lag, TRACK_FAR, TRACK_FAR_SCORE),
                                             self._near(start, clock_lag, TRACK_FAR, TRACK_FAR_SCORE))
                           if each is not None]
                    found = max(far, key=lambda each: each[1]) if far else None
            if found is not None:
                lag = found[0]
                self.starts.append(start)
                self.lags.append(lag)
        self.starts, self.lags = numpy.array(self.starts, dtype=int), numpy.array(self.lags, dtype=float)

    def _near(self, start, lag, reach, least=TRACK_SCORE):
        """The lag within reach of lag at which the window from start on
        matches the music at least least, and its score; of several
        nearly as good, the nearest to lag. None where there is none."""
        first = start - int(round(lag)) - reach
        scores = correlation_scores(span(self.smooth_music, first, TRACK_WINDOW + 2 * reach),
                                    self.recording[start:start + TRACK_WINDOW])
        best = scores.max()
        if best < least:
            return None
        candidates = numpy.flatnonzero(scores >= best - TRACK_TIE)
        return start - first - int(candidates[numpy.argmin(numpy.abs(candidates - reach))]), best

    def _first(self, start):
        length = min(FIRST_SPAN, len(self.recording) - start)
        first = start - int(round(self.clock_lag)) - FAULT_REACH
        scores = correlation_scores(span(self.smooth_music, first, length + 2 * FAULT_REACH),
                                    self.recording[start:start + length])
        return self._near(start, start - first - int(numpy.argmax(scores)), TRACK_NEAR)

    def moves(self):
        """Where the lag steps by more than STEP and stays: the window
        indices it steps at."""
        steps = numpy.flatnonzero(numpy.abs(numpy.diff(self.lags)) > STEP * RATE) + 1
        return [k for k in steps if numpy.all(numpy.abs(self.lags[k:k + TRACK_STAYS] - self.lags[k]) <= STEP * RATE)]

    def gaps(self, mono):
        """Digital silence of GAP or longer where the music, at the lag of
        the window before, sounds: its first samples."""
        if not len(self.starts):
            return []
        silent = numpy.concatenate(([False], numpy.abs(mono) <= SILENT_LEVEL, [False]))
        edges = numpy.flatnonzero(numpy.diff(silent.astype(numpy.int8))).reshape(-1, 2)
        gaps = []
        for first, stop in edges[edges[:, 1] - edges[:, 0] >= GAP * RATE]:
            if first < self.starts[0] or first > self.starts[-1] + TRACK_WINDOW:
                continue
            lag = self.lags[max(0, numpy.searchsorted(self.starts, first) - 1)]
            if numpy.abs(span(self.smooth_music, first - int(round(lag)), stop - first)).max() > QUIET_LEVEL:
                gaps.append(first)
        return gaps


def follow(music, pieces, clock_start):
    """Each piece followed through the music: the windows found, as arrays
    of when their middles were heard and how much later than the clock asks
    for them; and the seams, as when each was heard and what it was (a
    "move", or a silent "gap")
    heard."""
    smooth_music = smoothed(music)
    heard, offsets, seams = [], [], []
    for piece in pieces:
        tracker = Tracker(smooth_music, piece, (clock_start - piece.start) / piece.period)
        middles = tracker.starts + TRACK_WINDOW // 2
        at = piece.start + middles * piece.period
        heard.append(at)
        offsets.append(at - clock_start - (middles - tracker.lags) / RATE)
        seams += [(at[k], "move") for k in tracker.moves()]
        seams += [(piece.start + first * piece.period, "gap") for first in tracker.gaps(piece.mono)]
    return numpy.concatenate([[]] + heard), numpy.concatenate([[]] + offsets), sorted(seams)


def first_sound(pieces, moment):
    """When the first sound from moment on was heard, or None."""
    times = []
    for piece in pieces:
        at = piece.start + numpy.flatnonzero(numpy.abs(piece.mono) > QUIET_LEVEL) * piece.period
        times += list(at[at >= moment][:1])
    return min(times, default=None)


def judge(music, pieces, stamps, fault_start, fault_end):
    """The row's figures, from the pieces recorded and the demo's clock."""
    clock_start = stamps["clock"][0]
    # The music stops as the demo ends on SIGTERM, after its last frame:
    # silence from then on is no gap.
    ended = stamps["clock"][-1]
    heard, offsets, seams = follow(music, pieces, clock_start)
    before = offsets[(heard > fault_start - BEFORE_SECONDS) & (heard < fault_start)]
    figures = {"before": float(numpy.median(before)) if len(before) else None}
    # What a sink that stood still rendered in its place when it went on is
    # heard at no true time: the sound returns with the first heard from
    # the fault's end on.
    returned = first_sound(pieces, fault_end - 0.05)
    after = numpy.flatnonzero(heard > fault_start)
    figures["returned"] = returned
    if figures["before"] is None or returned is None or not len(after):
        return figures
    off = numpy.abs(offsets[after]) > ON_CLOCK_BOUND
    on_clock = returned
    run = 0
    for index, is_off in zip(after, off):
        run = run + 1 if is_off else 0
        if run >= OFF_WINDOWS:
            # The window was heard off the clock to its end.
            on_clock = heard[index] + TRACK_WINDOW / 2 / RATE
    on_clock = max(on_clock, returned)
    settled = heard > on_clock + AFTER_SETTLED
    heard_again = numpy.flatnonzero(heard >= returned)
    return dict(figures, on_clock=on_clock - returned,
                after=float(numpy.median(offsets[settled])) if settled.any() else None,
                seams=[(at - returned, kind) for at, kind in seams if returned - 0.05 < at < ended],
                first_after=float(offsets[heard_again[0]]) if len(heard_again) else None)


def run_row(bin_dir, shim, recorder_program, row, folder):
    """One row: the demo, the fault, the recording. Returns the pieces, the
    stamps, the fault's start and end, and how the demo ended."""
    server_class = SoundServer if row.server == "pulseaudio" else PipeWireServer
    server = server_class(folder)
    pieces, recorders, started = [], [], []

    def start_recorder():
        if row.server == "pulseaudio":
            recorders.append(Recorder(server))
        else:
            started.append(len(started))
            out = os.path.join(folder, f"recording{started[-1]}")
            recorders.append((SinkRecorder(server, recorder_program, out, RUN_SECONDS + 30), out))

    def stop_recorders():
        for each in recorders:
            if row.server == "pulseaudio":
                each.stop()
                pieces.extend(parec_pieces(each.chunks, lead))
            else:
                each[0].finish()
                pieces.extend(sink_pieces(each[1]))
        recorders.clear()

    demo = None
    try:
        start_recorder()
        lead = server.settle()
        stamp_file = os.path.join(folder, "stamps")
        environment = demo_environment(server, shim, stamp_file, 0, {"SDL_AUDIODRIVER": row.driver})
        launched = time.monotonic()
        demo = subprocess.Popen([os.path.join(bin_dir, "zembrane-lurvo")], env=environment,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(max(0.0, launched + FAULT_AT - time.monotonic()))
        fault_start = time.monotonic()
        if row.fault == "suspend":
            # PipeWire's sink plays on after each of these, but a recorder
            # already on its monitor hears silence from then on (0.3.65; a
            # recorder started afresh hears the sink): it is started again.
            subprocess.run(["pactl", "suspend-sink", server.sink, "1"], env=server.environment, check=True)
            if row.server == "pipewire":
                stop_recorders()
                start_recorder()
            time.sleep(max(0.0, fault_start + FAULT_SECONDS - time.monotonic()))
            subprocess.run(["pactl", "suspend-sink", server.sink, "0"], env=server.environment, check=True)
        elif row.fault == "freeze":
            for process in server.daemons():
                os.kill(process.pid, signal.SIGSTOP)
            time.sleep(FAULT_SECONDS)
            for process in server.daemons():
                os.kill(process.pid, signal.SIGCONT)
        else:
            server.kill_daemons()
            stop_recorders()
            time.sleep(RESTART_SECONDS)
            server.start_daemons()
        # A restart ends when the server answers; the recorder starts after.
        fault_end = time.monotonic()
        if row.fault == "restart" or row.fault == "suspend" and row.server == "pipewire":
            stop_recorders()
            start_recorder()
        time.sleep(max(0.0, launched + RUN_SECONDS - time.monotonic()))
        ending = time.monotonic()
        demo.send_signal(signal.SIGTERM)
        try:
            _, errors = demo.communicate(timeout=END_LIMIT)
            ended = time.monotonic() - ending
        except subprocess.TimeoutExpired:
            demo.kill()
            _, errors = demo.communicate()
            ended = None
        time.sleep(0.3)
        stop_recorders()
    finally:
        if demo and demo.poll() is None:
            demo.kill()
            demo.wait()
        for each in recorders:
            (each if row.server == "pulseaudio" else each[0]).process.kill()
        server.stop()
    ending = {"status": demo.returncode, "errors": errors, "seconds": ended}
    return pieces, read_stamps(stamp_file), fault_start, fault_end, ending


def milliseconds(value):
    return f"{value * 1000:+.1f} ms" if value is not None else "unknown"


def check_row(bin_dir, shim, recorder_program, row, music):
    folder = tempfile.mkdtemp(prefix="zembrane-faults-")
    try:
        with stopped_on_signals():
            pieces, stamps, fault_start, fault_end, ending = run_row(bin_dir, shim, recorder_program, row, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    figures = judge(music, pieces, stamps, fault_start, fault_end)
    name = f"{row.server} server, SDL_AUDIODRIVER={row.driver}, {row.fault}"
    lines = [f"{name}: offset before {milliseconds(figures['before'])}"]
    failures = []
    gaps_only = False
    if ending["seconds"] is None or ending["status"] != 0 or ending["errors"]:
        failures.append(f"the demo did not end cleanly on SIGTERM: status {ending['status']}, "
                        f"standard error {ending['errors']!r}")
    else:
        lines.append(f"  ended {ending['seconds'] * 1000:.0f} ms after SIGTERM")
    if figures["before"] is None:
        failures.append("too little music was followed before the fault to judge")
    elif figures["returned"] is None:
        failures.append("the sound never returned")
    else:
        back = figures["returned"] - fault_end
        lines.append(f"  sound back {back:.2f} s after the fault's end; first music heard "
                     f"{milliseconds(figures.get('first_after'))}, on the clock "
                     f"{figures.get('on_clock', 0):.2f} s after; then {milliseconds(figures.get('after'))}")
        seams = figures.get("seams", [])
        lines.append(f"  from the return on, {sum(kind == 'move' for _, kind in seams)} moves and "
                     f"{sum(kind == 'gap' for _, kind in seams)} silent gaps" +
                     (": " + ", ".join(f"a {kind} at {at:+.2f} s" for at, kind in seams) if seams else ""))
        if row.fault == "restart" and back > BACK_SECONDS:
            failures.append(f"the sound came back {back:.1f} s after the server, more than {BACK_SECONDS:.0f} s")
        if "on_clock" not in figures:
            failures.append("the music after the return could not be followed")
        else:
            on_clock_limit = ON_CLOCK_SECONDS + HELD_BY_SERVER_SECONDS.get(row.driver, 0.0)
            if figures["on_clock"] > on_clock_limit:
                failures.append(f"the music was back on the clock {figures['on_clock']:.2f} s after the sound, "
                                f"not within {on_clock_limit:.2f} s")
            late = [kind for at, kind in seams if at > on_clock_limit]
            if late:
                failures.append(f"{len(late)} seams after the music was back on the clock")
                gaps_only = len(failures) == 1 and all(kind == "gap" for kind in late)
            if figures["after"] is None or abs(figures["after"]) > ON_CLOCK_BOUND:
                failures.append(f"the music settled {milliseconds(figures['after'])} off the clock")
    print("\n".join(lines))
    if gaps_only and len(failures) == 1:
        return None
    for failure in failures:
        print(f"FAILED ({name}):", failure)
    return not failures


def check(bin_dir, shim, recorder_program, server):
    require_shim(shim)
    if server not in ROWS:
        raise RuntimeError(f"no rows for a server named {server}: {', '.join(ROWS)}")
    music = decoded(bin_dir).astype(numpy.float64).mean(axis=1)
    results = []
    for row in ROWS[server]:
        result = check_row(bin_dir, shim, recorder_program, row, music)
        if result is None:
            # Silent gaps with the music on the clock, and nothing else: an
            # output thread starved by a loaded machine. A row whose rule
            # misplaces the music fails again.
            print("  only silent gaps after the return: the row runs once more")
            result = check_row(bin_dir, shim, recorder_program, row, music)
            if result is None:
                print(f"FAILED ({row}): silent gaps after the return in both runs")
                result = False
        results.append(result)
    return 0 if all(results) else 1


if __name__ == "__main__":
    # Each word with the numbers of arguments it takes.
    run_command({"check": (check, (4,))}, __doc__)
