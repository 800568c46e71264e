"""Whole runs of the demo on a busy core as a normal user: two busy loops
pinned to the core the demo is pinned to, the demo run as a desktop user
(tests/e2e/sound/listener.py) with or without rtkit to grant it
real-time, its sound recorded from a private PulseAudio server's sink and
its breaks counted."""
import os
import shutil
import subprocess
import tempfile
import time

from .listener import session
from .recorders import Recorder, timeline
from .runs import demo_environment, measure
from .servers import SoundServer
from .soundtrack import as_recorded, busy_loops, decoded, read_stamps, require_shim

CORE = 0
LOOPS = 2
# Silence this long inside the music is a gap a listener hears.
HEARD_GAP = 0.010
GAPS_LISTED = 5
# When the demo's threads are looked at: its output is open by then.
THREADS_LOOKED_AT = 8


def scheduling(pid):
    """A process's threads that run other than at ordinary priority: their
    names, policies, real-time priorities and nice levels, as ps shows
    them."""
    shown = subprocess.run(["ps", "-L", "-o", "comm=,cls=,rtprio=,ni=", "-p", str(pid)], capture_output=True,
                           text=True).stdout
    raised = [line.split() for line in shown.splitlines()]
    return [" ".join(words) for words in raised if len(words) == 4 and (words[1] != "TS" or words[3] != "0")]


def play_busy(bin_dir, shim, seconds, rtkit, driver=None, niceness=0, as_listener=True):
    """One run, as the listener or else as the user running this; returns
    its gaps, its breaks, what the demo's and the server's threads ran at,
    what rtkit granted, and the load average before it."""
    require_shim(shim)
    load = os.getloadavg()
    folder = tempfile.mkdtemp(prefix="zembrane-busy-")
    try:
        server = SoundServer(folder)
        try:
            with session(folder, server, rtkit, as_listener) as listener:
                recorder = Recorder(server)
                lead = server.settle()
                stamp_file = listener.own(os.path.join(listener.home, "stamps"))
                environment = listener.environment(demo_environment(
                    server, shim, stamp_file, seconds, {"SDL_AUDIODRIVER": driver} if driver else None))
                command = ["taskset", "-c", str(CORE), *listener.command(
                    ["nice", "-n", str(niceness), os.path.join(bin_dir, "zembrane-lurvo")])]
                with busy_loops(LOOPS, CORE):
                    launched = time.monotonic()
                    demo = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True)
                    time.sleep(THREADS_LOOKED_AT)
                    threads = scheduling(demo.pid)
                    server_threads = scheduling(server.process.pid)
                    _, errors = demo.communicate(timeout=seconds + 60)
                time.sleep(0.3)
                recording, _ = recorder.stop()
                fell_behind = recorder.fell_behind()
                heard_at, _ = timeline(recorder.chunks)
                granted = listener.granted()
        finally:
            server.stop()
        if demo.returncode != 0:
            raise RuntimeError(f"the demo ended with status {demo.returncode}: {errors}")
        stamps = read_stamps(stamp_file)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    music = as_recorded(decoded(bin_dir), SoundServer)
    recording_start = heard_at(0) + lead
    result = measure(music, recording, recording_start, heard_at(1) - heard_at(0), launched, stamps)
    breaks = result["continuity"]["breaks"]
    gaps = [(each["at"], each["silence"]) for each in breaks if each["silence"] >= HEARD_GAP]
    return {"gaps": gaps, "breaks": len(breaks), "followed": result["continuity"]["followed"],
            "seconds": result["seconds"], "threads": threads, "server_threads": server_threads, "granted": granted, "load": load,
            "fell_behind": fell_behind}


def describe_busy(run):
    gaps = [silence for _, silence in run["gaps"]]
    return (f"{len(gaps)} gaps of {HEARD_GAP * 1000:.0f} ms or more ({sum(gaps) * 1000:.0f} ms"
            + (": " + ", ".join(f"{silence * 1000:.0f} ms at {at:.1f} s" for at, silence in run["gaps"][:GAPS_LISTED])
               if gaps else "") + "), "
            f"{run['breaks']} breaks in all, in {run['followed']:.1f} s of music followed of {run['seconds']:.1f} s; "
            f"the recording fell {run['fell_behind'] * 1000:.0f} ms behind; load average before {run['load'][0]:.2f} {run['load'][1]:.2f} {run['load'][2]:.2f}; "
            f"threads raised: {', '.join(run['threads']) or 'none'} (the server's: "
            f"{', '.join(run['server_threads']) or 'none'})"
            + (f"; rtkit: {'; '.join(run['granted'])}" if run["granted"] else ""))
