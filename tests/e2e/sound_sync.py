#!/usr/bin/python3
"""The demo heard through a real sound server, as users hear it.

A private sound server with a null sink plays the real demo, whose clock and
presented frames are stamped from outside by bench/swap_stamp.c; the sink's
monitor is recorded with timestamps on the same clock (CLOCK_MONOTONIC). The
recording is set against the soundtrack decoded by oggdec: where each
stretch of music was heard, against where the demo's clock says it belongs.
The server is PulseAudio, or PipeWire with its PulseAudio front end.

    sound_sync.py check BIN_DIR SHIM            the end-to-end test: exits 1 on failure
    sound_sync.py bench BIN_DIR SHIM            prints the figures of one whole run
    sound_sync.py bench-pipewire BIN_DIR SHIM [SDL_AUDIODRIVER]
                                                the same through PipeWire, SDL choosing its
                                                driver or using the one named
    sound_sync.py control                       a click track through the recording chain:
    sound_sync.py control-pipewire              what it loses, and how the timeline holds
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy

RATE = 44100
BAR = 2.5
STEP = BAR / 16
# The drums of bars 24-31 hit the colour ramp's beat pattern; those of bars
# 32-39 hit every beat.
BEAT_PATTERN_STEPS = (0, 3, 4, 7, 8, 10, 13)
DRUM_HITS = [bar * BAR + step * STEP for bar in range(24, 32) for step in BEAT_PATTERN_STEPS] + \
            [bar * BAR + step * STEP for bar in range(32, 40) for step in (0, 4, 8, 12)]
GAP = 0.003    # a run of digital silence this long inside the music is a gap


class SoundServer:
    """pulseaudio with one null sink, in a folder of its own."""

    # The monitor's recorder asks for this latency: the smaller, the closer
    # its chunks' arrival follows the sink's clock.
    record_latency_msec = 5

    def __init__(self, folder):
        self.socket = os.path.join(folder, "native")
        self.environment = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder,
                                PULSE_RUNTIME_PATH=os.path.join(folder, "run"),
                                PULSE_SERVER="unix:" + self.socket)
        self.environment.pop("DISPLAY", None)
        self.log = open(os.path.join(folder, "pulseaudio.log"), "w")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--log-target=stderr",
             "-L", f"module-null-sink sink_name=record rate={RATE} channels=2",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            env=self.environment, stdout=self.log, stderr=self.log)
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=self.environment, capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("the sound server did not start: " + open(self.log.name).read())

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


class PipeWireServer:
    """pipewire, its session manager and its PulseAudio front end on a
    session bus of their own, in a folder of their own, with one null sink
    as the default output."""

    # The shortest latency any stream asks for sets how often the whole
    # graph runs: at 5 ms it runs every 128 samples, which a loaded machine
    # does not keep up with, and the monitor then blanks and inserts whole
    # cycles and falls behind the wall clock. 50 ms is longer than the
    # demo's own stream asks for (512 samples through the PulseAudio front
    # end), so the recorder leaves the graph's cycle as the demo sets it.
    record_latency_msec = 50

    def __init__(self, folder):
        configuration = os.path.join(folder, "config", "pipewire", "pipewire.conf.d")
        os.makedirs(configuration)
        # The graph at the music's rate: nothing is resampled on the way.
        with open(os.path.join(configuration, "rate.conf"), "w") as file:
            file.write(f"context.properties = {{ default.clock.rate = {RATE} "
                       f"default.clock.allowed-rates = [ {RATE} ] }}\n")
        bus = os.path.join(folder, "bus")
        self.environment = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder,
                                XDG_CONFIG_HOME=os.path.join(folder, "config"),
                                DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus,
                                PULSE_SERVER="unix:" + os.path.join(folder, "pulse", "native"))
        self.environment.pop("DISPLAY", None)
        self.environment.pop("PIPEWIRE_REMOTE", None)
        self.log = open(os.path.join(folder, "pipewire.log"), "w")
        self.processes = []
        try:
            self._start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus])
            self._wait(lambda: os.path.exists(bus), "the session bus")
            self._start(["pipewire"])
            self._wait(lambda: os.path.exists(os.path.join(folder, "pipewire-0")), "pipewire")
            self._start(["wireplumber"])
            self._start(["pipewire-pulse"])
            self._wait(lambda: self._pactl("info"), "pipewire-pulse")
            if not self._pactl("load-module", "module-null-sink", "sink_name=record", f"rate={RATE}", "channels=2"):
                raise RuntimeError("pipewire-pulse did not load the null sink")
            # The session manager picks the default output once it sees the
            # sink; the default asked for here is what it then keeps.
            self._wait(lambda: self._pactl("set-default-sink", "record") and
                       self._pactl_output("get-default-sink") == "record", "the null sink as default")
        except BaseException:
            self.stop()
            raise

    def _start(self, command):
        self.processes.append(subprocess.Popen(command, env=self.environment, stdout=self.log, stderr=self.log))

    def _pactl(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.environment, capture_output=True).returncode == 0

    def _pactl_output(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.environment, capture_output=True,
                              text=True).stdout.strip()

    def _wait(self, ready, what):
        for _ in range(100):
            if ready():
                return
            time.sleep(0.05)
        self.log.flush()
        raise RuntimeError(f"{what} did not start: " + open(self.log.name).read())

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            process.wait(10)
        self.processes = []
        self.log.close()


class Recorder:
    """parec on the sink's monitor; every chunk read is stamped on arrival."""

    def __init__(self, server):
        self.process = subprocess.Popen(
            ["parec", "-d", "record.monitor", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
             f"--latency-msec={server.record_latency_msec}"], env=server.environment, stdout=subprocess.PIPE)
        self.chunks = []
        self.thread = threading.Thread(target=self._read)
        self.thread.start()
        # The monitor streams from when the recorder has connected: what
        # the demo plays before then would be lost.
        for _ in range(200):
            if len(self.chunks) > 10:
                return
            time.sleep(0.05)
        raise RuntimeError("the recorder got nothing from the sound server")

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            self.chunks.append((time.monotonic(), chunk))

    def stop(self):
        self.process.terminate()
        self.thread.join()
        self.process.wait(10)
        samples = numpy.frombuffer(b"".join(chunk for _, chunk in self.chunks), dtype="<i2")
        # The monitor runs on the server's clock: the chunk that came with
        # the least delay tells when its last sample was heard.
        return samples.astype(numpy.float64), min(self.lateness())

    def lateness(self):
        """For each chunk, when it arrived less how long the recording was
        by then: its first sample's time, plus the chunk's delay."""
        received, lateness = 0, []
        for stamp, chunk in self.chunks:
            received += len(chunk) // 2
            lateness.append(stamp - received / RATE)
        return lateness

    def fell_behind(self):
        """How far the recording fell behind the wall clock: the least delay
        of the chunks in its last two seconds against that in its second
        and third. Samples lost on the way raise it; a delay, never."""
        lateness = numpy.array(self.lateness())
        since = numpy.array([stamp for stamp, _ in self.chunks]) - self.chunks[0][0]
        return lateness[since > since[-1] - 2].min() - lateness[(since > 1) & (since < 3)].min()


