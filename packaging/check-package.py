#!/usr/bin/env python3
"""Builds the Debian package with cpack into a scratch folder and checks it:
control fields, the files shipped and their modes, the maintainer scripts,
dependencies covering every shared library the node needs, and a unit whose
paths agree with the files shipped. Exits non-zero with one line per fault."""

import argparse
import configparser
import filecmp
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
from pathlib import Path

NAME = "tolvek-node"
BINARY = "/usr/bin/tolvek-node"
UNIT = "/lib/systemd/system/tolvek-node.service"
EXAMPLE = "/etc/tolvek-node/conf/app.conf.example"
README = "/usr/share/doc/tolvek-node/README.md"
SHIPPED = {BINARY: 0o755, UNIT: 0o644, EXAMPLE: 0o644, README: 0o644}
SCRIPTS = ("postinst", "prerm", "postrm")
# A Depends entry: a package name, an optional version relation, alternatives.
DEP_RE = re.compile(r"^[a-z0-9][a-z0-9.+-]+(:[a-z0-9-]+)?( \((<<|<=|=|>=|>>) [^ ()]+\))?$")
# Highest exposure level accepted from systemd-analyze security (0 to 10).
MAX_EXPOSURE = 2.5

faults = []


def fault(text):
    faults.append(text)


def run(cmd, **kw):
    env = dict(os.environ, LC_ALL="C")
    return subprocess.run(cmd, capture_output=True, text=True, env=env, **kw)


