"""Every translation unit built with the shared Boost.Asio precompiled header can load it.

GCC uses a precompiled header only where the compile flags and predefined macros match the ones
it was built with; otherwise it parses the headers again (about 15 s per unit), and under ccache
it does so without a word. For each distinct command line in compile_commands.json that includes
the shared header this compiles an empty unit with -H and checks that GCC loaded the .gch.

Usage: pch_check.py BUILD_DIR
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile

MARKER = "velto_asio_headers.dir/cmake_pch.hxx"


def main() -> int:
    build = sys.argv[1]
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    lines: dict[tuple[str, ...], tuple[list[str], str, str]] = {}
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty.cpp")
        open(empty, "w", encoding="utf-8").close()
        for entry in entries:
            if MARKER not in entry["command"]:
                continue
            args = shlex.split(entry["command"])
            args = args[: args.index("-o")] + ["-fsyntax-only", "-H", empty]
            # Definitions of our own (paths, names) cannot touch Boost's headers.
            key = tuple(a for a in args if not a.startswith("-DVELTO_"))
            lines.setdefault(key, (args, entry["file"], entry["directory"]))
        if not lines:
            print(f"no unit in {build} uses the shared header")
            return 1
        failed = 0
        for args, source, directory in lines.values():
            run = subprocess.run(args, cwd=directory, capture_output=True, text=True)
            loaded = any(
                line.startswith("! ") and line.endswith(".gch") for line in run.stderr.splitlines()
            )
            if run.returncode != 0 or not loaded:
                failed += 1
                first = "\n    ".join(run.stderr.splitlines()[:3])
                print(f"the shared header is not loaded for {source}:\n    {first}")
    print(f"{len(lines)} distinct command lines, {failed} without the shared header")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
