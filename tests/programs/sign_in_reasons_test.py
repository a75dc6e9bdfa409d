#!/usr/bin/env python3
"""A sign-in that fails says why, each way it can fail: ZmDDE keeps its
message box ("All Data Providers are unavailable.") and adds ORVE's own
reason on the line after it, then runs on unconnected; stock_price prints
the reason after the failed call. Each case runs in a folder of its own.

    sign_in_reasons_test.py BUILD
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
ORVE = os.path.join(BUILD, "server", "ORVE")
ZMDDE = os.path.join(BUILD, "dde", "ZmDDE")
ORVSIM = os.path.join(BUILD, "tools", "orvsim", "orvsim")
STOCK_PRICE = os.path.join(BUILD, "examples", "stock_price")
SETTINGS = "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brask\\Orv]\n"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Folder:
    """A user of its own: registry, user data folder and runtime folder."""

    def __init__(self, root, name, register, settings, password):
        self.password = password
        self.path = os.path.join(root, name)
        self.data = os.path.join(self.path, "home", "Application Data", "Orv")
        os.makedirs(self.data)
        os.makedirs(os.path.join(self.path, "run"), mode=0o700)
        self.env = dict(os.environ, ORV_REGISTRY=os.path.join(self.path, "registry.reg"),
                        XDG_RUNTIME_DIR=os.path.join(self.path, "run"),
                        USERPROFILE=os.path.join(self.path, "home"))
        if register:
            subprocess.run([ORVE, "-RegServer"], env=self.env, capture_output=True, timeout=60)
        with open(self.env["ORV_REGISTRY"], "a") as f:
            f.write(SETTINGS + settings)
        with open(os.path.join(self.data, "orv.ini"), "w") as f:
            f.write("[Main]\nUsername=orvsim\nPassword=%s\n" % password)

    def clsid(self):
        m = re.search(r"^\[HKEY_CLASSES_ROOT\\ORVE\.ZmOrvEnt\\CLSID\]\n@=\"(\{[^}]*\})\"",
                      read(self.env["ORV_REGISTRY"]), re.M)
        return m.group(1) if m else None


def endpoints(port, scheme="iiop"):
    return '"ConnString"="%s:127.0.0.1:%d"\n"FutConnString"="%s:127.0.0.1:%d"\n' % (scheme, port, scheme, port)


def foreign_server(folder):
    """A process of another user listening where ORVE's class listens: the
    socket is made here and listened on once the child runs as nobody, so
    that its peer credentials are nobody's."""
    path = os.path.join(folder.path, "run", "orv", folder.clsid() + ".com")
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    pid = os.fork()
    if pid == 0:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            os.setgid(65534)
            os.setuid(65534)
            s.listen(8)
            while True:
                c, _ = s.accept()
                time.sleep(30)
                c.close()
        finally:
            os._exit(0)
    wait_for(lambda: os.path.exists(path), 10)
    return pid


def run_case(root, name, settings, reasons, register=True, wrong_password=False, other_user=False):
    folder = Folder(root, name, register, settings, "not-the-password" if wrong_password else "orvsim")
    helper = foreign_server(folder) if other_user else None
    err = os.path.join(folder.path, "ZmDDE.err")
    bridge = subprocess.Popen([ZMDDE], env=folder.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=open(err, "w"), start_new_session=True)
    try:
        shown = wait_for(lambda: "\nAll Data Providers are unavailable.\n" in read(err), 90)
        text = read(err)
        check(shown, "%s: ZmDDE's message box:\n%s" % (name, text))
        box = re.search(r"^\[Unable connect to Orv\] \nAll Data Providers are unavailable\.\n(.*)$", text, re.M)
        check(box is not None, "%s: the message box keeps its caption and layout:\n%s" % (name, text))
        for reason in reasons:
            check(box is not None and reason in box.group(1),
                  "%s: the line after it gives the reason %r:\n%s" % (name, reason, text))
        # Unconnected, and still serving until the tray's Connect.
        time.sleep(0.5)
        check(bridge.poll() is None, "%s: ZmDDE runs on after the failed sign-in" % name)
        check("Status: connected." not in read(err), "%s: and is not connected" % name)

        p = subprocess.run([STOCK_PRICE, "orvsim", folder.password, "TODF"], env=folder.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        line = [l for l in p.stderr.splitlines() if l.startswith("stock_price: ")]
        check(p.returncode == 1 and line, "%s: stock_price fails (%d):\n%s" % (name, p.returncode, p.stderr))
        for reason in reasons:
            check(line and reason in line[-1], "%s: stock_price gives the reason %r:\n%s" % (name, reason, p.stderr))
    finally:
        if bridge.poll() is None:
            bridge.send_signal(signal.SIGTERM)
            try:
                bridge.wait(30)
            except subprocess.TimeoutExpired:
                bridge.kill()
                bridge.wait()
        if helper is not None:
            os.kill(helper, signal.SIGKILL)
            os.waitpid(helper, 0)


root = tempfile.mkdtemp(prefix="sign-in-")
sim = None
try:
    os.chmod(root, 0o755)
    sim_ports = os.path.join(root, "endpoints")
    sim = subprocess.Popen([ORVSIM, "--port", "0", "--endpoints-file", sim_ports], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    check(wait_for(lambda: "port=" in read(sim_ports), 60), "orvsim started")
    m = re.search(r"^port=(\d+)", read(sim_ports), re.M)
    sim_port = int(m.group(1)) if m else closed_port()

    cases = [
        ("wrong_password", endpoints(sim_port), ["Invalid user id or password"], dict(wrong_password=True)),
        ("service_down", endpoints(closed_port()), ["TRANSIENT"], {}),
        ("not_registered", endpoints(sim_port), ["is not registered"], dict(register=False)),
        ("ssl_file_unusable",
         endpoints(closed_port(), "ssliop") + '"UseSSL"=dword:00000001\n"RootCertificateFile"="%s"\n'
         '"CertificateFile"="%s"\n' % (os.path.join(root, "no-ca.pem"), os.path.join(root, "no-key.pem")),
         ["SSL is off: Cannot open certificate file: " + os.path.join(root, "no-ca.pem")], {}),
    ]
    if os.geteuid() == 0:
        cases.append(("another_users_orve", endpoints(sim_port), ["runs as user 65534"], dict(other_user=True)))
    else:
        print("another user's ORVE: skipped, as it takes root to listen as another user")
    for name, settings, reasons, extra in cases:
        print("case:", name, flush=True)
        run_case(root, name, settings, reasons, **extra)
finally:
    if sim is not None:
        sim.send_signal(signal.SIGTERM)
        try:
            sim.wait(30)
        except subprocess.TimeoutExpired:
            sim.kill()
    shutil.rmtree(root, ignore_errors=True)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
