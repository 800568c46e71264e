#!/usr/bin/python3
"""The demo heard through a real sound server, as users hear it.

A private sound server with a null sink plays the real demo, whose clock and
presented frames are stamped from outside by bench/swap_stamp.c; the sink's
monitor is recorded with timestamps on the same clock (CLOCK_MONOTONIC). The
recording is set against the soundtrack decoded by oggdec: sample for sample
over the whole run, for the breaks in it (silence put in, jumps,
crossfades), and where each stretch of music was heard against where the
demo's clock says it belongs. The server is PulseAudio, or PipeWire with its
PulseAudio front end.

    sound_sync.py check BIN_DIR SHIM            the end-to-end test: exits 1 on failure
    sound_sync.py bench BIN_DIR SHIM            prints the figures of one whole run
    sound_sync.py stalled BIN_DIR SHIM          the demo beside a sound server that does not
                                                answer: exits 1 unless it runs its course
    sound_sync.py bench-alsa BIN_DIR SHIM       the same through ALSA (SDL_AUDIODRIVER=alsa),
                                                routed to the server by the ALSA pulse plugin
    sound_sync.py bench-pipewire BIN_DIR SHIM [SDL_AUDIODRIVER]
                                                the same through PipeWire, the demo choosing
                                                its output or using the one named
    sound_sync.py control BIN_DIR [PERCENT]     the decoded soundtrack played through the
    sound_sync.py control-pipewire BIN_DIR [PERCENT]
                                                recording chain by pacat, with the machine
                                                busy: the breaks and drift the chain itself
                                                puts in; PERCENT faster, so that the server
                                                resamples it
"""
import contextlib
import os
import shutil
import signal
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


def route_alsa(folder, socket):
    """An ~/.asoundrc in the server's private home folder: ALSA's default
    device is the ALSA pulse plugin, on this server."""
    with open(os.path.join(folder, ".asoundrc"), "w") as file:
        for device in ("pcm", "ctl"):
            file.write(f'{device}.!default {{ type pulse server "unix:{socket}" }}\n')


class SoundServer:
    """pulseaudio with one null sink, in a folder of its own, and ALSA's
    default device routed to it."""

    # The monitor's one channel is the mean of the two.
    downmix_gain = 1.0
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
        route_alsa(folder, self.socket)
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=self.environment, capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("the sound server did not start: " + open(self.log.name).read())

    @staticmethod
    def describe():
        return "PulseAudio"

    def settle(self):
        """Waits for the null sink to catch up; returns how far the monitor
        leads what is heard."""
        return settled_sink_latency(self)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


class PipeWireServer:
    """pipewire, its session manager and its PulseAudio front end on a
    session bus of their own, in a folder of their own, with one null sink
    as the default output, the graph's quantum forced, and ALSA's default
    device routed to it."""

    # Left to itself, the shortest latency any stream asks for sets how
    # often the whole graph runs: at 128 or 512 samples a loaded machine
    # does not keep up, and the monitor then blanks and inserts whole cycles
    # and falls behind the wall clock. Forced to this many samples (93 ms)
    # for the whole run, the graph keeps up beside two busy loops, and the
    # recorder's latency of two cycles rides out a late wake-up of its own.
    # The quantum paces the demo's own stream too.
    quantum = 4096
    record_latency_msec = 200
    # The monitor's one channel is the sum of the two times √½.
    downmix_gain = 2 ** 0.5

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
            self._wait(lambda: self._force_quantum(), "the forced quantum")
            self._start(["wireplumber"])
            self._start(["pipewire-pulse"])
            self._wait(lambda: self._pactl("info"), "pipewire-pulse")
            if not self._pactl("load-module", "module-null-sink", "sink_name=record", f"rate={RATE}", "channels=2"):
                raise RuntimeError("pipewire-pulse did not load the null sink")
            # The session manager picks the default output once it sees the
            # sink; the default asked for here is what it then keeps.
            self._wait(lambda: self._pactl("set-default-sink", "record") and
                       self._pactl_output("get-default-sink") == "record", "the null sink as default")
            route_alsa(folder, os.path.join(folder, "pulse", "native"))
        except BaseException:
            self.stop()
            raise

    @classmethod
    def describe(cls):
        return f"PipeWire at a forced quantum of {cls.quantum} samples ({cls.quantum / RATE * 1000:.1f} ms)"

    def _force_quantum(self):
        """Sets the graph's quantum in PipeWire's settings; whether it now
        reads back."""
        settings = ["pw-metadata", "-n", "settings", "0", "clock.force-quantum"]
        subprocess.run([*settings, str(self.quantum)], env=self.environment, capture_output=True)
        shown = subprocess.run(settings, env=self.environment, capture_output=True, text=True).stdout
        return f"key:'clock.force-quantum' value:'{self.quantum}'" in shown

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

    def settle(self):
        """The monitor hands on a whole cycle at once: offsets hold to a
        quantum, and no lead is taken off."""
        return 0.0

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


