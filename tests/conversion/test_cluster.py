"""Conversion on a Dask cluster of two worker processes on loopback: the same
images and report as a local run, the command's --scheduler, and a worker
killed in the middle of a batch."""

import contextlib
import http.server
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import distributed
import numpy as np
import pytest

import frame_writer
import larkspur_frames as lf
from conftest import temporary_files
from larkspur_frames import cli, cluster

FRAME_SIZE = frame_writer.FRAME_SIZE


def start_cluster():
    return distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
    )


@pytest.fixture(scope="module")
def client():
    with start_cluster() as cluster, distributed.Client(cluster) as client:
        yield client


def hard_linked_recording(root: pathlib.Path, frames: list, count: int) -> pathlib.Path:
    """`count` frame files named f0.raw, f1.raw, ..., hard links to the distinct frames in turn."""
    root.mkdir(parents=True)
    originals = []
    for position, data in enumerate(frames):
        original = root.parent / f"{root.name}-original-{position}.raw"
        original.write_bytes(data)
        originals.append(original)
    for index in range(count):
        os.link(originals[index % len(originals)], root / f"f{index}.raw")
    return root


def files_below(root: pathlib.Path, images_only: bool = False) -> dict:
    return {
        str(path.relative_to(root)): path.read_bytes()
        for path in sorted(root.rglob("*"))
        if path.is_file() and (not images_only or path.suffix in (".tiff", ".png"))
    }


@pytest.fixture
def mixed_recording(tmp_path, distinct_frames) -> pathlib.Path:
    """Good frames, a frame of the wrong size and a link that no worker can open."""
    root = hard_linked_recording(tmp_path / "rec", distinct_frames, 40)
    (root / "short.raw").write_bytes(distinct_frames[0][:1000])
    (root / "gone.raw").symlink_to(tmp_path / "nowhere.raw")
    return root


@pytest.mark.parametrize("chunk_size", [None, 7])
def test_a_cluster_writes_what_a_local_run_writes(client, mixed_recording, tmp_path, chunk_size):
    local = lf.convert(mixed_recording, tmp_path / "local", alpha=1.5, beta=0.07)
    remote = lf.convert(
        mixed_recording,
        tmp_path / "remote",
        alpha=1.5,
        beta=0.07,
        executor=client.get_executor(),
        chunk_size=chunk_size,
    )
    assert (remote.converted, remote.skipped, remote.failed) == (local.converted, local.skipped, local.failed)
    assert (local.converted, [name for name, _ in local.failed]) == (40, ["gone", "short"])
    assert files_below(tmp_path / "remote") == files_below(tmp_path / "local")
    again = lf.convert(mixed_recording, tmp_path / "remote", alpha=1.5, beta=0.07, executor=client.get_executor())
    assert (again.converted, again.skipped, len(again.failed)) == (0, 40, 2)
    changed = lf.convert(mixed_recording, tmp_path / "remote", executor=client.get_executor())
    assert (changed.converted, changed.skipped, len(changed.failed)) == (40, 0, 2)


def test_the_command_runs_on_a_scheduler(client, mixed_recording, tmp_path):
    lf.convert(mixed_recording, tmp_path / "local")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "larkspur_frames",
            "convert",
            str(mixed_recording),
            "-o",
            str(tmp_path / "remote"),
            "--scheduler",
            client.scheduler.address,
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 1, result.stderr  # the two bad frames
    assert result.stdout.splitlines()[-1].startswith("converted 40, skipped 0, failed 2 in ")
    assert result.stdout.splitlines()[-1].endswith(f"; index {tmp_path / 'remote' / 'index.csv'}")
    assert sorted(line.split(":")[0] for line in result.stderr.splitlines()) == ["gone", "short"]
    assert files_below(tmp_path / "remote") == files_below(tmp_path / "local")


