"""The launcher run as a player runs it, on a linklab.Link, with the checks of
its result; and the published lists' packed files, for the peer tools.

Used by bench/link/link-bench; other link benchmarks (other workloads, other
releases) reuse it:

    root = work / "installation"
    launcher_run.make_installation(root, bin_dir, http.base_url,
                                   tree=release1, version=1)
    run = launcher_run.time_launcher(link, root, work / "launcher.out",
                                     pauses=launcher_run.FIXED_PAUSES["update"])
    problems = run.problems + launcher_run.check_installation(root, release2, 2)
"""

import filecmp
import hashlib
import shutil
import subprocess
from pathlib import Path

import linklab

# The launcher's fixed pauses between its start and the patcher's start
# (src/update/update_worker.cpp, version_check.cpp), on the two paths the link
# benchmark measures:
#   fresh  (no version.sw): the probe for a running patcher 30 ms, the pause
#          after the version check's result ("unusable", before the full
#          check) 300 ms, the pause before hiding the window 200 ms;
#   update (a version.sw older than the server's): probe 30 ms, the pause
#          after the incremental update's result 300 ms, before hiding 200 ms.
# The 100 ms before closing comes after the patcher's start: not on the path.
FIXED_PAUSES = {"fresh": 0.030 + 0.300 + 0.200, "update": 0.030 + 0.300 + 0.200}
PAUSES_TEXT = "probe 30 + result pause 300 + before hiding 200 ms"

# What an installation's patcher directory holds besides the release.
INSTALLATION_EXTRAS = ("patcher.exe", "server/updateserver.txt")


# ---------------------------------------------------------------------------
# The published lists.

class ListEntry:
    """One install entry of a signed list."""

    def __init__(self, path, digest, size):
        self.path = path        # under patcher/patcher/ on the server (encoded names)
        self.digest = digest    # MD5 of the packed file, lower case
        self.size = size        # of the packed file


def list_entries(server, name):
    """The install entries of the signed list patcher/`name` (files.md5,
    v-N.inc) of the published directory `server`, each path completed with
    the remembered directory as the launcher does; deletions are left out."""
    entries = []
    remembered = ""
    text = (Path(server) / "patcher" / name).read_text(encoding="latin-1")
    for line in text.splitlines():
        line = line.rstrip("\r")
        if line == "-----BEGIN SORVANE SIGNATURE-----":
            break
        if not line or line.startswith("#"):
            continue
        words = line.split()
        if len(words) < 2:
            continue
        token, path = words[0], words[1]
        if path.startswith("/"):
            completed = path[1:]
            remembered = completed[:completed.rfind("/") + 1]
        else:
            completed = remembered + path
        if token.startswith("-"):
            continue
        packed = Path(server) / "patcher/patcher" / completed
        entries.append(ListEntry(completed, token.lstrip("+").lower(), packed.stat().st_size))
    return entries


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


# ---------------------------------------------------------------------------
# Installations.

def _utf16_file(text):
    return ("\ufeff" + text).encode("utf-16-le")


def make_installation(root, bin_dir, server_url, tree=None, version=None, windows=False):
    """An installation laid out as the README says, at `root` (which must not
    exist): launcher/launcher (a copy of bin/launcher; with `windows`,
    launcher/launcher.exe and demo-patcher.exe of a Windows build's bin/) with a string table
    whose message N reads "EN", config/patcher/update.cfg and
    patcher/server/updateserver.txt naming `server_url` (UTF-16LE with BOM),
    the demo patcher as patcher/patcher.exe, run/ for the process markers.
    The patcher tree is a copy of `tree` (times kept; none: empty) and
    version.sw holds `version` (None: no version.sw)."""
    root, bin_dir = Path(root), Path(bin_dir)
    (root / "launcher").mkdir(parents=True)
    (root / "config/patcher").mkdir(parents=True)
    (root / "patcher/server").mkdir(parents=True)
    (root / "run").mkdir()
    if windows:
        shutil.copy2(bin_dir / "launcher.exe", root / "launcher/launcher.exe")
        shutil.copy2(bin_dir / "demo-patcher.exe", root / "patcher/patcher.exe")
    else:
        shutil.copy2(bin_dir / "launcher", root / "launcher/launcher")
        shutil.copy2(bin_dir / "demo-patcher", root / "patcher/patcher.exe")
    (root / "launcher/stringtab.txt").write_bytes(
        _utf16_file("".join(f"{n} E{n}\r\n" for n in range(47))))
    (root / "config/patcher/update.cfg").write_bytes(_utf16_file("UpdateServerSelect bench\r\n"))
    (root / "patcher/server/updateserver.txt").write_bytes(
        _utf16_file(f'"bench" "{server_url}"\r\n'))
    if tree is not None:
        subprocess.run(["cp", "-a", f"{tree}/.", str(root / "patcher")], check=True)
    if version is not None:
        (root / "config/patcher/version.sw").write_bytes(f"{version}\r\n".encode())


