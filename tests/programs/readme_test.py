#!/usr/bin/env python3
"""Follows the README as a new user would, on this build: scripts/run (as
scripts/run-built, since the build is done), then every command of its sh
blocks in a shell of its own, and every example that a program's --help
shows; each must succeed and print something. The C++ example it shows is
the one the build compiles. The suite's own machinery (set-up, builds,
tests, fuzzers, benchmarks) is not run from here.

Then every name that the README and the --help texts give must exist:
methods and types against the type libraries, DDE items against the item
catalogue and the item grammar, options against the programs' usage,
settings and variables against what the programs read, files against the
clone, the build and the run's folder, symbols against the market.

    readme_test.py REPO BUILD
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO, BUILD = sys.argv[1], os.path.abspath(sys.argv[2])
MACHINERY = ("scripts/test", "scripts/build", "scripts/fuzz", "scripts/setup", "ctest ", "bench/")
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


root = tempfile.mkdtemp(prefix="readme-")
demo = os.path.join(root, "demo")
home = os.path.join(root, "home")
os.makedirs(home)
os.makedirs(os.path.join(root, "run"), mode=0o700)
# A user of their own: whatever a command writes outside the run's folder
# lands here, not in the tester's registry or runtime folder.
env = {k: v for k, v in os.environ.items() if k not in ("USERPROFILE", "ORV_REGISTRY")}
env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
           XDG_RUNTIME_DIR=os.path.join(root, "run"))


def localise(text):
    return re.sub(r"build/release(/demo)?", lambda m: demo if m.group(1) else BUILD, text)


def run(command, prefix=""):
    p = subprocess.run(["bash", "-c", prefix + command], cwd=REPO, env=env, capture_output=True,
                       text=True, timeout=120)
    print("$ " + command)
    sys.stdout.write(p.stdout + p.stderr)
    print("(status %d)" % p.returncode, flush=True)
    return p


def literals(*patterns):
    """The identifier-like string literals of the sources matched."""
    found = set()
    for pattern in patterns:
        for path in glob.glob(os.path.join(REPO, pattern)):
            found |= set(re.findall(r'"([A-Za-z_][\w.]*)"', read(path)))
    return found


def words(*patterns):
    found = set()
    for pattern in patterns:
        for path in glob.glob(os.path.join(REPO, pattern)):
            found |= set(re.findall(r"\w+", read(path)))
    return found


# Placeholders of the README's item templates, each with a value it may take.
SAMPLES = {"days": "30", "percent": "10", "field": "IV", "year": "27", "month": "JAN"}
MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")


def parametrised_item(name):
    """Whether the bridge's item grammar takes name (a parametrised item)."""
    t = re.sub(r"<(\w+)>", lambda m: SAMPLES.get(m.group(1), m.group(0)), name).upper()
    after = t[t.find("_"):] if "_" in t else None
    term = re.match(r"[^T]*T\d+", after) if after else None
    if re.fullmatch(r"[A-Z]+_T\d+", t):  # a term of the topic InterestRate, or HV
        return True
    for keyword in ("IVFX", "IVX"):
        if keyword in t and ("CALL" in t or "PUT" in t) and term:
            return True
    for keyword in ("IVFS", "IVS"):
        if keyword in t and ("CALL" in t or "PUT" in t) and term and "O" in after[term.end():]:
            return True
    atm = re.fullmatch(r".*ATM.*?_.*?Y(\d+)[^_]*_(\w+)", t)
    return bool(atm and atm.group(2) in MONTHS)


