"""A game-like patch for the delta benchmark: two releases of a client tree
whose large data files change in a few hundred records.

Release 1 holds five record files of 20 to 60 MB under data/ (typed records
of a few dozen to a few hundred bytes: an id, a kind, a name from a word
list, small integer stats, floats, an opaque key blob) and 42 small script
and text files. Release 2 changes, inserts and deletes records at scattered
places of every record file (not appended, not random bytes), edits a few
lines in a dozen of the small files and adds one file. Everything comes from
a fixed seed, so two runs write the same bytes.

Every file of release 1 gets the same modification time, the files release 2
changes or adds a later one: a `cp -a` copy of release 1 and an rsync of
release 2 see exactly the changed files as changed.

    import game_patch
    summary = game_patch.write_releases(release1_dir, release2_dir)
"""

import os
import random
import struct
from pathlib import Path

RELEASE1_TIME = 1767225600  # 2026-01-01 00:00:00 UTC
RELEASE2_TIME = 1769904000  # 2026-02-01 00:00:00 UTC

DATA_FILES = (("data/items.dat", 20), ("data/monsters.dat", 30), ("data/skills.dat", 40),
              ("data/maps.dat", 50), ("data/dialogue.dat", 60))
SMALL_FILES = 42
CHANGED_SMALL_FILES = 12
# Per record file: records changed in place, inserted, deleted.
CHANGED, INSERTED, DELETED = 40, 18, 6

WORDS = ("iron sword shield ember frost storm wolf raven oak stone river crown blade "
         "shadow light dark ancient cursed blessed minor greater elder young silver "
         "golden crystal bone leather cloth chain plate staff bow arrow potion scroll "
         "ring amulet helm boots gloves cloak fang claw scale feather heart soul eye "
         "north south east west keep tower cave forest marsh dune peak vale harbor "
         "merchant guard priest hunter smith mage knight thief bard healer ranger").split()


def _record(rng, record_id, kind):
    name = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4))).encode()
    stats = struct.pack("<8h", *(rng.randint(0, 300) for _ in range(8)))
    weights = struct.pack("<4f", *(rng.randint(0, 4000) / 40 for _ in range(4)))
    key = rng.randbytes(rng.choice((8, 16, 16, 32)))
    text = b""
    if kind % 4 == 0:  # some records carry a line of flavour text
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 30))).encode()
    body = (struct.pack("<IBBH", record_id, kind, len(name), len(text)) + name + stats
            + weights + key + text)
    return struct.pack("<H", len(body)) + body


def _edit_record(rng, record):
    """The same record with a few stats and one weight changed, as a balance
    patch would; now and then a renamed one."""
    (length,) = struct.unpack_from("<H", record)
    record_id, kind, name_length, text_length = struct.unpack_from("<IBBH", record, 2)
    if rng.random() < 0.2:
        return _record(rng, record_id, kind)
    body = bytearray(record[2:])
    stats_at = 8 + name_length
    for _ in range(rng.randint(1, 3)):
        slot = rng.randrange(8)
        struct.pack_into("<h", body, stats_at + 2 * slot, rng.randint(0, 300))
    struct.pack_into("<f", body, stats_at + 16 + 4 * rng.randrange(4), rng.randint(0, 4000) / 40)
    return struct.pack("<H", length) + bytes(body)


def _records(rng, megabytes, first_id):
    records, size, record_id = [], 0, first_id
    limit = megabytes * 1_000_000
    while size < limit:
        record = _record(rng, record_id, rng.randrange(16))
        records.append(record)
        size += len(record)
        record_id += 1
    return records


def _header(name, count):
    return struct.pack("<4sHI", b"GDAT", 3, count) + name.encode().ljust(28, b"\0")


def _script(rng, number, lines):
    out = [f"-- quest {number}: generated script", f"local quest = Quest.new({number})"]
    for line in range(lines):
        out.append(f"quest:step({line}, \"{rng.choice(WORDS)}_{rng.randint(1, 99)}\", "
                   f"{{ reward = {rng.randint(10, 5000)}, item = \"{rng.choice(WORDS)}\" }})")
    out.append("return quest")
    return "\n".join(out) + "\n"


def _write(path, data, when):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (when, when))


def write_releases(release1, release2, seed=20261210):
    """Writes both releases (directories that must not exist yet); returns a
    dict: files, bytes (release 1), changed_files, changed_bytes (release 2's
    changed and added files), records_touched."""
    release1, release2 = Path(release1), Path(release2)
    rng = random.Random(seed)
    summary = {"files": 0, "bytes": 0, "changed_files": 0, "changed_bytes": 0,
               "records_touched": 0}
    next_id = 1
    for name, megabytes in DATA_FILES:
        records = _records(rng, megabytes, next_id)
        next_id += len(records) + 1000
        old = _header(name, len(records)) + b"".join(records)
        # Scattered places across the whole file, each touched once.
        places = sorted(rng.sample(range(len(records)), CHANGED + INSERTED + DELETED))
        kinds = ["c"] * CHANGED + ["i"] * INSERTED + ["d"] * DELETED
        rng.shuffle(kinds)
        action = dict(zip(places, kinds))
        new_records = []
        for position, record in enumerate(records):
            what = action.get(position)
            if what == "c":
                new_records.append(_edit_record(rng, record))
            elif what == "i":
                new_records.append(_record(rng, next_id, rng.randrange(16)))
                next_id += 1
                new_records.append(record)
            elif what != "d":
                new_records.append(record)
        new = _header(name, len(new_records)) + b"".join(new_records)
        _write(release1 / name, old, RELEASE1_TIME)
        _write(release2 / name, new, RELEASE2_TIME)
        summary["files"] += 1
        summary["bytes"] += len(old)
        summary["changed_files"] += 1
        summary["changed_bytes"] += len(new)
        summary["records_touched"] += len(action)
    changed_scripts = set(rng.sample(range(SMALL_FILES), CHANGED_SMALL_FILES))
    for number in range(SMALL_FILES):
        name = f"scripts/quest_{number:03d}.lua"
        text = _script(rng, number, rng.randint(20, 400))
        _write(release1 / name, text.encode(), RELEASE1_TIME)
        summary["files"] += 1
        summary["bytes"] += len(text)
        if number in changed_scripts:
            lines = text.splitlines()
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(2, len(lines) - 1)
                lines[at] = lines[at].replace("reward = ", f"reward = {rng.randint(1, 9)}")
            lines.insert(len(lines) - 1, f"quest:hotfix({rng.randint(1, 999)})")
            changed = ("\n".join(lines) + "\n").encode()
            _write(release2 / name, changed, RELEASE2_TIME)
            summary["changed_files"] += 1
            summary["changed_bytes"] += len(changed)
        else:
            _write(release2 / name, text.encode(), RELEASE1_TIME)
    notes = "Hotfix: balance changes, quest fixes.\n".encode()
    _write(release2 / "docs/patch-notes.txt", notes, RELEASE2_TIME)
    summary["changed_files"] += 1
    summary["changed_bytes"] += len(notes)
    return summary
