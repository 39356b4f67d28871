#!/usr/bin/env python3
"""The real halvane-vpnd.exe and halvane-cfgtool.exe against Wine's service manager: install,
start, stop, restart and uninstall through the daemon's own options and through the tool's
reload, the registration as the service manager keeps it, the daemon it starts, the failures
of each operation, and the Windows command-line quoting checked by CommandLineToArgvW.

Usage: wine_service_test.py <windows build dir>

Wine's sc.exe cannot show a registration or a process id, so the test's own svcquery.exe reads
them. Where Wine's service manager differs from Windows the output says so ("wine" lines).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from winetest import WINE, WINESERVER, check, failures, free_port, note, prefix_processes

SERVICE = "halvane_vpn"
USERSPACE = r"C:\halvane\wireguard-go.exe"
RUNNING, STOPPED = 4, 1


def wine_differs(text):
    print("  wine  " + text, flush=True)


def from_hex16(text):
    return "" if text == "-" else bytes.fromhex(text).decode("utf-16-le", "surrogatepass")


def windows_path(unix_path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + unix_path.replace("/", "\\")


class Wine:
    """One private prefix; every Windows process of the test runs in it."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.prefix = os.path.join(scratch, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        for var in ("WG_USERSPACE_IMPLEMENTATION", "WG_QUICK_USERSPACE_IMPLEMENTATION", "WG_SUDO"):
            self.env.pop(var, None)
        self.runs = 0
        self.hold_flag = None
        self.hold = None

    def run(self, *args, env=None, cwd=None, timeout=120):
        """Runs a Windows program to its end; output goes through files, since Wine's helper
        processes inherit handles and would keep a pipe open."""
        self.runs += 1
        out = os.path.join(self.scratch, f"run{self.runs}.out")
        err = os.path.join(self.scratch, f"run{self.runs}.err")
        with open(out, "wb") as o, open(err, "wb") as e:
            r = subprocess.run([WINE, *args], env=dict(self.env, **(env or {})), cwd=cwd or self.scratch,
                               stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=timeout)
        read = lambda p: open(p, "rb").read().decode("utf-8", errors="replace").replace("\r\n", "\n")
        return r.returncode, read(out), read(err)

    def boot(self, svcquery):
        self.run("wineboot", "-i", timeout=300)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=120)
        # Wine ends its service manager when the prefix's last process ends and boots it again,
        # starting every auto-start service, with the next one. A process that stays for the
        # whole test keeps one service manager, as on a running Windows machine. The service
        # manager it starts inherits its output, and so do the services: that is the services' console.
        self.hold_flag = os.path.join(self.scratch, "hold")
        open(self.hold_flag, "w").close()
        self.console_path = os.path.join(self.scratch, "services-console.txt")
        self.console = open(self.console_path, "wb")
        self.hold = subprocess.Popen([WINE, svcquery, "hold", windows_path(self.hold_flag)], env=self.env,
                                     cwd=self.scratch, stdin=subprocess.DEVNULL, stdout=self.console,
                                     stderr=self.console)

    def services_console(self):
        with open(self.console_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def processes(self, needle):
        """Linux pids of this prefix's processes whose command line holds `needle`."""
        return prefix_processes(self.prefix, needle)

    def shutdown(self):
        if self.hold_flag and os.path.exists(self.hold_flag):
            os.remove(self.hold_flag)
        if self.hold:
            try:
                self.hold.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.hold.kill()
        # Only this prefix's wineserver and its processes.
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True, timeout=60)
        if self.hold:
            self.console.close()


