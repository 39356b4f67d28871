#!/usr/bin/env python3
"""The Windows package: its tables as msiinfo reads them, then Wine's own msiexec and service
manager in a private prefix: install with a token, upgrade to a newer (signed) package, a refused
downgrade, removal keeping the configuration, a reinstall that finds it, and a purge.

Usage: wine_msi_test.py <windows build dir>

The packages are built here with scripts/package-msi; the newer one is signed with a throwaway
self-signed certificate. Where Wine's Windows Installer or service manager differs from Windows
the output says so ("wine" lines) and the rest is checked.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from winetest import WINESERVER, check, failures, free_port, note
from wine_service_test import Tools, Wine, http, wait_heartbeat, wine_differs, windows_path

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE = "halvane_vpn"
RUNNING, STOPPED = 4, 1
PROGRAMS = ("halvane-vpnd.exe", "halvane-cfgtool.exe", "halvane-vpnd.example.toml")
CONFIG = "halvane-vpnd.toml"
# Wine hands back only the low byte of msiexec's exit code.
ERROR_INSTALL_FAILURE = 1603


def version_of_source():
    with open(os.path.join(ROOT, "src", "core", "version.hpp")) as f:
        for line in f:
            if "kVersion" in line:
                return line.split('"')[1]
    raise RuntimeError("no kVersion in version.hpp")


def newer(version):
    parts = version.split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def package(build, out, env=None):
    r = subprocess.run([os.path.join(ROOT, "scripts", "package-msi"), build, out], env=dict(os.environ, **(env or {})),
                       capture_output=True, text=True, timeout=300)
    check(r.returncode == 0 and os.path.exists(out), f"scripts/package-msi builds {os.path.basename(out)} "
          f"({r.returncode} {r.stderr.strip()!r})")


def throwaway_certificate(scratch):
    cert, key = os.path.join(scratch, "sign.crt"), os.path.join(scratch, "sign.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=Halvane test signing"], check=True, capture_output=True, timeout=60)
    return cert, key


def verified(path, cert):
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path], capture_output=True, text=True,
                       timeout=60)
    return r.returncode == 0 and "Signature verification: ok" in r.stdout


def table(msi, name):
    """The rows of one table, each a list of its columns (msiinfo's export, headers dropped)."""
    r = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None
    return [line.split("\t") for line in r.stdout.replace("\r\n", "\n").split("\n")[3:] if line]


def tables_as_intended(msi, version):
    print("-- the package's tables, as msiinfo reads them", flush=True)
    props = dict((r[0], r[1]) for r in table(msi, "Property") or [])
    check(props.get("ProductVersion") == version and props.get("ProductName") == "Halvane VPN"
          and props.get("UpgradeCode") == "{6F0C2A5E-3B1D-4C7A-9E58-2D41B7A9C0F3}" and props.get("ALLUSERS") == "1",
          f"version {version}, product name, the fixed upgrade code, per machine")
    check(props.get("MsiHiddenProperties") == "TOKEN", "TOKEN is a hidden property")
    check(set(props.get("SecureCustomProperties", "").split(";")) >= {"TOKEN", "PORT", "PURGE"},
          "TOKEN, PORT and PURGE reach the elevated part of the install")
    summary = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True).stdout
    check("Template: x64;1033" in summary, "a 64-bit package")

    dirs = {r[0]: r for r in table(msi, "Directory") or []}
    check(dirs.get("INSTALLDIR", [None, None, ""])[1:] == ["ProgramFiles64Folder", "Halvane VPN"],
          "installs into Program Files\\Halvane VPN")
    files = sorted(r[2] for r in table(msi, "File") or [])
    check(files == sorted(PROGRAMS), f"ships the two programs and the example configuration: {files}")

    services = table(msi, "ServiceInstall") or []
    check([r[1:11] for r in services] == [["halvane_vpn", "Halvane VPN", "16", "2", "1", "", "", "LocalSystem", "",
                                            '--config "[INSTALLDIR]halvane-vpnd.toml"']]
          and services[0][12] == "Halvane VPN daemon",
          f"the service as --install winsvc registers it, with the absolute configuration path: {services}")
    controls = sorted((r[1], r[2], r[5]) for r in table(msi, "ServiceControl") or [])
    # 0xA2: stop on install and removal, delete on removal; 1: start on install.
    check(controls == [("halvane_vpn", "1", "ServiceStart"), ("halvane_vpn", "162", "Daemon")],
          f"stopped on upgrade and removal, removed on removal, started by its own component: {controls}")
    comps = {r[0]: r for r in table(msi, "Component") or []}
    check(comps.get("ServiceStart", [""] * 5)[4] == "TOKEN OR CONFIGFOUND",
          "started only with a token given or a configuration found")
    check(table(msi, "AppSearch") == [["CONFIGFOUND", "OldConfig"]]
          and table(msi, "DrLocator") == [["OldConfig", "", "[ProgramFiles64Folder]Halvane VPN", "0"]]
          and (table(msi, "Signature") or [[None, None]])[0][:2] == ["OldConfig", "halvane-vpnd.toml"],
          "CONFIGFOUND: a halvane-vpnd.toml in the program folder")
    check(table(msi, "MsiServiceConfigFailureActions")
          == [["RestartOnCrash", "halvane_vpn", "1", "86400", "", "", "1[~]1[~]1", "1000[~]5000[~]30000", "Daemon"]],
          "failure actions: restart after 1 s, 5 s, 30 s; the count resets after a day")

    actions = {r[0]: r for r in table(msi, "CustomAction") or []}
    write = actions.get("WriteConfig", [""] * 4)
    # 18 (a program of the package) + deferred (0x400) + no impersonation (0x800).
    check(write[1:4] == ["3090", "cfgtool", '--config "[INSTALLDIR]halvane-vpnd.toml" --token "[TOKEN]" --port [PORT]'],
          f"WriteConfig runs halvane-cfgtool.exe elevated: {write}")
    # 50 (a program named by a property) + 0x40 (return ignored) + 0x800, then rollback (0x500) or commit (0x600).
    check([actions.get(a, [""] * 2)[1] for a in ("ConfigRestore", "ConfigBackupDrop")] == ["3442", "3698"],
          "the configuration's copy is put back on rollback and dropped on commit")
    purge = actions.get("PurgeConfig", [""] * 4)
    check(purge[1:3] == ["3122", "PurgeCmd"] and "del /f /q" in purge[3], f"PurgeConfig deletes the file: {purge}")

    seq = {r[0]: (int(r[2]), r[1]) for r in table(msi, "InstallExecuteSequence") or []}
    order = ["FindRelatedProducts", "AppSearch", "LaunchConditions", "CostFinalize", "InstallValidate",
             "InstallInitialize", "RemoveExistingProducts", "StopServices", "DeleteServices", "PurgeConfig",
             "RemoveFiles", "InstallFiles", "InstallServices", "MsiConfigureServices", "ConfigBackup", "ConfigRestore",
             "WriteConfig", "ConfigBackupDrop", "StartServices", "InstallFinalize"]
    numbers = [seq.get(a, (None,))[0] for a in order]
    check(None not in numbers and numbers == sorted(numbers), f"the actions run in this order: {order} ({numbers})")
    check(seq.get("WriteConfig", (0, ""))[1] == 'TOKEN AND NOT REMOVE~="ALL"'
          and seq.get("PurgeConfig", (0, ""))[1] == 'REMOVE~="ALL" AND PURGE AND NOT UPGRADINGPRODUCTCODE',
          "the configuration is written only with a token, deleted only on a removal with PURGE")
    launch = dict((r[0], r[1]) for r in table(msi, "LaunchCondition") or [])
    check("newer version" in launch.get("NOT WIX_DOWNGRADE_DETECTED", ""), f"a downgrade is refused with a message")
    check("double quote" in launch.get("Installed OR NOT (TOKEN >< QUOTE OR TOKEN >> BACKSLASH)", "")
          and props.get("QUOTE") == '"' and props.get("BACKSLASH") == "\\",
          "a token that would not reach halvane-cfgtool whole is refused with a message")


