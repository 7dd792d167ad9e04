"""Command-line flag handling of the zavro executable."""
import os
import subprocess

import pytest

BUILD_DIR = os.environ.get("ZAVRO_BUILD_DIR", "/work/main/build/test")
ZAVRO = os.path.join(BUILD_DIR, "cmd", "zavro", "zavro")

HELP_LINES = [
    "bootstrap config path (written by the setup wizard) (default \"zavro.json\")",
    "ingest listen (before setup) (default \"127.0.0.1:9070\")",
    "console listen (before setup) (default \"127.0.0.1:9071\")",
]


def run(*args, cwd):
    return subprocess.run([ZAVRO, *args], cwd=cwd, capture_output=True, text=True, timeout=20)


@pytest.mark.parametrize("args, status, message", [
    (["-h"], 0, None),
    (["--help"], 0, None),
    (["-config", "x.json", "-help"], 0, None),
    (["-x"], 2, "flag provided but not defined: -x"),
    (["--ingest=:1", "-nope", "reset-password"], 2, "flag provided but not defined: -nope"),
    (["-panel"], 2, "flag needs an argument: -panel"),
])
def test_help_and_flag_errors(tmp_path, args, status, message):
    p = run(*args, cwd=tmp_path)
    assert p.returncode == status
    assert p.stdout == ""
    for line in HELP_LINES:
        assert line in p.stderr
    for flag in ("-config string", "-ingest string", "-panel string"):
        assert flag in p.stderr
    if message is not None:
        assert p.stderr.startswith(message + "\n")
    # Asking for help or failing on a flag never touches the config or setup files.
    assert list(tmp_path.iterdir()) == []
