"""The demo run as a desktop user runs it: a normal user (a throwaway one,
made when missing), with a session bus of its own, and, where asked for,
the desktop's real-time service (rtkit) on a system bus of its own that
grants this user real-time as a desktop session's rules grant a logged-in
user. Making the user and starting the system side need root."""
import contextlib
import os
import pwd
import shutil
import subprocess
import threading

from .servers import die_with_parent, route_alsa, stop_processes, wait_for

LISTENER = "zembrane-listener"
# The rule polkit reads while rtkit runs on the private system bus: a
# desktop's policy grants real-time to the user of its active session, and
# there is no session here.
POLKIT_RULE = f"/etc/polkit-1/rules.d/49-{LISTENER}.rules"


def listener():
    """The listener's password entry: the user running this where it is
    not root; else LISTENER, made where missing."""
    if os.getuid() != 0:
        return pwd.getpwuid(os.getuid())
    try:
        return pwd.getpwnam(LISTENER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", LISTENER],
                       check=True)
        return pwd.getpwnam(LISTENER)


class Session:
    """The listener's home in folder, its session bus, and the system bus
    that rtkit answers on (where rtkit is asked for) or none. command()
    wraps a command to run as the listener, environment() gives it its
    environment. Not as_listener, the same for the user running this."""

    def __init__(self, folder, server, rtkit, as_listener=True):
        self.user = listener() if as_listener else pwd.getpwuid(os.getuid())
        self.home = os.path.join(folder, "listener")
        os.makedirs(self.home)
        os.chown(self.home, self.user.pw_uid, self.user.pw_gid)
        # The server's socket lies in folder, which the listener must pass.
        os.chmod(folder, 0o711)
        route_alsa(self.home, server.socket)
        self.processes = []
        self.rule_written = False
        self.rtkit_log = []
        self.log = open(os.path.join(folder, "listener.log"), "w")
        session_bus = os.path.join(self.home, "session-bus")
        self.system_bus = os.path.join(folder, "system-bus")
        self.variables = {"HOME": self.home, "XDG_RUNTIME_DIR": self.home,
                          "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + session_bus,
                          "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + self.system_bus}
        try:
            self._start(self.command(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                      "--address=unix:path=" + session_bus]))
            self._wait(lambda: os.path.exists(session_bus), "the session bus")
            if rtkit:
                self._start_rtkit()
            self._copy_display_authority()
        except BaseException:
            self.stop()
            raise

    def _start_rtkit(self):
        if os.getuid() != 0:
            raise RuntimeError("only root can start a system bus with rtkit on it")
        environment = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + self.system_bus)
        self._start(["dbus-daemon", "--config-file=/usr/share/dbus-1/system.conf", "--nofork", "--nopidfile",
                     "--address=unix:path=" + self.system_bus], environment)
        self._wait(lambda: os.path.exists(self.system_bus), "the system bus")
        with open(POLKIT_RULE, "w") as rule:
            rule.write('polkit.addRule(function(action, subject) {\n'
                       f'  if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0 && subject.user == "{LISTENER}")\n'
                       '    return polkit.Result.YES;\n'
                       '});\n')
        self.rule_written = True
        self._start(["/usr/lib/polkit-1/polkitd", "--no-debug"], environment)
        # rtkit limits the size of the files it writes to nothing, and dies
        # of a write to a file: its log comes through a pipe.
        daemon = subprocess.Popen(["/usr/libexec/rtkit-daemon", "--stderr"], env=environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  preexec_fn=die_with_parent)
        self.processes.append(daemon)
        reader = threading.Thread(target=lambda: self.rtkit_log.extend(daemon.stdout), daemon=True)
        reader.start()
        for name, what in (("org.freedesktop.RealtimeKit1", "rtkit"), ("org.freedesktop.PolicyKit1", "polkit")):
            owner = ["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.GetNameOwner", "string:" + name]
            self._wait(lambda: subprocess.run(owner, env=environment, capture_output=True).returncode == 0, what)

    def _copy_display_authority(self):
        """The display's cookie, where the display has one, readable by the
        listener."""
        authority = os.environ.get("XAUTHORITY")
        if authority and os.path.exists(authority):
            copy = os.path.join(self.home, ".Xauthority")
            shutil.copyfile(authority, copy)
            os.chown(copy, self.user.pw_uid, self.user.pw_gid)
            self.variables["XAUTHORITY"] = copy

    def command(self, command):
        if self.user.pw_uid == os.getuid():
            return command
        return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--clear-groups", *command]

    def environment(self, environment):
        return dict(environment, **self.variables)

    def own(self, path):
        """path, made and handed to the listener, for it to write."""
        open(path, "w").close()
        os.chown(path, self.user.pw_uid, self.user.pw_gid)
        return path

    def granted(self):
        """What rtkit says it granted, line by line."""
        return [line.strip() for line in self.rtkit_log if "Successfully made thread" in line]

    def _start(self, command, environment=None):
        self.processes.append(subprocess.Popen(command, env=environment or self.environment(os.environ),
                                               stdout=self.log, stderr=self.log, preexec_fn=die_with_parent))

    def _wait(self, ready, what):
        wait_for(ready, what, self.log)

    def stop(self):
        stop_processes(self.processes)
        self.processes = []
        if self.rule_written:
            os.remove(POLKIT_RULE)
            self.rule_written = False
        self.log.close()


@contextlib.contextmanager
def session(folder, server, rtkit, as_listener=True):
    opened = Session(folder, server, rtkit, as_listener)
    try:
        yield opened
    finally:
        opened.stop()
