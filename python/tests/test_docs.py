# SPDX-License-Identifier: Apache-2.0
"""docs/python.md, done as a reader does it: its script, its service and its test are taken
from the page and run as they stand there, and each prints what the page shows."""

import os
import re
import subprocess
import sys

import pytest

from conftest import BIN, program

PAGE = os.path.join(os.environ.get("PLOVEX_SOURCE_DIR", ""), "docs", "python.md")


def blocks():
    """Every fenced block of the page: [(language, text)]."""
    with open(PAGE, encoding="utf-8") as page:
        return re.findall(r"^```(\w*)\n(.*?)^```$", page.read(), re.M | re.S)


def program_block(name):
    """The python block that opens with `# NAME: ...`, and the block that follows it."""
    found = blocks()
    for index, (language, text) in enumerate(found):
        if language == "python" and text.startswith(f"# {name}:"):
            return text, found[index + 1][1] if index + 1 < len(found) else ""
    pytest.fail(f"docs/python.md has no {name}")


def run_python(path, **kwargs):
    return subprocess.run([sys.executable, str(path)], capture_output=True, text=True,
                          timeout=60, **kwargs)


def test_the_script_prints_what_the_page_shows(plovex_manager, examples, tmp_path):
    script, shown = program_block("calc_script.py")
    (tmp_path / "calc_script.py").write_text(script)
    done = run_python(tmp_path / "calc_script.py")
    assert (done.stdout, done.stderr, done.returncode) == (shown, "", 0)


def test_the_async_program_prints_what_the_page_shows(plovex_manager, examples, tmp_path):
    program, shown = program_block("calc_async.py")
    (tmp_path / "calc_async.py").write_text(program)
    done = run_python(tmp_path / "calc_async.py")
    assert (done.stdout, done.stderr, done.returncode) == (shown, "", 0)


def typed_module(folder):
    """The page's plovex-idl --python command, run in `folder`."""
    command = next(text for language, text in blocks()
                   if language == "" and text.startswith("plovex-idl --python")).strip()
    words = command.split()
    words[-1] = os.path.join(os.environ.get("PLOVEX_SOURCE_DIR", ""), words[-1])
    subprocess.run([program("plovex-idl"), *words[1:]], cwd=folder, check=True, timeout=30)


def test_the_typed_program_prints_what_the_page_shows(plovex_manager, examples, tmp_path):
    program_text, shown = program_block("calc_typed.py")
    typed_module(tmp_path)
    (tmp_path / "calc_typed.py").write_text(program_text)
    done = run_python(tmp_path / "calc_typed.py", cwd=tmp_path)
    assert (done.stdout, done.stderr, done.returncode) == (shown, "", 0)


def test_mypy_passes_on_the_programs_of_the_page(tmp_path):
    typed_module(tmp_path)
    names = []
    for language, text in blocks():
        if language == "python":
            name = text.split(":", 1)[0][2:]
            (tmp_path / name).write_text(text)
            names.append(name)
    assert {"calc_script.py", "calculator_service.py", "calc_async.py", "calc_typed.py"} <= \
        set(names)
    # The programs, then the package's own hints and stub.
    for targets in (names, ["-p", "plovex"]):
        done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *targets],
                              capture_output=True, text=True, timeout=240, cwd=tmp_path)
        assert done.returncode == 0, done.stdout + done.stderr


def test_the_set_up_as_written_then_the_script(tmp_path):
    """The page's set-up, run in a shell as it stands, then its script in that shell at once:
    the set-up waits for the daemon and the services, so the script finds them every time
    (a few rounds, since a set-up that does not wait fails only now and then)."""
    setup = next(text for language, text in blocks()
                 if language == "" and "plovex-examples" in text and "plovexd --socket" in text)
    script, shown = program_block("calc_script.py")
    (tmp_path / "calc_script.py").write_text(script)
    # Whatever way the shell ends, it stops what the set-up started, by pid.
    shell = ("set -e\ntrap 'kill $(jobs -p) 2>/dev/null; wait; rm -rf \"$dir\"' EXIT\n" + setup +
             '\n"$PYTHON" calc_script.py\n')
    env = dict(os.environ, PATH=BIN + os.pathsep + os.environ["PATH"], PYTHON=sys.executable)
    env.pop("PLOVEX_SOCKET", None)
    for _ in range(5):
        done = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=30,
                              cwd=tmp_path, env=env)
        assert (done.stdout, done.returncode) == (shown, 0), done.stderr


def test_the_service_answers_plovex_call_as_the_page_shows(plovex_manager, tmp_path):
    service, session = program_block("calculator_service.py")
    (tmp_path / "calculator_service.py").write_text(service)
    plovex_manager.spawn([sys.executable, str(tmp_path / "calculator_service.py")],
                         ready="serving pycalc")
    command, *output = session.rstrip("\n").split("\n")
    assert command.startswith("$ plovex ")
    done = subprocess.run([program("plovex"), *command.split()[2:]], capture_output=True,
                          text=True, timeout=30)
    assert done.stdout == "\n".join(output) + "\n"


def test_the_test_passes_as_the_page_shows(tmp_path):
    test, session = program_block("test_calculator.py")
    (tmp_path / "test_calculator.py").write_text(test)
    command, *output = session.rstrip("\n").split("\n")
    assert command == "$ python3 -m pytest -q test_calculator.py"
    env = dict(os.environ, PATH=BIN + os.pathsep + os.environ["PATH"])
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "test_calculator.py"], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = re.sub(r" in [0-9.]+s", "", done.stdout.rstrip("\n").split("\n")[-1])
    assert summary == re.sub(r" in [0-9.]+s", "", output[-1])
