"""Recorders of a sound server's null sink, each giving the samples heard
and when each was heard on CLOCK_MONOTONIC, the demo's clock.

Recorder is parec on the sink's monitor, its chunks stamped on arrival.
SinkRecorder is the project's own PipeWire client (tests/e2e/sink_recorder.c),
every graph cycle stamped with the graph's clock, naming the cycles it lost
itself. DaemonPipeWire is a developer's build of a recorder that runs inside
the PipeWire daemon and loses nothing, for the benches only."""
import collections
import os
import re
import signal
import subprocess
import threading
import time

import numpy

from .servers import RATE, die_with_parent, stop_processes


class Recorder:
    """parec on the sink's monitor; every chunk read is stamped on arrival."""

    def __init__(self, server):
        self.process = subprocess.Popen(
            ["parec", "-d", server.sink + ".monitor", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
             f"--latency-msec={server.record_latency_msec}"], env=server.environment, stdout=subprocess.PIPE,
            preexec_fn=die_with_parent)
        self.chunks = []
        self.thread = threading.Thread(target=self._read)
        self.thread.start()
        # The monitor streams from when the recorder has connected: what
        # the demo plays before then would be lost.
        for _ in range(200):
            if len(self.chunks) > 10:
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the recorder got nothing from the sound server")

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            self.chunks.append((time.monotonic(), chunk))

    def stop(self):
        if self.process.poll() is None:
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


# A recording of a PipeWire sink, stereo: the samples (silence where the
# recorder lost cycles, so that the timeline holds), the stretches it lost
# as (first frame, frames), when its first frame was heard and how long a
# frame lasts on CLOCK_MONOTONIC, the graph's quantum (its most common
# cycle), and how late the recorder's thread was woken at worst.
Recording = collections.namedtuple("Recording", "stereo lost start period quantum latest_wakeup")


def graph_timeline(indices, nsecs, frames):
    """The line through the cycles: the frames of the cycle that starts at
    T were what the sink took in the cycle before, heard from
    T - frames / RATE on. A cycle stamped off the line (a clock step) is
    left out of the second fit."""
    indices = numpy.asarray(indices, dtype=numpy.float64)
    heard = numpy.asarray(nsecs, dtype=numpy.float64) / 1e9 - numpy.asarray(frames) / RATE
    slope, intercept = numpy.polyfit(indices, heard, 1)
    kept = numpy.abs(heard - (intercept + slope * indices)) < 0.0005
    if kept.sum() >= 2:
        slope, intercept = numpy.polyfit(indices[kept], heard[kept], 1)
    return intercept, slope


class SinkRecorder:
    """tests/e2e/sink_recorder.c on a PipeWire server's sink: a client
    stream on its monitor that knows which cycles it lost."""

    def __init__(self, server, program, out, seconds):
        if not os.path.exists(program):
            raise RuntimeError(f"the sink recorder {program} is missing: build the sink_recorder target")
        self.out = out
        self.log = open(out + ".log", "w")
        self.process = subprocess.Popen([program, server.sink, out, str(seconds)], env=server.environment,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True, preexec_fn=die_with_parent)
        ready = threading.Event()
        threading.Thread(target=lambda: self.process.stdout.readline() == "recording\n" and ready.set(),
                         daemon=True).start()
        if not ready.wait(20):
            stop_processes([self.process])
            self.log.close()
            raise RuntimeError("the sink recorder got nothing from PipeWire: " + open(out + ".log").read())

    def finish(self):
        """Ends the recorder, which writes its files."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.process.wait(30)
        self.log.close()
        if self.process.returncode != 0:
            raise RuntimeError(f"the sink recorder ended with status {self.process.returncode}: " +
                               open(self.out + ".log").read())

    def stop(self):
        self.finish()
        cycles, lost = [], []
        with open(self.out + ".cycles") as file:
            for line in file:
                words = line.split()
                if words[0] == "cycle":
                    cycles.append((int(words[1]), int(words[3]), int(words[4]), int(words[5])))
                elif words[0] == "lost":
                    lost.append((int(words[1]), int(words[2])))
        stereo = numpy.fromfile(self.out + ".raw", dtype="<i2").reshape(-1, 2)
        return recording(stereo, lost, *zip(*cycles))


def recording(stereo, lost, nsecs, frames, indices, woken=None):
    """A Recording from its samples, its lost stretches and its cycles."""
    start, period = graph_timeline(indices, nsecs, frames)
    counts = collections.Counter(frames)
    latest = max(numpy.array(woken) - numpy.array(nsecs)) / 1e9 if woken else None
    return Recording(stereo, lost, start, period, counts.most_common(1)[0][0], latest)


class DaemonPipeWire:
    """A private PipeWire started by a developer's build of the recorder
    that runs inside the daemon (its README tells how to build it into a
    folder, TOOL_DIR): its pw-start.sh, its syncread, its pw-stop.sh. The
    project's tests do not use it; the benches do where it is named."""

    sink = "rec"

    def __init__(self, folder, tool_dir, quantum=None):
        self.tool_dir, self.folder, self.quantum = os.path.abspath(tool_dir), os.path.join(folder, "pw"), quantum
        for name in ("pw-start.sh", "pw-stop.sh", "syncread"):
            if not os.path.exists(os.path.join(tool_dir, name)):
                raise RuntimeError(f"{tool_dir} has no {name}: build the recorder into it first")
        started = subprocess.run([os.path.join(tool_dir, "pw-start.sh"), self.folder, str(quantum or 0)],
                                 capture_output=True, text=True, env=os.environ)
        if started.returncode != 0:
            self.stop()
            raise RuntimeError("the loss-free recorder's PipeWire did not start: " + started.stdout + started.stderr)
        self.environment = dict(os.environ)
        for name in ("DISPLAY", "PIPEWIRE_REMOTE", "PULSE_COOKIE", "SDL_AUDIODRIVER"):
            self.environment.pop(name, None)
        with open(os.path.join(self.folder, "env.sh")) as file:
            for name, value in re.findall(r"(\w+)=(\S+)", file.read()):
                self.environment[name] = value

    def describe(self):
        quantum = (f"a forced quantum of {self.quantum} samples" if self.quantum
                   else "its quantum left to the streams")
        return f"PipeWire at {quantum}, recorded inside the daemon"

    def recorder(self, seconds):
        return DaemonRecorder(self, seconds)

    def stop(self):
        subprocess.run([os.path.join(self.tool_dir, "pw-stop.sh"), self.folder], capture_output=True)


class DaemonRecorder:
    """syncread, reading what the node inside the daemon recorded."""

    def __init__(self, server, seconds):
        self.out = os.path.join(server.folder, "recording")
        self.process = subprocess.Popen([os.path.join(server.tool_dir, "syncread"),
                                         os.path.join(server.folder, "rec.fifo"), self.out, str(seconds)],
                                        preexec_fn=die_with_parent)
        time.sleep(0.5)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.process.wait(30)
        cycles, lost = [], []
        with open(self.out + ".timing") as file:
            for line in file:
                words = line.split()
                if words[0] == "cycle" and int(words[3]):
                    cycles.append((int(words[1]), int(words[3]), int(words[5]) // 4))
                elif words[0] == "hole":
                    lost.append((int(words[2]) // 4, int(words[3])))
        stereo = numpy.fromfile(self.out + ".raw", dtype="<i2").reshape(-1, 2)
        return recording(stereo, lost, *zip(*cycles))
