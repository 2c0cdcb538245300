#!/usr/bin/env python3
"""Fails when a header the engine includes uses a name that <windows.h> defines
as a macro standing for its A or W form (MoveFile -> MoveFileW, ...): where
that header is included after <windows.h>, such a name would silently become
another one.

  windows_macro_names.py COMPILER HEADER_ROOT [SKIPPED_FOLDER...]

COMPILER preprocesses <windows.h> (with UNICODE) to list the macros; every
*.h below HEADER_ROOT is read, except in the skipped folders (the Win32 layer's
own, which includes <windows.h> itself)."""
import re
import subprocess
import sys
from pathlib import Path


def windows_aliases(compiler):
    out = subprocess.run([compiler, "-x", "c++", "-E", "-dM", "-DUNICODE", "-D_UNICODE",
                          "-DNOMINMAX", "-"],
                         input="#include <windows.h>\n#include <winsock2.h>\n#include <shellapi.h>\n",
                         capture_output=True, text=True, check=True).stdout
    aliases = set()
    # "#define MoveFile MoveFileW", or mingw-w64's "__MINGW_NAME_AW(MoveFile)"
    for match in re.finditer(r"^#define (\w+) (\w+)$", out, re.M):
        name, value = match.groups()
        if value in (name + "W", name + "A"):
            aliases.add(name)
    for match in re.finditer(r"^#define (\w+) __MINGW_NAME_(?:AW|UAW)\((\w+)\)$", out, re.M):
        if match.group(1) == match.group(2):
            aliases.add(match.group(1))
    return aliases


def main():
    compiler, root, skipped = sys.argv[1], Path(sys.argv[2]), sys.argv[3:]
    aliases = windows_aliases(compiler)
    if len(aliases) < 100:
        sys.exit(f"only {len(aliases)} A/W aliases found in <windows.h>: the check cannot work")
    found = []
    headers = [h for h in sorted(root.rglob("*.h"))
               if not any(part in skipped for part in h.relative_to(root).parts)]
    for header in headers:
        text = header.read_text(encoding="utf-8")
        text = re.sub(r"//.*", "", text)                   # comments name Windows calls freely
        text = re.sub(r'"(?:\\.|[^"\\])*"', '""', text)     # and so do strings
        for name in sorted(set(re.findall(r"\b[A-Za-z_]\w*\b", text)) & aliases):
            found.append(f"{header.relative_to(root)}: {name}")
    if found:
        print("names that <windows.h> defines as macros:\n  " + "\n  ".join(found))
        return 1
    print(f"{len(headers)} headers clear of {len(aliases)} <windows.h> A/W macros")
    return 0


if __name__ == "__main__":
    sys.exit(main())