class LauncherRun:
    """One timed launcher run: seconds from its start to the patcher's start
    less `pauses` (None when the patcher was not started), the problems seen,
    the linklab.Timed of the launcher itself."""

    def __init__(self, seconds, problems, timed):
        self.seconds, self.problems, self.timed = seconds, problems, timed


def time_launcher(link, root, output, pauses, words=(), timeout=None, env=None,
                  side=linklab.CLIENT, windows=False):
    """Runs the installation's launcher with `words` in `link`'s client
    namespace (or `side`; see Link.time_client) with LAUNCHER_UI=plain, a
    private XDG_RUNTIME_DIR and the demo patcher stamping its start, and times
    it to the patcher's start. With `windows`, launcher.exe under Wine (`env`
    names the prefix, whose server runs where the launcher does), which names
    this machine's files on drive Z:."""
    root = Path(root)
    stamp, record = root / "patcher-started", root / "patcher-record"
    for leftover in (stamp, record):
        leftover.unlink(missing_ok=True)
    name = (lambda path: "Z:" + str(path)) if windows else str
    environment = {"LAUNCHER_UI": "plain", "XDG_RUNTIME_DIR": str(root / "run"),
                   "DEMO_PATCHER_STARTED_AT": name(stamp), "DEMO_PATCHER_RECORD": name(record)}
    environment.update(env or {})
    argv = ["wine", root / "launcher/launcher.exe"] if windows else [root / "launcher/launcher"]
    timed = link.time_client([*argv, *words], output=output, cwd=root,
                             env=environment, timeout=timeout, side=side)
    problems, seconds = [], None
    if timed.timed_out:
        problems.append(f"still running after {timeout:.0f} s (ended)")
    elif timed.returncode != 0:
        problems.append(f"the launcher ended with {timed.returncode}: {timed.tail(5)}")
    started = stamp.read_text().strip() if stamp.exists() else ""
    if started.isdigit():
        seconds = (int(started) - timed.wall_start_ns) / 1e9 - pauses
    else:
        problems.append("the patcher was not started")
    if record.exists() and not record.read_text().startswith("/update|"):
        problems.append(f"the patcher was started with {record.read_text().strip()!r}")
    return LauncherRun(seconds, problems, timed)


def check_installation(root, tree, version):
    """Problems unless the installation's patcher tree equals `tree` byte for
    byte (besides patcher.exe and server/) and version.sw holds `version`;
    with problems, the end of the update log."""
    root = Path(root)
    problems = []
    version_file = root / "config/patcher/version.sw"
    held = version_file.read_bytes() if version_file.exists() else None
    if held is None or held.strip() != str(version).encode():
        problems.append(f"version.sw does not hold {version}: " +
                        (repr(held) if held is not None else "no version.sw"))
    problems += compare_trees(tree, root / "patcher", extras=INSTALLATION_EXTRAS)
    if problems:
        problems.append("update.log ends: " + update_log_tail(root))
    return problems


def update_log_tail(root, lines=5):
    """The last lines of the installation's update log (UTF-16LE), joined."""
    try:
        text = (Path(root) / "config/patcher/update.log").read_bytes().decode(
            "utf-16-le", errors="replace").lstrip("\ufeff")
    except OSError:
        return "(no update.log)"
    return " | ".join(text.strip().splitlines()[-lines:])


def _files_under(root):
    return {p.relative_to(root).as_posix() for p in Path(root).rglob("*")
            if p.is_file() or p.is_symlink()}


def compare_trees(expected, actual, extras=()):
    """Problems (texts) unless `actual` holds exactly the files of `expected`,
    byte for byte, besides `extras`."""
    expected, actual = Path(expected), Path(actual)
    want, have = _files_under(expected), _files_under(actual)
    problems = []
    missing = sorted(want - have)
    extra = sorted(have - want - set(extras))
    if missing:
        problems.append(f"{len(missing)} files missing (first: {missing[0]})")
    if extra:
        problems.append(f"{len(extra)} unexpected files (first: {extra[0]})")
    differing = [p for p in sorted(want & have)
                 if (actual / p).is_symlink()
                 or not filecmp.cmp(expected / p, actual / p, shallow=False)]
    if differing:
        problems.append(f"{len(differing)} files differ from the release "
                        f"(first: {differing[0]})")
    filecmp.clear_cache()
    return problems