def soundtrack(bin_dir):
    raw = subprocess.run(["oggdec", "-Q", "-R", "-o", "-", os.path.join(bin_dir, "8-Bit-Lurvo.ogg")],
                         capture_output=True, check=True).stdout
    stereo = numpy.frombuffer(raw, dtype="<i2").astype(numpy.float64).reshape(-1, 2)
    return stereo.mean(axis=1)


def read_stamps(path):
    stamps = {}
    with open(path) as file:
        for line in file:
            name, value = line.split()
            stamps.setdefault(name, []).append(int(value) / 1e9)
    return stamps


def play(bin_dir, shim, seconds, extra_environment=None, server_class=SoundServer):
    """One run of the demo through the server; returns what was measured."""
    folder = tempfile.mkdtemp(prefix="zembrane-sound-")
    try:
        server = server_class(folder)
        try:
            recorder = Recorder(server)
            stamp_file = os.path.join(folder, "stamps")
            environment = dict(server.environment, LD_PRELOAD=shim, SWAP_STAMP_FILE=stamp_file,
                               SWAP_STAMP_SECONDS=str(seconds), DISPLAY=os.environ.get("DISPLAY", ""))
            environment.pop("SDL_AUDIODRIVER", None)
            environment.update(extra_environment or {})
            launched = time.monotonic()
            demo = subprocess.run([os.path.join(bin_dir, "zembrane-lurvo")], env=environment,
                                  capture_output=True, text=True, timeout=seconds + 60)
            time.sleep(0.3)
            recording, recording_start = recorder.stop()
            fell_behind = recorder.fell_behind()
        finally:
            server.stop()
        if demo.returncode != 0:
            raise RuntimeError(f"the demo ended with status {demo.returncode}: {demo.stderr}")
        stamps = read_stamps(stamp_file)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return dict(measure(soundtrack(bin_dir), recording, recording_start, launched, stamps), fell_behind=fell_behind)


