"""Unpacks an export bundle and the archives inside it into a directory, and prints the names of the files."""
import io
import pathlib
import sys
import zipfile

bundle, directory = zipfile.ZipFile(sys.argv[1]), pathlib.Path(sys.argv[2])
for name in sorted(bundle.namelist()):
    inner = zipfile.ZipFile(io.BytesIO(bundle.read(name)))
    inner.extractall(directory / name)
    for entry in sorted(inner.namelist()):
        print(f"{name}/{entry}")