@contextlib.contextmanager
def tcp_service(greeting=None):
    """A TCP service on loopback that accepts connections and sends
    `greeting` to each at once, then nothing more."""
    listener = socket.create_server(("127.0.0.1", 0))
    accepted = []
    stop = threading.Event()

    def serve():
        listener.settimeout(0.05)
        while not stop.is_set():
            try:
                connection = listener.accept()[0]
            except socket.timeout:
                continue
            accepted.append(connection)
            if greeting is not None:
                connection.sendall(greeting)

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        stop.set()
        thread.join()
        for connection in accepted:
            connection.close()
        listener.close()


def silent_service():
    return tcp_service()


def banner_service():
    # What an SSH server sends before its client says anything; Dask once read
    # its first bytes as the length of a message and asked for exbibytes.
    return tcp_service(b"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n")


def refused_address():
    # A port that was just free: nothing listens there.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
    return contextlib.nullcontext(f"tcp://127.0.0.1:{port}")


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


@contextlib.contextmanager
def web_service():
    """An HTTP server on loopback: it answers, in a protocol of its own."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        thread.join()
        server.server_close()


# (address or service, what the message must say, or a tuple of texts one of
# which it must say). None: any one-line message.
NO_SCHEDULER = {
    "refused": (refused_address, "the connection was refused"),
    "unknown-host": ("no-such-host.invalid:8786", "no-such-host.invalid"),
    "not-a-url": ("not a url", None),
    "unknown-scheme": ("foo://bar", None),
    "no-port": ("localhost", None),
    "empty": ("", "empty"),
    "blank": ("  ", "empty"),
    "silent-service": (silent_service, "within 1 s"),
    # An HTTP server reads Dask's binary handshake as a request line. Where
    # the handshake holds no newline byte the server waits for one, and to
    # Dask it never answers; where it holds one (the minor version of Python
    # 3.10 is byte 10) the server answers 400 Bad Request, which Dask cannot
    # read. Either is a fair account of a web server.
    "web-service": (web_service, ("no Dask scheduler answered", "answers in a protocol of its own")),
    "banner-service": (
        banner_service,
        "is not a Dask scheduler: the service there greets with 'SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3'",
    ),
}


@pytest.mark.parametrize("scheduler, expected", NO_SCHEDULER.values(), ids=NO_SCHEDULER.keys())
def test_an_address_without_a_scheduler_is_a_usage_error(
    tmp_path, distinct_frames, scheduler, expected, monkeypatch, capsys
):
    # The command waits a while for a scheduler that is slow to answer; the
    # test need not wait as long to see it give up.
    monkeypatch.setattr(cluster, "CONNECT_TIMEOUT", 1.0)
    source = tmp_path / "frame.raw"
    source.write_bytes(distinct_frames[0])
    with scheduler() if callable(scheduler) else contextlib.nullcontext(scheduler) as address:
        assert cli.main(["convert", str(source), "--scheduler", address]) == 2
    captured = capsys.readouterr()
    assert captured.err.startswith("larkspur: error: ") and len(captured.err.splitlines()) == 1, captured.err
    if expected is not None:
        alternatives = (expected,) if isinstance(expected, str) else expected
        assert any(text in captured.err for text in alternatives), captured.err
    # Another library's internals stay out of the message.
    for internal in ("allocate", "EiB", "Traceback", "distributed."):
        assert internal not in captured.err, captured.err
    assert captured.out == ""
    assert not (tmp_path / "depth").exists()


def test_relative_paths_reach_the_workers(client, mixed_recording, tmp_path):
    lf.convert(mixed_recording, tmp_path / "local")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "larkspur_frames",
            "convert",
            "rec",
            "-o",
            "remote",
            "--scheduler",
            client.scheduler.address,
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 1, result.stderr  # the two bad frames
    assert result.stdout.splitlines()[-1].startswith("converted 40, skipped 0, failed 2 in ")
    assert str(tmp_path) not in client.run(os.getcwd).values()  # the workers work elsewhere
    assert files_below(tmp_path / "remote", images_only=True) == files_below(tmp_path / "local", images_only=True)


def test_a_dataset_converted_on_a_cluster_reads_back(client, distinct_frames, tmp_path):
    stream = tmp_path / "take.bin"
    stream.write_bytes(b"".join(distinct_frames * 3))
    folder = hard_linked_recording(tmp_path / "rec", distinct_frames, 7)
    out = tmp_path / "out"
    report = lf.convert([folder, stream], out, executor=client.get_executor(), chunk_size=4, alpha=2.0, beta=0.5)
    assert (report.converted, report.failed) == (16, [])
    dataset = lf.open_dataset(out)
    with lf.open_recording(stream) as recording:
        expected = {name: recording[index] for index, name in enumerate(recording.names)}
    expected.update({f"f{index}": lf.read_frame(folder / f"f{index}.raw") for index in range(7)})
    assert sorted(dataset.names) == sorted(expected)
    for item in dataset:
        frame = expected[item.name]
        assert np.array_equal(item.depth, np.rot90(frame.depth, k=-1)), item.name
        turned = np.rot90(frame.grey, k=-1).astype(np.float64)
        grey = np.clip(np.rint(np.abs(turned * 0.5 + 2.0)), 0, 255).astype(np.uint8)
        assert np.array_equal(item.grey, np.repeat(grey[:, :, None], 3, axis=2)), item.name
        assert (item.info_word, item.settings) == (frame.info_word, lf.ConversionSettings(2.0, 0.5))


WITHOUT_DASK = """
import sys
sys.modules["distributed"] = None  # as if Dask were not installed
from larkspur_frames import cli
sys.exit(cli.main(sys.argv[1:]))
"""


def test_without_dask_the_scheduler_option_says_what_to_install(tmp_path, distinct_frames):
    source = tmp_path / "frame.raw"
    source.write_bytes(distinct_frames[0])
    result = subprocess.run(
        [sys.executable, "-c", WITHOUT_DASK, "convert", str(source), "--scheduler", "x:1"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 2
    assert "pip install 'dask[distributed]'" in result.stderr
    assert not (tmp_path / "depth").exists()


def test_a_worker_killed_mid_batch_loses_nothing(tmp_path, distinct_frames):
    """One of the two workers is killed with SIGKILL once part of the batch is
    written. Dask runs its chunks again on the other worker or on the worker
    the nanny starts anew: every frame ends up converted, byte for byte, and no
    temporary file is left once convert returns."""
    count = 300
    recording = hard_linked_recording(tmp_path / "rec", distinct_frames, count)
    reference = tmp_path / "reference"
    lf.convert([recording.parent / f"rec-original-{i}.raw" for i in range(3)], reference)
    expected_depth = [(reference / "depth" / f"rec-original-{i}.tiff").read_bytes() for i in range(3)]
    expected_grey = [(reference / "grey" / f"rec-original-{i}.png").read_bytes() for i in range(3)]

    out = tmp_path / "out"
    with start_cluster() as cluster, distributed.Client(cluster) as client:
        worker_pids = client.run(os.getpid)
        outcome = {}

        def run():
            try:
                outcome["report"] = lf.convert(recording, out, executor=client.get_executor(), chunk_size=10)
            except BaseException as error:  # reported by the assertions below
                outcome["error"] = error

        batch = threading.Thread(target=run)
        batch.start()
        written_at_kill = 0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and batch.is_alive():
            written_at_kill = len(list((out / "grey").glob("*.png"))) if (out / "grey").exists() else 0
            if written_at_kill >= count // 5:
                break
            time.sleep(0.01)
        victim = sorted(worker_pids.values())[0]
        os.kill(victim, signal.SIGKILL)
        batch.join(timeout=180)
        assert not batch.is_alive(), "the batch did not finish after a worker was killed"

    assert 0 < written_at_kill < count, "the worker was not killed in the middle of the batch"
    assert "error" not in outcome, outcome.get("error")
    report = outcome["report"]
    assert (report.converted, report.skipped, report.failed) == (count, 0, [])
    for index in range(count):
        assert (out / "depth" / f"f{index}.tiff").read_bytes() == expected_depth[index % 3], index
        assert (out / "grey" / f"f{index}.png").read_bytes() == expected_grey[index % 3], index
    assert temporary_files(out) == []