def offset_at(music, recording, recording_start, clock_start, music_time, length, search):
    """How much later than the clock asks the stretch of music from
    music_time on was heard, looked for up to search seconds either side;
    None where it cannot be told."""
    first = int(round(music_time * RATE))
    piece = music[first:first + int(length * RATE)]
    if len(piece) == 0 or numpy.sqrt(numpy.mean(piece ** 2)) < 100:
        return None
    expected = (clock_start + music_time - recording_start) * RATE
    low = int(expected - search * RATE)
    if low < 0 or low + len(piece) + 2 * search * RATE > len(recording):
        return None
    window = recording[low:low + len(piece) + int(2 * search * RATE)]
    size = 1 << int(numpy.ceil(numpy.log2(len(window) + len(piece))))
    correlation = numpy.fft.irfft(numpy.fft.rfft(window, size) * numpy.conj(numpy.fft.rfft(piece, size)), size)
    lags = len(window) - len(piece) + 1
    running = numpy.concatenate(([0.0], numpy.cumsum(window ** 2)))
    energy = running[len(piece):len(piece) + lags] - running[:lags]
    score = correlation[:lags] / numpy.sqrt(numpy.maximum(energy, 1e-9) * numpy.sum(piece ** 2))
    best = int(numpy.argmax(score))
    if score[best] < 0.5:
        return None
    return (low + best - expected) / RATE


def gaps(music, recording, recording_start, clock_start, end):
    """Runs of digital silence in the recording where the music sounds."""
    found = []
    silent = numpy.concatenate(([False], recording == 0, [False]))
    edges = numpy.flatnonzero(numpy.diff(silent.astype(numpy.int8)))
    for begin, stop in zip(edges[::2], edges[1::2]):
        if stop - begin < GAP * RATE:
            continue
        music_time = recording_start + begin / RATE - clock_start
        if not 1.0 < music_time < end - 1.0:
            continue
        around = music[int(music_time * RATE):int(music_time * RATE) + (stop - begin)]
        if len(around) and numpy.abs(around).max() > 50:
            found.append((music_time, (stop - begin) / RATE))
    return found