def check_names(readme, helps):
    """(where, name, known) for every name of the README and the helps."""
    idl = words("server/contract/*.idl", "Idl/*.idl", "tools/orvsim/*.idl")
    items = literals("dde/ItemCatalogue.cpp") | {"Login", "Password"}
    # The keywords and selectors of the parametrised items, the months.
    grammar = literals("dde/NameGrammar.cpp", "dde/RequestRenderer.cpp", "dde/DdeAdviseLinks.cpp")
    settings = literals("feed/CSettings.cpp", "dde/ZmDDEShell.cpp", "server/*.cpp", "platform/win/*.cpp",
                        "platform/sys/*.cpp", "tools/orvsim/*.cpp")
    listed = subprocess.run([os.path.join(BUILD, "tools/orvsim/orvsim"), "--list-symbols", "--start-date",
                             "2026-12-14"], capture_output=True, text=True).stdout
    symbols = {f for line in listed.splitlines() for f in line.split("\t")[1:]}
    functions = set(re.findall(r"function text: +\"(\w+)\"", run(
        os.path.join(BUILD, "bin/xllhost") + " " + os.path.join(BUILD, "lib/libHlRegistrator.so") + " --list").stdout))
    programs = {"ORVE", "ZmDDE", "ddeclient", "xllhost", "orvsim", "stock_price", "HlUnivOpt", "HlRegistrator"}
    options = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", "\n".join(helps.values())))
    data = os.path.join(demo, "home", "Application Data", "Orv")
    # Words in code spans that name nothing of the system: a name the service
    # does not know, shown as such, and a column of the cache.
    others = {"NOPE", "type", "Main"}
    known = idl | items | grammar | settings | symbols | functions | programs | others

    def name_known(name):
        return name in known or parametrised_item(name)

    def file_known(path):
        path = localise(path).rstrip("/")
        if path.startswith(("$", "~")) or "<" in path:
            return True  # a place that depends on the user's environment
        if any(os.path.exists(os.path.join(base, path)) for base in (REPO, BUILD, demo, data, "/")):
            return True
        # A file named alone: a source, a generated header, a library.
        return "/" not in path and any(
            glob.glob(os.path.join(base, "**", path), recursive=True) for base in (REPO, BUILD, demo))

    prose = re.sub(r"^```.*?^```", "", readme, flags=re.M | re.S)
    spans = re.findall(r"`([^`\n]+)`", prose)
    # The settings that the registry examples write.
    spans += re.findall(r'^"(\w+)"=', readme, re.M)
    for span in spans:
        first = span.split()[0]
        if first.startswith("-"):
            yield "README", first, first in options
        elif re.fullmatch(r'"\w+"=.*', span):
            yield "README", span[1:span.index('"', 1)], span[1:span.index('"', 1)] in settings
        elif "/" in span and not span.startswith("=") and "(" not in span:
            yield "README", span, file_known(span.split(" --")[0].split(" ")[0] if span.startswith(
                ("build/", "scripts/")) else span)
        elif re.fullmatch(r"[\w.]+\.(ini|log|db|reg|h|idl|cpp|sh|md|so|txt|err|values)", span):
            yield "README", span, file_known(span)
        elif re.fullmatch(r"[A-Za-z_][\w<>]*", span):
            yield "README", span, name_known(span) or span in ("env", "endpoints") and file_known(span)
    for program, text in helps.items():
        for name in set(re.findall(r"\b([A-Z][a-z0-9]+(?:[A-Z][A-Za-z0-9]*)+|[A-Z][A-Z0-9]*_[A-Z0-9_]+)\b", text)):
            yield program + " --help", name, name_known(name)


readme = read(os.path.join(REPO, "README.md"))
blocks = re.findall(r"^```(\w*)\n(.*?)^```", readme, re.M | re.S)
system = None
try:
    for kind, body in blocks:
        if kind == "cpp":
            check(body == read(os.path.join(REPO, "examples", "stock_price.cpp")),
                  "the README's C++ example is examples/stock_price.cpp")
        if kind != "sh":
            continue
        prefix = ""
        for line in body.splitlines():
            line = line.split("  #")[0].strip()
            if not line or line.startswith("#") or line.startswith(MACHINERY):
                continue
            if line == "scripts/run":
                out = open(demo + ".out", "w")
                system = subprocess.Popen([os.path.join(REPO, "scripts", "run-built"), BUILD, demo],
                                          stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          cwd=REPO, env=env, start_new_session=True)
                end = time.monotonic() + 180
                while time.monotonic() < end and system.poll() is None and \
                        "run: the system is running" not in read(demo + ".out"):
                    time.sleep(0.2)
                print("$ scripts/run\n" + read(demo + ".out"), flush=True)
                check("run: the system is running" in read(demo + ".out"), "scripts/run came up")
                continue
            command = localise(line)
            if command.startswith(". ") or command.startswith("export "):
                prefix += command + "\n"
                continue
            p = run(command, prefix)
            check(p.returncode == 0 and (p.stdout + p.stderr).strip(), "README: " + line)

    # The examples of every program's help, on the running system.
    programs = {"ORVE": "server/ORVE", "ZmDDE": "dde/ZmDDE", "ddeclient": "bin/ddeclient",
                "xllhost": "bin/xllhost", "orvsim": "tools/orvsim/orvsim"}
    examples = 0
    helps = {}
    for name, path in programs.items():
        helptext = helps[name] = run(os.path.join(BUILD, path) + " --help").stdout
        for m in re.finditer(r"^  (%s) (.*)$" % "|".join(programs), helptext, re.M):
            examples += 1
            p = run(os.path.join(BUILD, programs[m.group(1)]) + " " + m.group(2), ". " + demo + "/env\n")
            check(p.returncode == 0 and p.stdout.strip(), name + " --help: " + m.group(0).strip())
    check(examples >= 4, "the helps show examples (%d)" % examples)

    for where, name, known in check_names(readme, helps):
        check(known, "%s names %r, which does not exist" % (where, name))
finally:
    if system is not None and system.poll() is None:
        system.send_signal(signal.SIGTERM)
        try:
            system.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(system.pid, signal.SIGKILL)
            system.wait()
    shutil.rmtree(root, ignore_errors=True)

print("%d failure(s)" % len(failures))
sys.exit(1 if failures else 0)