class Tools:
    def __init__(self, wine, install_dir, svcquery):
        self.wine, self.svcquery = wine, svcquery
        self.exe = os.path.join(install_dir, "halvane-vpnd.exe")
        self.cfgtool = os.path.join(install_dir, "halvane-cfgtool.exe")

    def query(self, *args):
        rc, out, err = self.wine.run(self.svcquery, *args)
        for _ in range(2):
            if out.strip():
                break
            # The helper always prints; nothing at all means Wine did not run it.
            wine_differs(f"svcquery {args[0]} printed nothing (status {rc}, {err.strip()!r}); asked again")
            time.sleep(0.5)
            rc, out, err = self.wine.run(self.svcquery, *args)
        fields, argv = {}, []
        for line in out.splitlines():
            name, _, value = line.partition(" ")
            if name == "argv":
                argv.append(from_hex16(value))
            else:
                fields[name] = value
        fields["argv"] = argv
        return fields

    def status(self):
        return self.query("status", SERVICE)

    def state(self):
        """The current state, or the system error code (a text) when there is no status."""
        s = self.status()
        return int(s["state"]) if "state" in s else s.get("error", "?").split(" ")[0]

    def wait_state(self, want, seconds=30):
        begin = time.time()
        while time.time() - begin < seconds:
            if self.state() == want:
                return time.time() - begin
            time.sleep(0.1)
        return None

    def daemon(self, *args, direct=False, cwd=None):
        """The daemon as an administrator runs it. A first start re-launches itself and ends 0
        whatever its child did; `direct` sets the variable that skips the re-launch, so the
        exit status is the road's own."""
        env = {"WG_USERSPACE_IMPLEMENTATION": USERSPACE} if direct else None
        extra = ("--wireguard", USERSPACE) if direct else ()
        return self.wine.run(self.exe, *args, *extra, env=env, cwd=cwd)


def start(t, *args, direct=False, cwd=None):
    """Runs a daemon command that starts the service. Wine's service manager sometimes fails
    StartService with 1359 (internal error), most often right after another Wine test used the
    prefix; exactly that failure is retried once, as a start of its own. Anything else stands."""
    rc, out, err = t.daemon(*args, direct=direct, cwd=cwd)
    if "Failed to start service halvane_vpn: " in err and "(os error 1359)" in err:
        wine_differs(f"StartService failed in Wine's service manager ({err.strip()}); started once more")
        rc, out2, err = t.daemon("--start", "winsvc", direct=direct, cwd=cwd)
        out += out2
    return rc, out, err