class Msi:
    def __init__(self, wine, scratch):
        self.wine, self.scratch, self.logs = wine, scratch, 0
        self.folder = os.path.join(wine.prefix, "drive_c", "Program Files", "Halvane VPN")

    def run(self, verb, msi, *props):
        """msiexec /i or /x, silent, with a verbose log; the exit code and the log's text."""
        self.logs += 1
        log = os.path.join(self.scratch, f"msiexec{self.logs}.log")
        rc, _, _ = self.wine.run("msiexec", verb, windows_path(msi), "/qn", *props, "/l*v", windows_path(log),
                                 timeout=300)
        text = open(log, "rb").read().decode("utf-8", errors="replace") if os.path.exists(log) else ""
        return rc, text

    def install(self, msi, *props):
        """An install that is to start the service. Wine's service manager sometimes fails a start
        with an internal error (1359) before the daemon runs at all, and msiexec then rolls back:
        exactly that (a failed start while the daemon wrote nothing to the services' console) is
        retried once. A daemon that ran and failed stands."""
        console = self.wine.services_console()
        rc, log = self.run("/i", msi, *props)
        if rc != 0 and "StartServices. Return value 0" in log and self.wine.services_console() == console:
            wine_differs(f"the service manager failed the start before the daemon ran ({rc}); installed once more")
            rc, log = self.run("/i", msi, *props)
        return rc, log

    def path(self, name):
        return os.path.join(self.folder, name)


