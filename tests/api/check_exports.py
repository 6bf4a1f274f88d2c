"""Checks that the export list, the library's symbols and the declarations of qavra.h name the same functions."""
import pathlib
import re
import subprocess
import sys

source, library = pathlib.Path(sys.argv[1]), sys.argv[2]


def output_of(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


listed = set((source / "cmake/exports.txt").read_text().split())
exported = {line.split()[-1] for line in output_of("nm", "-D", "--defined-only", library).splitlines()}
header = output_of("cc", "-E", "-I", source / "include", source / "include/qavra/qavra.h")
declared = set(re.findall(r'visibility\("default"\)\)\)[^;(]*\b(qavra_\w+)\s*\(', header))

faults = []
for what, names in (("exported", exported), ("declared", declared)):
    faults += [f"{name} is {what} but not listed" for name in sorted(names - listed)]
    faults += [f"{name} is listed but not {what}" for name in sorted(listed - names)]
sys.exit("\n".join(faults) or 0)
