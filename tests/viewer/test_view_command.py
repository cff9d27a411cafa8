"""`larkspur view` and larkspur_frames.view as a user runs them: the address
first, serving until Ctrl-C, and the usage errors."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import time
import types

import pytest
from viewing import get, token_of, write_recording

import larkspur_frames as lf
from conftest import TOOLS, larkspur_command


@pytest.fixture
def recording(tmp_path):
    return write_recording(tmp_path / "rec", 3)


def started(arguments: list, code: str | None = None, env: dict | None = None) -> tuple[subprocess.Popen, str]:
    """The command (or Python `code`) running with its output piped, and the first line it printed."""
    command = [sys.executable, "-c", code] if code else [sys.executable, "-m", "larkspur_frames", *arguments]
    environment = os.environ if env is None else env
    process = subprocess.Popen(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**environment, "PYTHONPATH": os.pathsep.join([TOOLS, environment.get("PYTHONPATH", "")])},
    )
    assert process.stdout is not None
    return process, process.stdout.readline().strip()


def interrupted(process: subprocess.Popen) -> tuple[int, str, str]:
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    return process.returncode, stdout, stderr


@pytest.mark.parametrize(
    "how",
    [
        ["view", "{source}", "--no-browser"],
        ["view", "{source}", "--no-browser", "--intrinsics", "525,520,159.5,119.5", "--depth-scale", "1000"],
        "import larkspur_frames as lf; lf.view({source!r}, open_browser=False)",
    ],
    ids=["command", "command-with-camera", "python"],
)
def test_it_prints_the_address_first_serves_and_ends_quietly_on_ctrl_c(recording, how):
    if isinstance(how, str):
        process, url = started([], how.format(source=str(recording)))
    else:
        process, url = started([part.format(source=recording) for part in how])
    try:
        assert url.startswith("http://127.0.0.1:") and url.endswith("/"), url
        status, _, body = get(url, f"/{token_of(url)}/recording")
        assert status == 200 and json.loads(body)["frames"] == 3
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", int(url.split(":")[2].split("/")[0])), timeout=5).close()
    finally:
        status, stdout, stderr = interrupted(process)
    # Ctrl-C is how a viewer ends: status 0, and nothing more said.
    assert (status, stdout, stderr) == (0, "", "")


@pytest.mark.parametrize(("options", "opened"), [([], True), (["--no-browser"], False)])
def test_it_opens_the_address_in_the_browser_and_serves_while_that_runs(tmp_path, recording, options, opened):
    # A browser command that, like many, returns only when its window closes.
    asked = tmp_path / "asked"
    browser = tmp_path / "browser"
    browser.write_text(
        f'#!/bin/sh\necho $$ > {tmp_path}/pid\necho "$1" > {asked}.part && mv {asked}.part {asked}\n'
        "exec sleep 60 < /dev/null > /dev/null 2>&1\n"
    )
    browser.chmod(0o755)
    environment = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    process, url = started(["view", str(recording), *options], env={**environment, "BROWSER": str(browser)})
    try:
        assert get(url, f"/{token_of(url)}/recording")[0] == 200
        if opened:
            for _ in range(100):
                if asked.exists():
                    break
                time.sleep(0.1)
            assert asked.read_text() == url + "\n"
            # Still answering while the browser command runs.
            assert get(url, f"/{token_of(url)}/frame/1")[0] == 200
        else:
            time.sleep(1)
            assert not asked.exists()
    finally:
        if (tmp_path / "pid").exists():
            os.kill(int((tmp_path / "pid").read_text()), signal.SIGTERM)
        assert interrupted(process) == (0, "", "")


def test_a_port_already_taken_is_a_usage_error(recording):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = larkspur_command("view", recording, "--no-browser", "--port", port, timeout=60)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"larkspur view: error: cannot listen on port {port}: Address already in use\n"


@pytest.mark.parametrize(
    ("make", "arguments", "message"),
    [
        (lambda path: None, [], "{path}: No such file or directory"),
        (lambda path: path.mkdir(), [], "{path} holds no frames"),
        (lambda path: path.write_bytes(b""), [], "holds 0 bytes"),
        (lambda path: (path.mkdir(), (path / "notes.txt").write_text("no frames")), [], "{path} holds no frames"),
        (lambda path: write_recording(path, 1), ["--depth-scale", "1000"], "so it needs intrinsics"),
        (lambda path: write_recording(path, 1), ["--port", "70000"], "expected a port from 0 to 65535"),
        (lambda path: write_recording(path, 1), ["--intrinsics", "1,2,3"], "expected FX,FY,CX,CY"),
    ],
)
def test_a_source_or_option_it_cannot_use_is_a_usage_error(tmp_path, make, arguments, message):
    path = tmp_path / "source"
    make(path)
    result = larkspur_command("view", path, "--no-browser", *arguments, timeout=60)
    assert (result.returncode, result.stdout) == (2, "")
    last = result.stderr.splitlines()[-1]
    assert last.startswith("larkspur view: error: ") and message.format(path=path) in last
    assert "Traceback" not in result.stderr


def test_in_jupyter_view_serves_from_a_thread_and_shows_itself_inline(recording, monkeypatch):
    # What IPython shows of a Jupyter kernel: a shell with a kernel.
    shell = types.SimpleNamespace(kernel=object())
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: shell))
    with lf.view(recording, announce=pytest.fail) as viewer:
        assert f'src="{viewer.url}"' in viewer._repr_html_()
        assert get(viewer.url, f"/{token_of(viewer.url)}/frame/2")[0] == 200
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", viewer.server.server_port), timeout=5).close()