def http(port, path, key=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1{path}")
    if key is not None:
        req.add_header("Authorization", "Bearer " + key)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def wait_heartbeat(port, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if http(port, "/heartbeat") == 200:
            return True
        time.sleep(0.2)
    return False


def main():
    build = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="halvane-winesvc-")
    # Blanks and non-ASCII letters in both paths, some outside the ANSI code page (1252): they
    # must reach the file system and the registration intact.
    install_dir = os.path.join(scratch, "Halvane VPN")
    config_dir = os.path.join(scratch, "conf d\u00edr \u00fc \u0434\u0151")
    tools_dir = os.path.join(scratch, "tools")
    for d in (install_dir, config_dir, tools_dir):
        os.makedirs(d)
    for exe in ("halvane-vpnd.exe", "halvane-cfgtool.exe"):
        shutil.copy(os.path.join(build, exe), install_dir)
    # The daemon imports windns.dll at load time: the service's copy must sit beside the .exe.
    for dll in ("wireguard.dll", "windns.dll"):
        shutil.copy(os.path.join(build, "tests", "windows", "standin", dll), install_dir)
    svcquery = os.path.join(tools_dir, "svcquery.exe")
    shutil.copy(os.path.join(build, "tests", "windows", "svcquery", "svcquery.exe"), svcquery)

    print(f"== Wine service test in {scratch}", flush=True)
    wine = Wine(scratch)
    try:
        wine.boot(svcquery)
        t = Tools(wine, install_dir, svcquery)
        quoting(t)
        console_start(t)
        own_options(t, install_dir, config_dir)
        failures_leave_things_as_they_were(t, config_dir)
        through_cfgtool(t, config_dir)
        relative_config(t, wine)
        check(not wine.processes("halvane-vpnd.exe"), "no daemon process of the test is left")
    finally:
        leftovers = wine.processes("halvane-vpnd.exe")
        wine.shutdown()
        for pid in leftovers:  # only if wineserver -k missed them
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if failures:
            print("-- services' console:\n" + wine.services_console() if wine.hold else "")
    if failures:
        print(f"== {len(failures)} check(s) failed; scratch directory kept: {scratch}")
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("== all Wine service checks passed")
    return 0


def quoting(t):
    print("-- Windows command-line quoting, split back by CommandLineToArgvW", flush=True)
    cases = ["plain", "two words", "tab\there", 'a"quote', 'end quote"', "trailing\\", "C:\\a b\\",
             "C:\\a b\\\\", 'back\\"slash', 'back\\\\"slashes', "\\\\server\\share\\x y", "", " ", '"',
             "\\", "new\nline", "caf\u00e9 \U0001F600", "lone \ud800 surrogate", "--config"]
    raw = [c.encode("utf-8", "surrogatepass").hex() for c in cases]
    got = t.query("quote", *raw)["argv"][1:]
    for case, back in zip(cases, got + [None] * len(cases)):
        check(back == case, f"quoted argument comes back unchanged: {case!r} -> {back!r}")
    check(len(got) == len(cases), f"{len(cases)} arguments in, {len(got)} out")


def console_start(t):
    print("-- a console start without options cannot reach the dispatcher", flush=True)
    begin = time.time()
    rc, out, err = t.daemon(direct=True)
    check(rc == 1 and err == "Error: ()\n", f"status 1 and 'Error: ()' (got {rc}, {err!r})")
    wine_differs(f"Wine refused the console dispatcher call after {time.time() - begin:.1f} s (1063; it waits "
                 "about 10 s while its service manager runs); Windows refuses it at once")


def registration(t):
    q = t.query("config", SERVICE)
    return q if "binary" in q else None


def own_options(t, install_dir, config_dir):
    print("-- install, start, stop, restart, uninstall through the daemon's own options", flush=True)
    port = free_port()
    unix_config = os.path.join(config_dir, "halvane \u00fc \U0001F600.toml")
    config = windows_path(unix_config)
    rc, _, err = t.wine.run(t.cfgtool, "--config", config, "--token", "first-token", "--port", str(port))
    check(rc == 0 and os.path.exists(unix_config), f"halvane-cfgtool.exe writes {config} ({rc} {err!r})")
    check(t.state() == "1060", "no service before the install")

    rc, out, err = start(t, "--config", config, "--install", "winsvc", "--start", "winsvc")
    check(rc == 0 and "Launching with " in out and err == "", f"--install winsvc --start winsvc ({rc} {out!r} {err!r})")
    took = t.wait_state(RUNNING)
    check(took is not None, "the service reaches RUNNING")
    if took is not None:
        note(f"seen RUNNING within {took * 1000:.0f} ms (each look is a Wine process of its own)")

    q = registration(t)
    exe = windows_path(os.path.join(install_dir, "halvane-vpnd.exe"))
    check(q is not None, "svcquery reads the registration")
    if q:
        check(from_hex16(q["binary"]) == f'"{exe}" --config "{config}"',
              f"the registered command line is the quoted executable, --config and the quoted path: "
              f"{from_hex16(q['binary'])}")
        check(q["argv"] == [exe, "--config", config], f"CommandLineToArgvW splits it back intact: {q['argv']}")
        check((q["type"], q["start"], q["error"]) == ("16", "2", "1"), "own process, auto start, error normal")
        check(from_hex16(q["display"]) == "Halvane VPN", "display name 'Halvane VPN'")
        check(from_hex16(q["description"]) == "Halvane VPN daemon", "description 'Halvane VPN daemon'")
        check(from_hex16(q["account"]) == "LocalSystem", "runs as LocalSystem")
        check(q["group"] == "-" and q["dependencies"] in ("-", "(null)"), "no load-order group, no dependencies")

    s = t.status()
    check((s.get("type"), s.get("accepted"), s.get("exit"), s.get("checkpoint"), s.get("waithint"))
          == ("16", "1", "0", "0", "0"), f"RUNNING reports own process, accepts stop, exit 0, no hints: {s}")
    check(wait_heartbeat(port), "heartbeat answers 200 on loopback")
    check(http(port, "/route/bypass", "first-token") == 200, "the service's daemon accepts the configured token")
    check(http(port, "/route/bypass", "wrong-token") == 401, "and refuses a wrong one with 401")

    pid = s.get("pid", "0")
    check(t.query("alive", pid).get("alive") == "1", f"the reported process {pid} runs")
    wine_differs("the reported process id is the re-launching parent's, which waits for the daemon child")

    # Controls: the service manager itself refuses what the service does not accept.
    check(t.query("control", SERVICE, "4").get("ok") == "state 4", "interrogate is answered, state RUNNING")
    for code, name in ((2, "pause"), (3, "continue"), (6, "parameter change")):
        check(t.query("control", SERVICE, str(code)).get("error", "").startswith("1052 "),
              f"{name} is refused by the service manager (1052, not accepted)")
    r = t.query("control", SERVICE, "200")
    wine_differs(f"a user-defined control gives {r}: Wine does not hand the handler's answer (120) back; "
                 "the unit tests pin the answer to every control")
    check(t.state() == RUNNING and http(port, "/heartbeat") == 200, "the refused controls change nothing")

    # A service stop: the daemon shuts down and the host reports STOPPED.
    check(t.query("control", SERVICE, "1").get("ok") is not None, "a service stop is accepted")
    took = t.wait_state(STOPPED)
    check(took is not None, "the service reports STOPPED")
    if took is not None:
        note(f"seen STOPPED within {took * 1000:.0f} ms of the stop")
    s = t.status()
    check((s.get("exit"), s.get("accepted")) == ("0", "0"), f"STOPPED with exit code 0, accepting nothing: {s}")
    gone = wait_until(lambda: t.query("alive", pid).get("alive") != "1" and not t.wine.processes("halvane-vpnd.exe"))
    check(gone, "the service's processes are gone")
    check(http(port, "/heartbeat") is None, "nothing listens on the port any more")

    rc, _, err = start(t, "--start", "winsvc")
    check(rc == 0 and err == "" and t.wait_state(RUNNING) is not None and wait_heartbeat(port),
          "--start winsvc runs it again")
    # Restart sends the stop and the start at once; the start fails while the daemon winds down.
    rc, _, err = t.daemon("--restart", "winsvc", direct=True)
    if rc == 101 and "Failed to start service halvane_vpn: " in err and "(os error 1359)" in err:
        t.wait_state(STOPPED)
        rc, _, err = start(t, "--start", "winsvc", direct=True)
        check(rc == 0, f"--restart winsvc: Wine's 1359, then started once more ({rc} {err.strip()})")
        wine_differs("the restart's start failed with 1359 in Wine's service manager; started once more")
    if rc == 0:
        check(t.wait_state(RUNNING) is not None and wait_heartbeat(port), "--restart winsvc: running again")
    else:
        check(rc == 101 and "Failed to start service halvane_vpn: " in err and "(os error 1056)" in err,
              f"--restart winsvc while the daemon still winds down: start refused with 1056 ({err.strip()})")
        note("restart was faster than the daemon's shutdown: the start found it still running")
        t.wait_state(STOPPED)
        rc, _, err = start(t, "--start", "winsvc")
        check(t.wait_state(RUNNING) is not None and wait_heartbeat(port), "started again after the refused restart")

    stop_then_uninstall(t, port)


def wait_until(cond, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return False


def stop_then_uninstall(t, port):
    rc, _, err = t.daemon("--stop", "winsvc")
    check(rc == 0 and err == "" and t.wait_state(STOPPED) is not None, "--stop winsvc: STOPPED")
    rc, _, err = t.daemon("--uninstall", "winsvc")
    check(rc == 0 and err == "" and t.state() == "1060", f"--uninstall winsvc removes it ({err.strip()})")
    check(wait_until(lambda: not t.wine.processes("halvane-vpnd.exe")) and http(port, "/heartbeat") is None,
          "and its daemon has ended")


def stop_and_uninstall_at_once(t, port):
    """The administrator's removal command. Its uninstall step finds the service still running
    (the daemon winds down after the stop) and sends a second stop, unless the daemon was quicker."""
    rc, _, err = t.daemon("--stop", "winsvc", "--uninstall", "winsvc")
    if "(os error 1061)" in err:
        # What Wine's view shows afterwards depends on how far the kill got (RUNNING or STOPPED were
        # both seen); that is Wine's business, the message and code are ours.
        wine_differs("the uninstall's stop came while the first stop was being carried out: Wine answers 1061 "
                     f"and kills the service, which is not deleted and shows state {t.state()} in its view "
                     "(Windows hands the second stop to the handler, which answers 0, and deletes the service)")
        check(err.startswith("Failed to stop service halvane_vpn: ")
              and err.rstrip().endswith("(os error 1061)"),
              f"Wine: the uninstall ends with the stop's message and code ({err.strip()})")
    else:
        check(rc == 0 and err == "" and t.state() == "1060",
              f"--stop winsvc --uninstall winsvc removes the service ({err.strip()})")
    check(wait_until(lambda: not t.wine.processes("halvane-vpnd.exe")) and http(port, "/heartbeat") is None,
          "and its daemon has ended")


def failures_leave_things_as_they_were(t, config_dir):
    print("-- failing operations: the message, the system's code and text, nothing changed", flush=True)
    port = free_port()
    config = windows_path(os.path.join(config_dir, "errors.toml"))
    t.wine.run(t.cfgtool, "--config", config, "--token", "tok", "--port", str(port))

    def expect(args, message, code, what):
        before = (registration(t), t.state())
        rc, out, err = t.daemon(*args, direct=True)
        after = (registration(t), t.state())
        check(rc == 101 and err.startswith(message + ": ") and err.rstrip().endswith(f"(os error {code})")
              and len(err.rstrip()) > len(message) + len(f": (os error {code})") + 1,
              f"{what}: {err.strip()!r} (status {rc})")
        check(before == after, f"{what}: the service manager is as it was")

    for args, message in ((("--uninstall", "winsvc"), "Failed to open service halvane_vpn"),
                          (("--start", "winsvc"), "Failed to open service halvane_vpn"),
                          (("--stop", "winsvc"), "Failed to open service halvane_vpn")):
        expect(args, message, 1060, " ".join(args) + " without a service")

    for args in (("--install", "WinSvc"), ("--start", "sc"), ("--uninstall", "")):
        rc, _, err = t.daemon("--config", config, *args, direct=True)
        check(rc == 101 and err == f"Not supported feature: {args[1]}\n" and t.state() == "1060",
              f"{' '.join(args)!r}: 'Not supported feature: {args[1]}', nothing installed")

    for args in (("--install", "winsvc", "--uninstall", "winsvc"), ("--start", "winsvc", "--stop", "winsvc"),
                 ("--restart", "winsvc", "--stop", "winsvc"), ("--install", "winsvc", "--stop", "winsvc"),
                 ("--uninstall", "winsvc", "--start", "winsvc")):
        rc, out, err = t.daemon("--config", config, *args, direct=True)
        state = t.state()
        ok = rc == 101 and err == "Cannot do those things at the same time!\n" and state == "1060"
        check(ok, f"{' '.join(args)}: refused, nothing installed"
              + ("" if ok else f" (status {rc}, stdout {out!r}, stderr {err!r}, service {state})"))

    rc, _, err = start(t, "--config", config, "--install", "winsvc", "--start", "winsvc", direct=True)
    check(rc == 0 and t.wait_state(RUNNING) is not None and wait_heartbeat(port), "installed and running")
    expect(("--config", config, "--install", "winsvc"), "Failed to create service halvane_vpn", 1073,
           "installing twice")
    expect(("--start", "winsvc"), "Failed to start service halvane_vpn", 1056, "starting a running service")
    rc, _, err = t.daemon("--stop", "winsvc", direct=True)
    check(rc == 0 and err == "" and t.wait_state(STOPPED) is not None, "--stop winsvc stops it")
    expect(("--stop", "winsvc"), "Failed to stop service halvane_vpn", 1062, "stopping a stopped service")
    rc, _, err = t.daemon("--uninstall", "winsvc", direct=True)
    check(rc == 0 and err == "" and t.state() == "1060", "--uninstall winsvc of a stopped service removes it")
    expect(("--uninstall", "winsvc"), "Failed to open service halvane_vpn", 1060, "uninstalling a missing service")
    check(wait_until(lambda: not t.wine.processes("halvane-vpnd.exe")), "no daemon left")


def through_cfgtool(t, config_dir):
    print("-- halvane-cfgtool.exe --reload winsvc", flush=True)
    port = free_port()
    config = windows_path(os.path.join(config_dir, "tool \u00fc.toml"))
    # Not installed yet: the tool's uninstall step fails unseen, the install step runs.
    rc, out, err = t.wine.run(t.cfgtool, "--config", config, "--token", "tool-token", "--port", str(port),
                              "--reload", "winsvc")
    check(rc == 0 and out == "" and err == "", f"first reload exits 0 and shows nothing ({rc} {out!r} {err!r})")
    check(t.wait_state(RUNNING) is not None and wait_heartbeat(port), "the service runs the new configuration")
    q = registration(t)
    check(q is not None and q["argv"][1:] == ["--config", config], "registered with the tool's --config path")
    check(http(port, "/route/bypass", "tool-token") == 200 and http(port, "/route/bypass", "other") == 401,
          "the daemon the service manager started accepts the tool's token, and only it")

    # Reload over a running service: stopped, removed, installed and started with the new token.
    rc, out, err = t.wine.run(t.cfgtool, "--config", config, "--token", "second-token", "--port", str(port),
                              "--reload", "winsvc")
    check(rc == 0 and out == "" and err == "", f"reload over the running service exits 0 ({rc} {err!r})")
    check(t.wait_state(RUNNING) is not None and wait_heartbeat(port), "the reinstalled service runs")
    check(http(port, "/route/bypass", "second-token") == 200 and http(port, "/route/bypass", "tool-token") == 401,
          "the new token is accepted and the old one refused")
    stop_then_uninstall(t, port)


def relative_config(t, wine):
    print("-- a relative --config path is kept as given and resolved in the service's working directory",
          flush=True)
    port = free_port()
    name = "halvane-relative.toml"
    windir = os.path.join(wine.prefix, "drive_c", "windows")
    rc, _, _ = wine.run(t.cfgtool, "--config", name, "--token", "rel-token", "--port", str(port), cwd=windir)
    # The installing process reads the file too, relative to its own working directory.
    rc, _, err = start(t, "--config", name, "--install", "winsvc", "--start", "winsvc", cwd=windir)
    q = registration(t)
    check(q is not None and q["argv"][1:] == ["--config", name], "registered with the relative path unchanged")
    check(t.wait_state(RUNNING) is not None and wait_heartbeat(port)
          and http(port, "/route/bypass", "rel-token") == 200,
          "the service reads it from its working directory")
    wine_differs("a service's working directory is C:\\windows under Wine; Windows gives C:\\Windows\\System32")
    # Last, since under Wine it can leave a service behind that only the end of the prefix clears.
    stop_and_uninstall_at_once(t, port)
    os.remove(os.path.join(windir, name))


if __name__ == "__main__":
    sys.exit(main())