def measure(music, recording, recording_start, launched, stamps):
    clock_start = stamps["clock"][0]
    end = stamps["clock"][-1] - clock_start
    # From just before each hit, long enough not to be taken for another
    # hit of the same drum.
    hits = [offset_at(music, recording, recording_start, clock_start, hit - 0.02, 0.5, 0.3) for hit in DRUM_HITS
            if hit < end - 1]
    hits = [hit for hit in hits if hit is not None]
    drift = {}
    # Two-second stretches from each time on, looked for as far as the
    # music ever strayed before it followed the clock (short of a bar, the
    # music's own repeat); their median, as a gap may spoil one or two.
    for at in (3, 60, 100):
        found = [offset_at(music, recording, recording_start, clock_start, at + start, 2.0, 2.0)
                 for start in numpy.arange(0, 4, 0.5) if at + start + 4 < end]
        found = [value for value in found if value is not None]
        drift[at] = float(numpy.median(found)) if found else None
    heard = numpy.flatnonzero(numpy.abs(recording) > 30)
    first_sound = recording_start + heard[0] / RATE - launched if len(heard) else None
    return {
        "hits": hits,
        "offsets": drift,
        "gaps": gaps(music, recording, recording_start, clock_start, end),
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
    total = sum(length for _, length in result["gaps"])
    lines.append(f"{len(result['gaps'])} gaps, {total * 1000:.0f} ms of inserted silence")
    first_sound = result["first_sound"]
    lines.append(f"launch to first frame {result['first_frame'] * 1000:.0f} ms, to first sound "
                 + (f"{first_sound * 1000:.0f} ms" if first_sound is not None else "never") +
                 f"; {result['frames'] / result['seconds']:.1f} frames a second")
    # Where the recording itself lost samples, the offsets after the loss
    # read that much too early.
    lines.append(f"the recording fell {result['fell_behind'] * 1000:.0f} ms behind the wall clock")
    return "\n".join(lines)


# Bounds that a loaded two-core machine with software rendering meets on
# every run. A gap in the output leaves the music behind for a buffer or two
# before it is moved back into line, so a few hits may stray further.
MEDIAN_BOUND = 0.020
DRIFT_BOUND = 0.020
SPREAD_BOUND = 0.050
STRAYING_SHARE = 0.2
# A gap of silence inside a hit's stretch can hide it; music that drifted
# from the clock hides most of them.
FOUND_SHARE = 0.6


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
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


def bench(bin_dir, shim, server_class=SoundServer, driver=None):
    extra_environment = {"SDL_AUDIODRIVER": driver} if driver else None
    print(describe(play(bin_dir, shim, 110, extra_environment, server_class)))
    return 0


CLICK_PERIOD = RATE // 20
CLICKS = 600


def control(server_class):
    """A click track played with pacat and recorded as the demo is: the
    clicks that are missing, the silence put in or samples taken out between
    them, and how far the chunks' arrival falls behind the samples received."""
    track = numpy.zeros(CLICK_PERIOD * CLICKS, dtype="<i2")
    for start in range(0, len(track), CLICK_PERIOD):
        track[start:start + 44] = 20000
    folder = tempfile.mkdtemp(prefix="zembrane-sound-")
    try:
        server = server_class(folder)
        try:
            recorder = Recorder(server)
            subprocess.run(["pacat", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
                            "--latency-msec=200"], input=track.tobytes(), env=server.environment, check=True)
            time.sleep(0.3)
            recording, _ = recorder.stop()
        finally:
            server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    onsets = numpy.flatnonzero((recording[1:] > 10000) & (recording[:-1] <= 10000)) + 1
    intervals = numpy.diff(onsets)
    whole_periods = numpy.round(intervals / CLICK_PERIOD)
    missing = int(numpy.sum(numpy.maximum(whole_periods - 1, 0)))
    shifts = intervals - whole_periods * CLICK_PERIOD
    seconds = recorder.chunks[-1][0] - recorder.chunks[0][0]
    print(f"{len(onsets)} of {CLICKS} clicks heard, {missing} missing between others; "
          f"{int(numpy.sum(shifts > 0))} times silence put in ({shifts[shifts > 0].sum() / RATE * 1000:.0f} ms), "
          f"{int(numpy.sum(shifts < 0))} times samples taken out ({abs(shifts[shifts < 0].sum()) / RATE * 1000:.0f} ms)")
    print(f"{len(recording)} samples received in {seconds:.2f} s of arrivals "
          f"({len(recording) / seconds:.0f} a second); the recording fell "
          f"{recorder.fell_behind() * 1000:.0f} ms behind the wall clock")
    return 0


if __name__ == "__main__":
    # Each word with the numbers of arguments it takes.
    commands = {"check": (check, (2,)), "bench": (bench, (2,)),
                "bench-pipewire": (lambda bin_dir, shim, driver=None: bench(bin_dir, shim, PipeWireServer, driver),
                                   (2, 3)),
                "control": (lambda: control(SoundServer), (0,)),
                "control-pipewire": (lambda: control(PipeWireServer), (0,))}
    word, arguments = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 1 else (None, [])
    if word not in commands or len(arguments) not in commands[word][1]:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(commands[word][0](*arguments))