def must(cmd, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


def build_package(args):
    scratch = Path(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    must([args.cpack, "-G", "DEB", "--config", args.config, "-B", str(scratch)])
    debs = sorted(scratch.glob("*.deb"))
    if len(debs) != 1:
        sys.exit(f"expected one .deb in {scratch}, found {[d.name for d in debs]}")
    return scratch, debs[0]


def check_fields(deb, version, arch):
    text = must(["dpkg-deb", "-f", str(deb)])
    fields, last = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and last:
            fields[last] += "\n" + line
        elif ":" in line:
            last, _, value = line.partition(":")
            fields[last] = value.strip()
    want = {"Package": NAME, "Version": version, "Architecture": arch,
            "Section": "net", "Priority": "optional"}
    for key, value in want.items():
        if fields.get(key) != value:
            fault(f"control field {key}: {fields.get(key)!r}, expected {value!r}")
    if not fields.get("Maintainer"):
        fault("control field Maintainer is empty")
    if not fields.get("Installed-Size", "").isdigit() or int(fields["Installed-Size"]) <= 0:
        fault(f"control field Installed-Size: {fields.get('Installed-Size')!r}")
    desc = fields.get("Description", "").split("\n")
    if not desc[0] or len(desc[0]) > 80 or len(desc) < 2:
        fault(f"Description needs a synopsis under 80 characters and a long text: {desc!r}")
    if deb.name != f"{NAME}_{version}_{arch}.deb":
        fault(f"package file name {deb.name}")

    depends = [d.strip() for d in fields.get("Depends", "").split(",") if d.strip()]
    if not depends:
        fault("control field Depends is empty")
    named = set()
    for entry in depends:
        for alt in entry.split("|"):
            alt = alt.strip()
            if not DEP_RE.match(alt):
                fault(f"malformed Depends entry {alt!r}")
            named.add(alt.split(" ")[0].split(":")[0])
    return named


def needed_packages(binary):
    """The packages that provide the shared libraries `binary` names as needed."""
    dynamic = must(["readelf", "-d", binary])
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    owners = {soname: set() for soname in needed}
    r = run(["dpkg-query", "-S"] + [f"*/{soname}" for soname in needed])
    for line in r.stdout.splitlines():
        packages, _, path = line.partition(": ")
        soname = os.path.basename(path)
        if soname in owners:
            owners[soname] |= {p.split(":")[0] for p in packages.split(", ")}
    return owners


def check_contents(deb):
    shipped, others = {}, []
    for line in must(["dpkg-deb", "-c", str(deb)]).splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0]
        if owner != "root/root":
            fault(f"{path} is owned by {owner}")
        if perms.startswith("d"):
            if perms != "drwxr-xr-x":
                fault(f"directory {path} has mode {perms}")
            continue
        rel = "/" + path.lstrip("./")
        if rel in SHIPPED:
            shipped[rel] = perms
        else:
            others.append(rel)
    for path, mode in SHIPPED.items():
        want = "-" + "".join(c if mode & (1 << (8 - i)) else "-"
                             for i, c in enumerate("rwxrwxrwx"))
        if path not in shipped:
            fault(f"{path} is missing from the package")
        elif shipped[path] != want:
            fault(f"{path} has mode {shipped[path]}, expected {want}")
    for path in others:
        fault(f"unexpected file in the package: {path}")


def check_control_archive(deb, scratch):
    data = subprocess.run(["dpkg-deb", "--ctrl-tarfile", str(deb)], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        members = {m.name.lstrip("./"): m for m in tar.getmembers() if m.isfile()}
        for name in ("control", "md5sums", "conffiles") + SCRIPTS:
            if name not in members:
                fault(f"control archive lacks {name}")
                continue
            mode = 0o755 if name in SCRIPTS else 0o644
            if members[name].mode & 0o7777 != mode:
                fault(f"control member {name} has mode {oct(members[name].mode)}")
            text = tar.extractfile(members[name]).read().decode()
            if name == "conffiles":
                listed = set(text.split())
                etc = {p for p in SHIPPED if p.startswith("/etc/")}
                if listed != etc:
                    fault(f"conffiles lists {sorted(listed)}, expected {sorted(etc)}")
            if name in SCRIPTS:
                if not text.startswith("#!/bin/sh\n"):
                    fault(f"{name} doesn't start with #!/bin/sh")
                script = scratch / f"check-{name}"
                script.write_text(text)
                r = run(["sh", "-n", str(script)])
                if r.returncode != 0:
                    fault(f"{name} has a syntax error: {r.stderr.strip()}")


def read_unit(path):
    unit = configparser.ConfigParser(strict=False, interpolation=None,
                                     empty_lines_in_values=False)
    unit.optionxform = str
    unit.read(path)
    return unit


def check_unit(root, scratch):
    unit_path = root / UNIT.lstrip("/")
    if not unit_path.is_file():
        return
    unit = read_unit(unit_path)
    svc = unit["Service"] if unit.has_section("Service") else {}
    if svc.get("ExecStart", "").split()[:1] != [BINARY]:
        fault(f"unit ExecStart {svc.get('ExecStart')!r} doesn't run {BINARY}")
    doc = unit.get("Unit", "Documentation", fallback="")
    for url in doc.split():
        if url.startswith("file://") and url[len("file://"):] not in SHIPPED:
            fault(f"unit Documentation {url} isn't shipped")
    # The node reads conf/app.conf below its working directory and writes its
    # identity there, so that folder must be a writable one of the service.
    workdir = svc.get("WorkingDirectory", "")
    state = svc.get("StateDirectory", "").split()
    writable = ["/var/lib/" + s for s in state] + svc.get("ReadWritePaths", "").split()
    if not any(Path(workdir, "conf") == Path(w) for w in writable):
        fault(f"{workdir}/conf isn't writable for the service ({writable})")
    # The operator's configuration lives beside the shipped example.
    conf = svc.get("LoadCredential", "").partition(":")[2]
    if conf and Path(conf).parent != Path(EXAMPLE).parent:
        fault(f"unit reads {conf}, but the example is {EXAMPLE}")
    if svc.get("Restart") != "on-failure":
        fault(f"unit Restart={svc.get('Restart')}")
    if int(svc.get("LimitNOFILE", "0").split(":")[0]) < 65536:
        fault(f"unit LimitNOFILE={svc.get('LimitNOFILE')}")
    # Proxy ports may be below 1024.
    bounding = svc.get("CapabilityBoundingSet")
    if bounding is not None and "CAP_NET_BIND_SERVICE" not in bounding.split():
        fault("unit's CapabilityBoundingSet lacks CAP_NET_BIND_SERVICE")
    unprivileged = (svc.get("DynamicUser", "no") in ("yes", "true", "on", "1")
                    or svc.get("User", "root") not in ("root", "0"))
    if unprivileged and "CAP_NET_BIND_SERVICE" not in svc.get("AmbientCapabilities", "").split():
        fault("unit runs unprivileged without CAP_NET_BIND_SERVICE in AmbientCapabilities")

    analyze = shutil.which("systemd-analyze")
    if not analyze:
        print("systemd-analyze not found: unit not verified")
        return
    # verify wants the binary at its installed path: point it at the packaged one.
    probe = scratch / "verify" / "tolvek-node.service"
    probe.parent.mkdir(exist_ok=True)
    probe.write_text(unit_path.read_text().replace(
        f"ExecStart={BINARY}", f"ExecStart={root / BINARY.lstrip('/')}"))
    r = run([analyze, "verify", str(probe)])
    if r.returncode != 0 or r.stderr.strip():
        fault(f"systemd-analyze verify: {r.stdout}{r.stderr}".strip())
    r = run([analyze, "security", "--offline=yes", f"--threshold={round(MAX_EXPOSURE * 10)}",
             "--no-pager", str(probe)])
    if r.returncode != 0:
        last = [l for l in r.stdout.splitlines() if "exposure" in l]
        fault(f"unit exposure above {MAX_EXPOSURE}: {last or r.stderr.strip()}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cpack", required=True)
    p.add_argument("--config", required=True)
    p.add_argument("--scratch", required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--version", required=True)
    args = p.parse_args()

    arch = must(["dpkg", "--print-architecture"]).strip()
    scratch, deb = build_package(args)
    print(f"package: {deb}")

    named = check_fields(deb, args.version, arch)
    for soname, owners in needed_packages(args.binary).items():
        if not owners:
            fault(f"{soname} belongs to no Debian package")
        elif not owners & named:
            fault(f"Depends names none of {sorted(owners)}, which provide {soname}")
    check_contents(deb)
    check_control_archive(deb, scratch)

    root = scratch / "root"
    must(["dpkg-deb", "-x", str(deb), str(root)])
    for shipped, original in ((BINARY, args.binary),
                              (EXAMPLE, os.path.join(args.source, "conf/app.conf.example")),
                              (README, os.path.join(args.source, "README.md"))):
        path = root / shipped.lstrip("/")
        if path.is_file() and not filecmp.cmp(path, original, shallow=False):
            fault(f"{shipped} differs from {original}")
    check_unit(root, scratch)

    for f in faults:
        print("FAULT:", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
