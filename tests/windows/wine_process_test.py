#!/usr/bin/env python3
"""The Windows process tree: the daemon's first process re-launches itself and waits for the
child, and the service manager knows only that first process. Killing it by its id must not leave
the child running with the port and the tunnels.

Usage: wine_process_test.py <windows build dir>
"""
import os
import shutil
import signal
import socket
import sys
import tempfile
import time

from winetest import WINESERVER, check, failures, note, prefix_processes
from wine_daemon_test import Daemon

import subprocess


def port_free(port):
    """Whether a new daemon could listen there: it binds with SO_REUSEADDR, so connections the
    old one left in TIME_WAIT do not count."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def main():
    build = os.path.abspath(sys.argv[1])
    standin = os.path.join(build, "tests", "windows", "standin")
    work = tempfile.mkdtemp(prefix="halvane-wine-tree-")
    prefix = tempfile.mkdtemp(prefix="halvane-wineprefix-")
    for dll in ("wireguard.dll", "windns.dll"):
        shutil.copy(os.path.join(standin, dll), work)
    d = Daemon(build, work, prefix)
    print(f"== Wine process-tree test in {work} (prefix {prefix})", flush=True)
    child = None
    try:
        d.write_config()
        if not check(d.start(), "the daemon answers heartbeat under Wine"):
            print(d.console())
            return 1
        parent = d.proc.pid
        procs = prefix_processes(prefix, "halvane-vpnd.exe")
        children = [p for p in procs if p != parent]
        if not check(parent in procs and len(children) == 1,
                     f"a first process ({parent}) and the re-launched child ({children}) run"):
            return 1
        child = children[0]

        # What `taskkill /F /PID` and the task manager do: the process ends without a word.
        os.kill(parent, signal.SIGKILL)
        d.proc.wait(timeout=30)
        deadline = time.time() + 20
        while time.time() < deadline and (alive(child) or not port_free(d.port)):
            time.sleep(0.2)
        console = d.console()
        if "Warning: the daemon may outlive this process" in console:
            note("wine: the system refused the kill-on-close job object, so the child cannot be tied to "
                 "its parent here: " + console[console.index("Warning: the daemon"):].splitlines()[0])
        else:
            check(not alive(child), "killing the first process by its id ends the daemon child too")
            check(port_free(d.port), "and the API port is free again")
    finally:
        if child and alive(child):
            os.kill(child, signal.SIGKILL)
        subprocess.run([WINESERVER, "-k"], env=dict(os.environ, WINEPREFIX=prefix), capture_output=True, timeout=60)
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(prefix, ignore_errors=True)
    if failures:
        print(f"== {len(failures)} check(s) failed; scratch directory kept: {work}")
        return 1
    print("== all Wine process-tree checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