def main():
    build = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="halvane-winemsi-")
    print(f"== Wine MSI test in {scratch}", flush=True)
    version = version_of_source()
    first, second = os.path.join(scratch, "first.msi"), os.path.join(scratch, "second.msi")
    cert, key = throwaway_certificate(scratch)
    package(build, first)
    package(build, second, {"HALVANE_VERSION": newer(version), "HALVANE_SIGN_CERT": cert, "HALVANE_SIGN_KEY": key})
    if failures:
        print("== the packages could not be built")
        return 1
    tables_as_intended(first, version)
    signing(first, second, cert)

    svcquery = os.path.join(scratch, "svcquery.exe")
    shutil.copy(os.path.join(build, "tests", "windows", "svcquery", "svcquery.exe"), svcquery)
    wine = Wine(scratch)
    token = "msi-token-7Qz.w3"
    try:
        wine.boot(svcquery)
        msi = Msi(wine, scratch)
        # What the administrator puts in the folder before installing: the driver's libraries.
        os.makedirs(msi.folder)
        for dll in ("wireguard.dll", "windns.dll"):
            shutil.copy(os.path.join(build, "tests", "windows", "standin", dll), msi.folder)
        t = Tools(wine, msi.folder, svcquery)
        without_token(t, msi, first)
        port = install_with_token(t, msi, first, token)
        upgrade(t, msi, second, first, token, port, cert)
        removal(t, msi, second, first, token, port)
    finally:
        wine.shutdown()
        subprocess.run([WINESERVER, "-w"], env=wine.env, capture_output=True, timeout=60)
    registry = ""
    for name in ("system.reg", "user.reg", "userdef.reg"):
        p = os.path.join(wine.prefix, name)
        if os.path.exists(p):
            registry += open(p, "rb").read().decode("utf-8", errors="replace")
    check(registry != "" and token not in registry and token.encode("unicode_escape").decode() not in registry,
          "the token is nowhere in the registry")
    if failures:
        print(f"== {len(failures)} check(s) failed; scratch directory kept: {scratch}")
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("== all Wine MSI checks passed")
    return 0


def signing(unsigned, signed, cert):
    print("-- signing", flush=True)
    check(verified(signed, cert), "the signed package's own signature verifies")
    out = os.path.join(os.path.dirname(signed), "extracted")
    os.makedirs(out)
    subprocess.run(["msiextract", "-C", out, signed], capture_output=True, check=True, timeout=120)
    for exe in PROGRAMS[:2]:
        found = [os.path.join(d, exe) for d, _, names in os.walk(out) if exe in names]
        check(len(found) == 1 and verified(found[0], cert), f"{exe} inside it is signed and verifies")
    check(not verified(unsigned, cert), "a package built without a certificate carries no signature")


def call(port, method, path, token, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1{path}", method=method,
                                 data=json.dumps(body).encode() if body is not None else None)
    req.add_header("Authorization", "Bearer " + token)
    req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except OSError as e:
        return None, str(e)


