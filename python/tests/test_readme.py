"""Runs the README's examples in order, as a newcomer does on a fresh clone:
every shell block in one session (exports and `cd` carry over), every
Python block saved as a script file and run on its own, and every
transcript (a plain block of `$ command` lines, each followed by its
output) checked against what the command prints now. Each block may use
only the files the repository ships and those the blocks before it made.

The session runs in a copy of the repository whose `build` is this build
tree, with HOME pointing into the scratch directory. The few commands
that build, test or install from scratch have a stand-in, listed in
STAND_INS with the reason; every other line runs as written."""
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ["LINEREPAIR_SOURCE_DIR"])
BUILD = Path(os.environ["LINEREPAIR_BUILD_DIR"])
README = SOURCE / "README.md"
SHELLS = {"sh", "bash", "shell"}
# A block that takes longer than this hangs: the longest, the Dask one,
# starts a local cluster in a few seconds.
TIMEOUT = 240


def run_example_tail():
    """What scripts/run-example.sh runs once the tool is built."""
    lines = (SOURCE / "scripts/run-example.sh").read_text().splitlines()
    last_cmake = max(i for i, line in enumerate(lines) if line.startswith("cmake "))
    return "\n".join(lines[last_cmake + 1:])


# The start of a command line, what runs in its place, and why.
STAND_INS = [
    ("scripts/run-example.sh", run_example_tail(), "the tool is built already"),
    ("scripts/test.sh", ":", "this test is one of its tests"),
    ("scripts/ci-", ":", "CI runs these scripts"),
    ("cmake -S . -B build", ":", "the build tree exists"),
    ("/usr/bin/python3 -m venv", ":", "PythonPackageInstall builds the package into a venv"),
    (".venv/bin/", ":", "PythonPackageInstall builds the package into a venv"),
    ("/usr/bin/python3 -m build", ":", "PythonPackageInstall builds the sdist and the wheel"),
]


class Block:
    def __init__(self, language, line, text):
        self.language, self.line, self.text = language, line, text

    def __repr__(self):
        return f"README.md:{self.line} ({self.language or 'plain'})"


def readme_blocks():
    blocks, language, start, body = [], None, 0, []
    for number, line in enumerate(README.read_text().splitlines(), 1):
        if language is None:
            fence = re.match(r"^```(\w*)\s*$", line)
            if fence:
                language, start, body = fence.group(1), number + 1, []
        elif line.rstrip() == "```":
            blocks.append(Block(language, start, "\n".join(body) + "\n"))
            language = None
        else:
            body.append(line)
    assert language is None, f"README.md:{start}: a code block is never closed"
    return blocks


def logical_lines(text):
    """Joins backslash continuations, so that a stand-in replaces a whole command."""
    joined, pending = [], ""
    for line in text.splitlines():
        if line.endswith("\\"):
            pending += line + "\n"
        else:
            joined.append(pending + line)
            pending = ""
    return joined + ([pending] if pending else [])


def with_stand_ins(text):
    out = []
    for line in logical_lines(text):
        command = line.lstrip()
        command = command[2:] if command.startswith("./") else command
        for start, stand_in, why in STAND_INS:
            if command.startswith(start):
                out.append(f"# not run here ({why}): {line.strip()}\n{stand_in}")
                break
        else:
            out.append(line)
    return "\n".join(out) + "\n"


def is_transcript(block):
    return block.language == "" and block.text.startswith("$ ")


def transcript(block):
    """The (command, expected output lines) pairs of a `$ ` block."""
    pairs = []
    for line in block.text.splitlines():
        if line.startswith("$ "):
            pairs.append((line[2:], []))
        else:
            pairs[-1][1].append(line)
    return pairs


def without_times(lines):
    return [re.sub(r"\b\d+(\.\d+)? ms\b", "<time> ms", line) for line in lines]


def run(command, env, cwd):
    """Runs command with stdout and stderr merged; on a timeout ends its whole
    process group, so that a hung example leaves no workers behind."""
    with subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, start_new_session=True) as process:
        try:
            output, _ = process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
    return subprocess.CompletedProcess(command, process.returncode, output)


def numbered(args):
    """The script a failed shell block ran, numbered as bash reports its lines."""
    text = Path(args[-1]).read_text()
    return "".join(f"{n:4} {line}" for n, line in enumerate(text.splitlines(True), 1))


def in_git_work_tree():
    return shutil.which("git") is not None and subprocess.run(
        ["git", "-C", str(SOURCE), "rev-parse", "--is-inside-work-tree"],
        capture_output=True, text=True).stdout.strip() == "true"