def sink_latency(server):
    """The null sink's latency and the latency it is configured to, in
    seconds, as the server reports them."""
    report = subprocess.run(["pactl", "list", "sinks"], env=server.environment, capture_output=True, text=True,
                            check=True).stdout
    for line in report.splitlines():
        words = line.split()
        if words[:1] == ["Latency:"]:
            return int(words[1]) / 1e6, int(words[4]) / 1e6
    raise RuntimeError("the sound server reports no latency for its sink: " + report)


def settled_sink_latency(server):
    """The null sink renders ahead by its configured latency, and the
    monitor hands each sample on as it is rendered: the recording leads
    what is heard by that much. A sink that was idle rendered up to two
    seconds ahead, and a stream that starts before that has run out starts
    that much later: what is measured starts once it has."""
    for _ in range(100):
        latency, configured = sink_latency(server)
        if latency <= 2 * configured:
            return configured
        time.sleep(0.05)
    raise RuntimeError(f"the sink stayed {latency * 1000:.0f} ms ahead")


def timeline(chunks):
    """When each recorded sample was heard, as a line through the chunks
    that arrived soonest: in each second, the one whose arrival less the
    length recorded by then is least. The line's slope takes in a sink whose
    clock runs off the system's (the null sink's runs fast by a few hundred
    parts in a million). Also how much the recording lost: how far its last
    seconds lie above the line through its first half, where samples lost
    on the way would put them."""
    received, samples, lateness = 0, [], []
    for stamp, chunk in chunks:
        received += len(chunk) // 2
        samples.append(received)
        lateness.append(stamp - received / RATE)
    samples, lateness = numpy.array(samples, dtype=numpy.float64), numpy.array(lateness)
    second = (samples / RATE).astype(int)
    points = numpy.array([numpy.flatnonzero(second == s)[numpy.argmin(lateness[second == s])]
                          for s in numpy.unique(second)])

    def line_through(points):
        # A second in which the reader was held up lies above the line: two
        # passes, the second without those more than half a millisecond above.
        slope, intercept = numpy.polyfit(samples[points], lateness[points], 1)
        above = lateness[points] - (intercept + slope * samples[points])
        kept = points[above < 0.0005]
        return numpy.polyfit(samples[kept], lateness[kept], 1)

    slope, intercept = line_through(points)
    first_slope, first_intercept = line_through(points[:len(points) // 2])
    last = points[-3:]
    lost = float(numpy.median(lateness[last] - (first_intercept + first_slope * samples[last])))
    return (lambda index: intercept + index / RATE + slope * index), lost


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


def play(bin_dir, shim, seconds, extra_environment=None, server_class=SoundServer):
    """One run of the demo through the server; returns what was measured."""
    folder = tempfile.mkdtemp(prefix="zembrane-sound-")
    try:
        server = server_class(folder)
        try:
            recorder = Recorder(server)
            lead = server.settle()
            stamp_file = os.path.join(folder, "stamps")
            environment = dict(server.environment, LD_PRELOAD=shim, SWAP_STAMP_FILE=stamp_file,
                               SWAP_STAMP_SECONDS=str(seconds), DISPLAY=os.environ.get("DISPLAY", ""))
            environment.pop("SDL_AUDIODRIVER", None)
            environment.update(extra_environment or {})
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


# The recording set against the soundtrack sample for sample, block by
# block. A block's lag is where it was heard against where it is in the
# music: its index in the recording less its index in the music.
BLOCK = 441                # 10 ms
TOLERANCE = 2              # the server's mono downmix rounds the mean of the two channels: a sample within this matches
QUIET_LEVEL = 50           # music no louder than this shows no lag, and silence there is the music's own
GAP = 0.001                # digital silence this long where the music sounds is a silent gap
NEAR = 1024                # samples either side of the last lag where a block is looked for first (jumps of ±23 ms);
                           # then as much farther as the recording ran since a block was last found
SMOOTHING = 2000           # Hz: a resampled block is set against the music below about this, whose phase
                           # resampling moves least
CLOSE_REACH = 8            # samples either side of the last lag where a resampled block is looked for,
CLOSE_SCORE = 0.98         # and how well it correlates with the music there at least;
CLOSE_AFTER = 4            # farther only once this many loud blocks in a row were not found (a crossfade takes one
                           # or two), as far away a held note may pass for itself
DRIFT_SHARE = 0.005        # resampling by less than this moves the lag gradually: no break
JITTER = 2.0               # samples by which a resampled block's lag may be misread
STEADY = 3                 # blocks in a row that follow on from each other: the music runs on again
BREAKS_LISTED = 5

EXACT, CLOSE, LOST, QUIET = range(4)  # what a block of the recording was found to be


def span(signal, first, length):
    """signal[first:first + length], silent outside the signal."""
    piece = numpy.zeros(length)
    low, high = max(first, 0), min(first + length, len(signal))
    if low < high:
        piece[low - first:high - first] = signal[low:high]
    return piece


def matches(block, music, first):
    """Whether the block is the music from first on, to the sample."""
    return numpy.abs(block - span(music, first, len(block))).max() <= TOLERANCE


def smoothed(signal):
    """The signal with what lies above SMOOTHING Hz faded out."""
    size = 1 << int(numpy.ceil(numpy.log2(len(signal))))
    frequencies = numpy.fft.rfftfreq(size, 1 / RATE)
    spectrum = numpy.fft.rfft(signal, size) * numpy.exp(-(frequencies / SMOOTHING) ** 2)
    return numpy.fft.irfft(spectrum, size)[:len(signal)]


def silences(recording):
    """The runs of digital silence GAP or longer in the recording, as
    (first, stop) sample indices."""
    silent = numpy.concatenate(([False], recording == 0, [False]))
    edges = numpy.flatnonzero(numpy.diff(silent.astype(numpy.int8))).reshape(-1, 2)
    return edges[edges[:, 1] - edges[:, 0] >= GAP * RATE]


def onset(signal):
    """The index of the first sample louder than QUIET_LEVEL, or None."""
    loud = numpy.flatnonzero(numpy.abs(signal) > QUIET_LEVEL)
    return int(loud[0]) if len(loud) else None


class Alignment:
    """The recording set against the music: for each block of the recording
    what it was found to be, and its lag."""

    def __init__(self, music, recording):
        self.music, self.recording = music, recording
        self.smooth_music, self.smooth_recording = smoothed(music), smoothed(recording)
        self.silences = silences(recording)
        blocks = len(recording) // BLOCK
        self.kinds, self.lags = numpy.full(blocks, LOST), numpy.zeros(blocks)
        self._follow()

    def _follow(self):
        """Block by block: QUIET where it and the music at the last lag are
        quiet; LOST where the music is not, but the block is quiet or silent
        for a while, or where it is found nowhere; else EXACT or CLOSE at
        the lag where it is found."""
        silent = numpy.zeros(len(self.kinds) + 1, bool)
        for first, stop in self.silences:
            silent[first // BLOCK:(stop - 1) // BLOCK + 1] = True
        # Where the music was first heard is a first guess; nothing is
        # found there yet.
        lag, found_at, misses = (onset(self.recording) or 0) - onset(self.music), None, 0
        for index in range(len(self.kinds)):
            start = index * BLOCK
            block = self.recording[start:start + BLOCK]
            music = span(self.music, start - int(round(lag)), BLOCK)
            if numpy.abs(block).max() <= QUIET_LEVEL and numpy.abs(music).max() <= QUIET_LEVEL:
                self.kinds[index] = QUIET
            elif numpy.abs(block).max() <= QUIET_LEVEL or (silent[index] and not matches(block, music, 0)):
                self.kinds[index] = LOST
            else:
                misses += 1
                self.kinds[index], lag = self._locate(start, lag, found_at, misses)
                if self.kinds[index] != LOST:
                    found_at, misses = start, 0
            self.lags[index] = lag

    def _locate(self, start, lag, found_at, misses):
        """The kind and lag of the loud block from start on, the misses-th
        in a row not found since the block found at found_at (None: none
        yet). EXACT at the last lag, or as far from it as the music can have
        moved since (silence put in pushes it later); CLOSE, as where the
        player resampled, near the last lag once one was found, or as far
        from it where none was found yet or CLOSE_AFTER blocks were missed;
        else LOST. Far is looked at only for the 1st, 2nd, 4th, 8th ...
        block missed."""
        whole = int(round(lag))
        if matches(self.recording[start:start + BLOCK], self.music, start - whole):
            return EXACT, whole
        far = misses & (misses - 1) == 0
        reach = NEAR + min(start - (found_at or 0), len(self.music))
        if far:
            found = self._exact_lag(start, whole, reach)
            if found is not None:
                return EXACT, found
        if found_at is not None:
            found = self._close_lag(start, lag, CLOSE_REACH)
            if found is not None:
                return CLOSE, found
        if far and (found_at is None or misses >= CLOSE_AFTER):
            found = self._close_lag(start, lag, reach)
            if found is not None:
                return CLOSE, found
        return LOST, lag

    def _exact_lag(self, start, lag, reach):
        """The lag within reach samples of lag at which the block from start
        on is the music to the sample; None if there is none."""
        block = self.recording[start:start + BLOCK]
        first = start - lag - reach
        scores = correlation_scores(span(self.music, first, BLOCK + 2 * reach), block)
        found = start - first - int(numpy.argmax(scores))
        return found if matches(block, self.music, start - found) else None

    def _close_lag(self, start, lag, reach):
        """The fractional lag within reach samples of lag at which the block
        from start on, smoothed, correlates best with the smoothed music,
        read off the correlation's peak; None where that is below
        CLOSE_SCORE."""
        first = start - int(round(lag)) - reach
        scores = correlation_scores(span(self.smooth_music, first, BLOCK + 2 * reach),
                                    self.smooth_recording[start:start + BLOCK])
        best = int(numpy.argmax(scores))
        if scores[best] < CLOSE_SCORE:
            return None
        peak = 0.0
        if 0 < best < len(scores) - 1:
            left, middle, right = scores[best - 1:best + 2]
            peak = 0.5 * (left - right) / (left - 2 * middle + right)
        return start - first - best - peak

    def steady_runs(self):
        """The stretches along which the music runs on: each a list of at
        least STEADY loud blocks found, each at a lag no farther from the
        one before than resampling moves it (quiet blocks between aside)."""
        runs, run = [], []
        for index in numpy.flatnonzero(self.kinds != QUIET):
            if self.kinds[index] == LOST or (run and abs(self.lags[index] - self.lags[run[-1]]) >
                                             DRIFT_SHARE * (index - run[-1]) * BLOCK + JITTER):
                if len(run) >= STEADY:
                    runs.append(run)
                run = []
            if self.kinds[index] != LOST:
                run.append(index)
        if len(run) >= STEADY:
            runs.append(run)
        return runs

    def the_break(self, before, after):
        """What lies between the steady run that ends with block before and
        the one that begins with block after: where in the music it came,
        how far the lag moved, how long the recording matched neither lag
        (to the sample where both are exact) and how much silence it put in
        where the music sounds, all in seconds; or None where the music ran
        on across it: silence put in nowhere, the lag moved no more than
        resampling moves it, and where both are exact, every sample matched
        one of them."""
        lag_before, lag_after = self.lags[before], self.lags[after]
        start, stop = (before + 1) * BLOCK, after * BLOCK
        first, last = start, stop
        if self.kinds[before] == EXACT:
            first += self._agreeing(start, stop, lag_before)
        if self.kinds[after] == EXACT:
            last -= self._agreeing(first, stop, lag_after, backwards=True)
        silence = 0
        for begin, end in numpy.clip(self.silences, start, stop):
            if end > begin and numpy.abs(span(self.music, begin - int(lag_before), end - begin)).max() > QUIET_LEVEL:
                silence += end - begin
        exact = self.kinds[before] == self.kinds[after] == EXACT
        if not silence and abs(lag_after - lag_before) <= DRIFT_SHARE * (stop - start) + JITTER and \
                (last <= first or not exact):
            return None
        return {"at": (first - lag_before) / RATE, "jump": (lag_after - lag_before) / RATE,
                "neither": max(last - first, 0) / RATE, "silence": silence / RATE}

    def _agreeing(self, start, stop, lag, backwards=False):
        """How many samples of the recording from start on (or back from
        stop) match the music at lag, up to the first that does not."""
        differs = numpy.abs(self.recording[start:stop] - span(self.music, start - int(lag), stop - start)) > TOLERANCE
        if backwards:
            differs = differs[::-1]
        return int(numpy.argmax(differs)) if differs.any() else len(differs)


def continuity(alignment):
    """The recording set against the music sample for sample: its breaks;
    how far the lag moved gradually along the runs between them, as
    resampling moves it; the share of their blocks found to the sample; and
    how much of the music they span, in seconds."""
    runs, breaks = alignment.steady_runs(), []
    if not runs:
        return {"breaks": [], "drift": 0.0, "exact": 0.0, "followed": 0.0}
    joined = [runs[0]]
    for run in runs[1:]:
        found = alignment.the_break(joined[-1][-1], run[0])
        if found:
            breaks.append(found)
            joined.append(run)
        else:
            joined[-1] = joined[-1] + run
    steady = numpy.concatenate(joined)
    first, last, lags = steady[0], steady[-1], alignment.lags
    return {"breaks": breaks, "drift": sum(lags[run[-1]] - lags[run[0]] for run in joined) / RATE,
            "exact": float(numpy.mean(alignment.kinds[steady] == EXACT)),
            "followed": ((last + 1 - first) * BLOCK - lags[last] + lags[first]) / RATE}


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


def describe_continuity(found):
    """The breaks found in a recording, and how its lag moved between them."""
    breaks = found["breaks"]
    gaps = [each for each in breaks if each["silence"]]
    jumps = [each for each in breaks if not each["silence"]]
    lines = [f"{len(breaks)} breaks in {found['followed']:.1f} s of music: {len(gaps)} silent gaps "
             f"({sum(each['silence'] for each in gaps) * 1000:.0f} ms of silence put in), "
             f"{len(jumps)} jumps or crossfades" +
             (f" (the lag moved from {min(each['jump'] for each in jumps) * 1000:+.1f} "
              f"to {max(each['jump'] for each in jumps) * 1000:+.1f} ms; "
              f"{sum(each['neither'] for each in jumps) * 1000:.0f} ms matched neither side)" if jumps else "")]
    for each in breaks[:BREAKS_LISTED]:
        lines.append(f"  at {each['at']:7.3f} s: " +
                     (f"{each['silence'] * 1000:.1f} ms of silence, " if each["silence"] else "") +
                     f"the lag moved {each['jump'] * 1000:+.2f} ms, "
                     f"{each['neither'] * 1000:.1f} ms matched neither side")
    rate = found["drift"] / found["followed"] * 100 if found["followed"] else 0.0
    lines.append(f"{found['exact'] * 100:.1f} % of it found to the sample, the rest close to it (as where resampled); "
                 f"between breaks the lag moved {found['drift'] * 1000:+.2f} ms ({rate:+.3f} %)")
    return "\n".join(lines)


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


def bench(bin_dir, shim, server_class=SoundServer, driver=None):
    extra_environment = {"SDL_AUDIODRIVER": driver} if driver else None
    result = play(bin_dir, shim, 110, extra_environment, server_class)
    print(f"through {server_class.describe()}, " + (f"SDL_AUDIODRIVER={driver}" if driver else "the output the demo chooses"))
    print(describe(result))
    return 0


BUSY_LOOPS = 2
# pacat's own buffer: long, so that pacat waiting for a core does not run
# its stream dry, which would put silence in ahead of the recording chain.
PLAYER_LATENCY_MSEC = 1000


@contextlib.contextmanager
def busy_loops(count):
    """count shell loops that each keep a core busy while the block runs."""
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def control(server_class, bin_dir, percent="0"):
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
        server = server_class(folder)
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
    print(f"the decoded soundtrack through {server_class.describe()}, played {float(percent):+.2f} % fast by pacat "
          f"beside {BUSY_LOOPS} busy loops")
    print(describe_continuity(continuity(Alignment(as_recorded(stereo, server_class), recording))))
    print(f"the recording fell {recorder.fell_behind() * 1000:.0f} ms behind the wall clock")
    return 0


# A sound server that has stopped answering: the demo waits this long for
# it at most, then plays to nowhere.
STALLED_RUN = 3
STALLED_LIMIT = 20


def stalled(bin_dir, shim):
    """The demo beside a sound server that is there but stopped (SIGSTOP):
    it must start, draw, end normally and say nothing, in bounded time."""
    folder = tempfile.mkdtemp(prefix="zembrane-sound-")
    try:
        server = SoundServer(folder)
        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            stamp_file = os.path.join(folder, "stamps")
            environment = dict(server.environment, LD_PRELOAD=shim, SWAP_STAMP_FILE=stamp_file,
                               SWAP_STAMP_SECONDS=str(STALLED_RUN), DISPLAY=os.environ.get("DISPLAY", ""))
            environment.pop("SDL_AUDIODRIVER", None)
            try:
                demo = subprocess.run([os.path.join(bin_dir, "zembrane-lurvo")], env=environment,
                                      capture_output=True, text=True, timeout=STALLED_LIMIT)
            except subprocess.TimeoutExpired:
                print(f"FAILED: the demo hung on a stopped sound server for {STALLED_LIMIT} s")
                return 1
        finally:
            os.kill(server.process.pid, signal.SIGCONT)
            server.stop()
        frames = len(read_stamps(stamp_file).get("swap", []))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"beside a stopped sound server: status {demo.returncode}, {frames} frames, standard error {demo.stderr!r}")
    if demo.returncode != 0 or demo.stderr or frames == 0:
        print("FAILED: the demo did not run its normal course")
        return 1
    return 0


if __name__ == "__main__":
    # Each word with the numbers of arguments it takes.
    commands = {"check": (check, (2,)), "bench": (bench, (2,)), "stalled": (stalled, (2,)),
                "bench-alsa": (lambda bin_dir, shim: bench(bin_dir, shim, SoundServer, "alsa"), (2,)),
                "bench-pipewire": (lambda bin_dir, shim, driver=None: bench(bin_dir, shim, PipeWireServer, driver),
                                   (2, 3)),
                "control": (lambda *arguments: control(SoundServer, *arguments), (1, 2)),
                "control-pipewire": (lambda *arguments: control(PipeWireServer, *arguments), (1, 2))}
    word, arguments = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 1 else (None, [])
    if word not in commands or len(arguments) not in commands[word][1]:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(commands[word][0](*arguments))