def registration_ok(t, msi, what):
    q = t.query("config", SERVICE)
    if "binary" not in q:
        return check(False, f"{what}: the service is registered ({q})")
    exe, config = "C:\\Program Files\\Halvane VPN\\halvane-vpnd.exe", "C:\\Program Files\\Halvane VPN\\" + CONFIG
    binary = bytes.fromhex(q["binary"]).decode("utf-16-le")
    if binary == f'{exe} --config "{config}"':
        wine_differs(f"{what}: Wine registers the package's service path unquoted; Windows quotes it as "
                     "--install winsvc does")
    else:
        check(binary == f'"{exe}" --config "{config}"', f"{what}: command line {binary}")
    return check((q["type"], q["start"], q["error"]) == ("16", "2", "1")
                 and bytes.fromhex(q["display"]).decode("utf-16-le") == "Halvane VPN"
                 and bytes.fromhex(q["description"]).decode("utf-16-le") == "Halvane VPN daemon"
                 and bytes.fromhex(q["account"]).decode("utf-16-le") == "LocalSystem",
                 f"{what}: own process, automatic start, LocalSystem, the program's name and description")


def without_token(t, msi, first):
    print("-- a first install without TOKEN: installed, not started, nothing configured", flush=True)
    rc, _ = msi.run("/i", first)
    check(rc == 0, f"msiexec /i exits 0 ({rc})")
    check(all(os.path.exists(msi.path(n)) for n in PROGRAMS), "the programs and the example are installed")
    check(not os.path.exists(msi.path(CONFIG)), "no configuration is written")
    registration_ok(t, msi, "without TOKEN")
    check(t.state() == STOPPED, "the service is not started")
    rc, _ = msi.run("/x", first)
    check(rc == 0 and t.state() == "1060" and not any(os.path.exists(msi.path(n)) for n in PROGRAMS),
          f"msiexec /x removes it again ({rc})")


def install_with_token(t, msi, first, token):
    print("-- msiexec /i /qn TOKEN=... PORT=...", flush=True)
    port = free_port()
    # A service that cannot start (windns.dll missing) rolls the install back, the written
    # configuration with it.
    windns = msi.path("windns.dll")
    os.rename(windns, windns + ".away")
    rc, _ = msi.run("/i", first, f"TOKEN={token}", f"PORT={port}")
    check(rc != 0 and t.state() == "1060" and not os.path.exists(msi.path(PROGRAMS[0]))
          and not os.path.exists(msi.path(CONFIG)),
          f"a service that cannot start rolls the install back: no service, programs or configuration ({rc})")
    os.rename(windns + ".away", windns)
    # Quoted on the tool's command line, "abc\" would become abc" and be stored as that.
    rc, _ = msi.run("/i", first, "TOKEN=token-ending-in\\", f"PORT={port}")
    check(rc in (ERROR_INSTALL_FAILURE, ERROR_INSTALL_FAILURE & 0xFF) and not os.path.exists(msi.path(PROGRAMS[0]))
          and not os.path.exists(msi.path(CONFIG)),
          f"a token ending in a backslash is refused before anything is installed ({rc})")
    rc, log = msi.install(first, f"TOKEN={token}", f"PORT={port}")
    check(rc == 0, f"msiexec /i exits 0 ({rc})")
    config = open(msi.path(CONFIG), encoding="utf-8").read() if os.path.exists(msi.path(CONFIG)) else ""
    check(f"port = {port}" in config and '"$argon2id$' in config and token not in config,
          "halvane-cfgtool wrote the configuration: the port and the token's Argon2id hash, never the token")
    registration_ok(t, msi, "with TOKEN")
    check(t.wait_state(RUNNING) is not None, "the service runs")
    check(wait_heartbeat(port), "the heartbeat answers on the configured port")
    check(http(port, "/route/bypass", token) == 200 and http(port, "/route/bypass", "another-token") == 401,
          "a protected route accepts the token and refuses another")
    # Started by the service manager in its own working directory, the daemon still finds the
    # driver's library beside the program.
    key = base64.b64encode(os.urandom(32)).decode()
    status, body = call(port, "POST", "/interface", token, {"name": "wg-msi", "private_key": key})
    check(status == 200, f"the service's daemon loads wireguard.dll from the program folder: {status} {body}")
    check(call(port, "DELETE", "/interface/wg-msi", token)[0] == 200, "and deletes the interface again")
    leaks = [line for line in log.splitlines() if token in line]
    listed = [line for line in leaks if line.startswith("Property(")]
    check(leaks == listed, f"the token is in no line of the log but Wine's property list: {leaks}")
    if listed:
        wine_differs("Wine's verbose log lists hidden properties in clear at its end (Windows writes asterisks)")
    if "MsiConfigureServices" in log and "MsiConfigureServices. Return value 0" in log:
        wine_differs("Wine's msiexec skips MsiConfigureServices and its service manager cannot be asked for "
                     "failure actions (124): restart after a crash is shown by the tables above and the unit tests")
    return port


