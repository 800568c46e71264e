"""Private sound servers, each in a folder of its own, with a null sink
that the demo plays to and the recorders listen to."""
import contextlib
import ctypes
import os
import signal
import subprocess
import time

RATE = 44100


def route_alsa(folder, socket):
    """An ~/.asoundrc in the server's private home folder: ALSA's default
    device is the ALSA pulse plugin, on this server."""
    with open(os.path.join(folder, ".asoundrc"), "w") as file:
        for device in ("pcm", "ctl"):
            file.write(f'{device}.!default {{ type pulse server "unix:{socket}" }}\n')


def die_with_parent():
    """Run in a server's process before it starts: it is killed when the
    test that started it dies, however that dies."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


@contextlib.contextmanager
def stopped_on_signals():
    """SIGTERM and SIGINT (ctest's time-out, a user's ^C) end the block by
    an exception, so that whatever it started is stopped on the way out."""
    def leave(number, _):
        raise SystemExit(f"stopped by signal {number}")
    previous = {number: signal.signal(number, leave) for number in (signal.SIGTERM, signal.SIGINT)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def wait_for(ready, what, log):
    """Waits up to 10 s for ready() to say yes; else fails with the log of
    what was started."""
    for _ in range(200):
        if ready():
            return
        time.sleep(0.05)
    log.flush()
    raise RuntimeError(f"{what} did not start: " + open(log.name).read())


def stop_processes(processes):
    """Terminates each, last started first; kills one that does not end."""
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class SoundServer:
    """pulseaudio with one null sink, in a folder of its own, and ALSA's
    default device routed to it."""

    sink = "record"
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
        route_alsa(folder, self.socket)
        self.start_daemons()

    def start_daemons(self):
        """Starts the server, its sink with it, and waits until it answers."""
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--log-target=stderr",
             "-L", f"module-null-sink sink_name={self.sink} rate={RATE} channels=2",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            env=self.environment, stdout=self.log, stderr=self.log, preexec_fn=die_with_parent)
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=self.environment, capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the sound server did not start: " + open(self.log.name).read())

    def daemons(self):
        """The processes that are the server, for a test to stop."""
        return [self.process]

    def kill_daemons(self):
        """Kills the server (SIGKILL), as a crash or a desktop's restart
        does; start_daemons brings it back."""
        self.process.kill()
        self.process.wait()

    @staticmethod
    def describe():
        return "PulseAudio"

    def settle(self):
        """Waits for the null sink to catch up; returns how far the monitor
        leads what is heard."""
        return settled_sink_latency(self)

    def freeze(self):
        """The server still takes connections, and answers nothing."""
        freeze([self.process])

    def thaw(self):
        """The server answers again, once it has dealt with what came
        meanwhile."""
        thaw([self.process], self.environment)

    def stop(self):
        stop_processes([self.process])
        self.log.close()


class PipeWireServer:
    """pipewire, its session manager and its PulseAudio front end on a
    session bus of their own, in a folder of their own (its own runtime,
    home, configuration and state folders), with one null sink, the graph's
    driver on a timer, as the default output, and ALSA's default device
    routed to it. The graph runs at the music's rate, so that nothing is
    resampled on the way to the sink; its quantum is left to the streams,
    as on a desktop, unless one is given to force."""

    sink = "record"

    def __init__(self, folder, quantum=None):
        self.quantum = quantum
        run, home = os.path.join(folder, "run"), os.path.join(folder, "home")
        configuration = os.path.join(folder, "config")
        settings = os.path.join(configuration, "pipewire", "pipewire.conf.d")
        for each in (run, home, os.path.join(folder, "state"), settings):
            os.makedirs(each, exist_ok=True)
        os.chmod(run, 0o700)
        with open(os.path.join(settings, "sink.conf"), "w") as file:
            file.write(self._configuration())
        bus = os.path.join(run, "bus")
        self.pulse_socket = os.path.join(run, "pulse", "native")
        self.environment = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=configuration,
                                XDG_STATE_HOME=os.path.join(folder, "state"),
                                DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus,
                                PULSE_SERVER="unix:" + self.pulse_socket)
        for name in ("DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_COOKIE", "SDL_AUDIODRIVER"):
            self.environment.pop(name, None)
        self.log = open(os.path.join(folder, "pipewire.log"), "w")
        self.processes = []
        try:
            self._start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus])
            self._wait(lambda: os.path.exists(bus), "the session bus")
            self.start_daemons()
            if quantum:
                self._wait(self._force_quantum, "the forced quantum")
            route_alsa(home, self.pulse_socket)
        except BaseException:
            self.stop()
            raise

    def start_daemons(self):
        """Starts pipewire (its sink with it), the session manager and the
        PulseAudio front end, and waits until they answer."""
        self._start(["pipewire"])
        # Answered on its socket: one killed leaves the socket behind.
        self._wait(lambda: subprocess.run(["pw-cli", "info", "0"], env=self.environment,
                                          capture_output=True).returncode == 0, "pipewire")
        self._start(["wireplumber"])
        self._start(["pipewire-pulse"])
        self._wait(lambda: self._pactl("info"), "pipewire-pulse")
        # The session manager picks the default output once it sees the
        # sink; the default asked for here is what it then keeps.
        self._wait(lambda: self._pactl("set-default-sink", self.sink) and
                   self._pactl_output("get-default-sink") == self.sink, "the null sink as default")

    def daemons(self):
        """The processes that are the server (all but the session bus), for
        a test to stop."""
        return self.processes[1:]

    def kill_daemons(self):
        """Kills the server (SIGKILL), as a crash or a desktop's restart
        does; start_daemons brings it back."""
        for process in self.daemons():
            process.kill()
            process.wait()
        self.processes = self.processes[:1]

    def _configuration(self):
        forced = (f"    default.clock.quantum = {self.quantum}\n    default.clock.min-quantum = {self.quantum}\n"
                  f"    default.clock.max-quantum = {self.quantum}\n" if self.quantum else "")
        return (f"context.properties = {{\n    default.clock.rate = {RATE}\n"
                f"    default.clock.allowed-rates = [ {RATE} ]\n{forced}}}\n"
                "context.objects = [\n"
                "    { factory = adapter\n"
                "        args = {\n"
                "            factory.name = support.null-audio-sink\n"
                f"            node.name = {self.sink}\n"
                f"            node.description = {self.sink}\n"
                "            media.class = Audio/Sink\n"
                "            object.linger = true\n"
                f"            audio.rate = {RATE}\n"
                "            audio.channels = 2\n"
                "            audio.position = [ FL FR ]\n"
                "            priority.driver = 30000\n"
                "            priority.session = 30000\n"
                "            monitor.channel-volumes = true\n"
                "        }\n"
                "    }\n"
                "]\n")

    def describe(self):
        if self.quantum:
            return f"PipeWire at a forced quantum of {self.quantum} samples ({self.quantum / RATE * 1000:.1f} ms)"
        return "PipeWire, its quantum left to the streams"

    def _force_quantum(self):
        """Sets the graph's quantum in PipeWire's settings; whether it now
        reads back."""
        settings = ["pw-metadata", "-n", "settings", "0", "clock.force-quantum"]
        subprocess.run([*settings, str(self.quantum)], env=self.environment, capture_output=True)
        shown = subprocess.run(settings, env=self.environment, capture_output=True, text=True).stdout
        return f"key:'clock.force-quantum' value:'{self.quantum}'" in shown

    def _start(self, command):
        self.processes.append(subprocess.Popen(command, env=self.environment, stdout=self.log, stderr=self.log,
                                               preexec_fn=die_with_parent))

    def _pactl(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.environment, capture_output=True).returncode == 0

    def _pactl_output(self, *arguments):
        return subprocess.run(["pactl", *arguments], env=self.environment, capture_output=True,
                              text=True).stdout.strip()

    def _wait(self, ready, what):
        wait_for(ready, what, self.log)

    def settle(self):
        """The monitor hands on a whole cycle at once: no lead is taken off."""
        return 0.0

    def _daemons(self):
        """The daemon and its PulseAudio front end: what clients talk to."""
        return [process for process in self.processes if process.args[0] in ("pipewire", "pipewire-pulse")]

    def freeze(self):
        """Both still take connections, and answer nothing: the native
        output's connection to the daemon waits, as does one to the front
        end."""
        freeze(self._daemons())

    def thaw(self):
        thaw(self._daemons(), self.environment)

    def stop(self):
        stop_processes(self.processes)
        self.processes = []
        self.log.close()


def freeze(processes):
    for process in processes:
        os.kill(process.pid, signal.SIGSTOP)


def thaw(processes, environment):
    for process in processes:
        os.kill(process.pid, signal.SIGCONT)
    for _ in range(200):
        if subprocess.run(["pactl", "info"], env=environment, capture_output=True).returncode == 0:
            return
        time.sleep(0.05)
    raise RuntimeError("the sound server did not answer again once thawed")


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