def shipped_files():
    """The files a clone has: tracked ones and new ones not ignored, so that
    outputs of an earlier run of the examples in the source tree cannot stand
    in for the files the examples should make. None outside a git work tree."""
    if not in_git_work_tree():
        return None
    listed = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    names = sorted({name for name in listed.decode().split("\0") if name})
    return [name for name in names if (SOURCE / name).is_file() or (SOURCE / name).is_symlink()]


class Session:
    """A shell session in a fresh copy of the repository."""

    def __init__(self, scratch):
        self.clone = scratch / "clone"
        files = shipped_files()
        if files is None:
            shutil.copytree(SOURCE, self.clone, symlinks=True, ignore=shutil.ignore_patterns(
                ".git", "build*", "out", ".venv", "dist", "*.egg-info", "__pycache__"))
        else:
            for name in files:
                (self.clone / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(SOURCE / name, self.clone / name, follow_symlinks=False)
        self.shipped = set(self.clone.rglob("*"))
        (self.clone / "build").symlink_to(BUILD, target_is_directory=True)
        self.state = scratch / "state"
        self.state.mkdir()
        home = scratch / "home"
        home.mkdir()
        env = {key: value for key, value in os.environ.items() if not key.startswith("LINEREPAIR_")}
        env.update(HOME=str(home), PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONPATH", None)
        self.env = env
        (self.state / "env").write_text("")
        (self.state / "cwd").write_text(str(self.clone) + "\n")

    def shell(self, text):
        script = self.state / "block.sh"
        script.write_text(
            f'set -euo pipefail\nsource "{self.state}/env"\ncd "$(cat "{self.state}/cwd")"\n'
            f'{text}\nexport -p > "{self.state}/env"\npwd > "{self.state}/cwd"\n')
        return run(["bash", str(script)], self.env, self.clone)

    def python(self, block):
        script = self.state / f"readme_{block.line}.py"
        script.write_text(block.text)
        env = dict(self.env, PYTHONPATH=str(self.clone / "build/python"))
        return run([sys.executable, str(script)], env, self.clone)

    def leftovers(self):
        """What the examples wrote into the clone, as top-most new paths."""
        parents = self.shipped | {self.clone}
        new = [path for path in self.clone.rglob("*")
               if path not in self.shipped and path.parent in parents
               and path != self.clone / "build"]
        # A trailing slash, so that a pattern for directories only matches.
        return sorted(str(path.relative_to(self.clone)) + ("/" if path.is_dir() else "")
                      for path in new)


def test_readme_has_examples_of_every_kind():
    # Guards the test below against passing because the blocks went unrecognised.
    blocks = readme_blocks()
    assert sum(b.language == "python" for b in blocks) >= 3
    assert sum(b.language in SHELLS for b in blocks) >= 5
    assert sum(is_transcript(b) for b in blocks) >= 1


def test_readme_examples_run_in_order_on_a_fresh_clone_and_leave_only_ignored_files(tmp_path):
    session = Session(tmp_path)
    for block in readme_blocks():
        if block.language in SHELLS:
            try:
                done = session.shell(with_stand_ins(block.text))
            except subprocess.TimeoutExpired:
                pytest.fail(f"{block} did not finish in {TIMEOUT} s")
            assert done.returncode == 0, \
                f"{block} failed:\n{done.stdout}\nas run (block.sh):\n{numbered(done.args)}"
        elif block.language == "python":
            try:
                done = session.python(block)
            except subprocess.TimeoutExpired:
                pytest.fail(f"{block}, saved as a script, did not finish in {TIMEOUT} s")
            assert done.returncode == 0, f"{block}, saved as a script, failed:\n{done.stdout}"
        elif is_transcript(block):
            for command, expected in transcript(block):
                shown = session.shell(with_stand_ins(command)).stdout.splitlines()
                assert without_times(shown) == without_times(expected), \
                    f"{block}: `{command}` prints something else now"
    leftovers = session.leftovers()
    assert leftovers, "the examples wrote nothing: were they run?"
    if in_git_work_tree():
        ignored = subprocess.run(["git", "-C", str(SOURCE), "check-ignore", "--no-index", *leftovers],
                                 capture_output=True, text=True).stdout.split()
        unignored = sorted(set(leftovers) - set(ignored))
        assert unignored == [], \
            f"the README's examples leave {unignored} in a clone; add them to .gitignore"


def test_threshold_table_is_what_its_script_prints_now():
    done = subprocess.run(
        [sys.executable, str(SOURCE / "scripts/threshold-table.py")], cwd=SOURCE,
        env=dict(os.environ, PYTHONPATH=str(BUILD / "python")), capture_output=True, text=True,
        timeout=TIMEOUT, check=True)
    table = "\n".join(line for line in done.stdout.splitlines() if line.startswith("|")) + "\n"
    assert table.count("\n") == 2 + 7
    assert table in README.read_text(), f"the README's threshold table is stale; now:\n{table}"