def upgrade(t, msi, second, first, token, port, cert):
    print("-- a newer package over it, without TOKEN; then the older one again", flush=True)
    config = open(msi.path(CONFIG), "rb").read()
    # An upgrade with a new token whose service cannot start fails, and the configuration is as it was.
    windns = msi.path("windns.dll")
    os.rename(windns, windns + ".away")
    rc, _ = msi.run("/i", second, "TOKEN=never-stored", f"PORT={port}")
    os.rename(windns + ".away", windns)
    check(rc != 0 and open(msi.path(CONFIG), "rb").read() == config,
          f"a failed upgrade leaves the configuration as it was ({rc})")
    if not os.path.exists(msi.path(PROGRAMS[0])):
        wine_differs("Wine does not put the older package back when the newer one's install fails (Windows rolls "
                     "its removal back); installed again")
        rc, _ = msi.install(first)
        check(rc == 0, f"the older package installs again ({rc})")
    check(t.wait_state(RUNNING) is not None and wait_heartbeat(port) and http(port, "/route/bypass", token) == 200,
          "the older package's service runs with the old token")
    pid = t.status().get("pid")
    rc, _ = msi.install(second)
    check(rc == 0, f"the upgrade exits 0 ({rc})")
    check(open(msi.path(CONFIG), "rb").read() == config, "the configuration is unchanged")
    check(verified(msi.path("halvane-vpnd.exe"), cert) and verified(msi.path("halvane-cfgtool.exe"), cert),
          "the installed programs are the newer package's (signed) files")
    registration_ok(t, msi, "after the upgrade")
    check(t.wait_state(RUNNING) is not None and wait_heartbeat(port), "the service runs again")
    check(t.status().get("pid") != pid, "in a new process")
    check(http(port, "/route/bypass", token) == 200, "with the same token")
    rc, out, _ = t.wine.run(msi.path("halvane-vpnd.exe"), "--version")
    check(rc == 0 and out.strip() == f"halvane-vpnd {version_of_source()}", f"--version of the installed file: {out!r}")

    rc, _ = msi.run("/i", first)
    check(rc in (ERROR_INSTALL_FAILURE, ERROR_INSTALL_FAILURE & 0xFF), f"the older package is refused (1603; {rc})")
    if rc != ERROR_INSTALL_FAILURE:
        wine_differs(f"Wine's msiexec exits {rc}, the low byte of 1603")
    check(verified(msi.path("halvane-vpnd.exe"), cert) and t.state() == RUNNING and http(port, "/heartbeat") == 200,
          "and the newer one stays, running")


def removal(t, msi, second, first, token, port):
    print("-- msiexec /x keeps the configuration; a reinstall finds it; PURGE=1 removes it", flush=True)
    config = open(msi.path(CONFIG), "rb").read()
    rc, _ = msi.run("/x", second)
    check(rc == 0, f"msiexec /x exits 0 ({rc})")
    check(t.state() == "1060", "no service")
    check(not any(os.path.exists(msi.path(n)) for n in PROGRAMS), "no programs")
    check(os.path.exists(msi.path(CONFIG)) and open(msi.path(CONFIG), "rb").read() == config,
          "the configuration is kept")
    gone = False
    for _ in range(100):
        if not t.wine.processes("halvane-vpnd.exe") and http(port, "/heartbeat") is None:
            gone = True
            break
        time.sleep(0.2)
    check(gone, "the daemon has ended")

    rc, _ = msi.install(first)
    check(rc == 0 and t.wait_state(RUNNING) is not None and wait_heartbeat(port)
          and http(port, "/route/bypass", token) == 200,
          f"a reinstall without TOKEN starts the service with the kept configuration ({rc})")
    rc, _ = msi.run("/x", first, "PURGE=1")
    check(rc == 0 and t.state() == "1060", f"msiexec /x PURGE=1 exits 0 and removes the service ({rc})")
    left = sorted(os.listdir(msi.folder)) if os.path.isdir(msi.folder) else []
    check(left == ["windns.dll", "wireguard.dll"], f"nothing of the package is left, only the driver's files: {left}")
    note("the folder stays while it holds the administrator's own wireguard.dll and windns.dll")


if __name__ == "__main__":
    sys.exit(main())
