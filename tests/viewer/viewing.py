"""What the viewer's tests share: recordings of distinct frames, some with
pixels that measured nothing, and a viewer serving one from a thread."""

from __future__ import annotations

import contextlib
import http.client
import pathlib
import socket
import urllib.parse

import frame_writer
from larkspur_frames.viewer import Viewer, open_view_source

FRAME_COUNT = 6
INTRINSICS = (525.0, 520.0, 159.5, 119.5)
DEPTH_SCALE = 1000.0


def frame_bytes(seed: int) -> bytes:
    """A sample frame of its own seed; odd seeds have a block of pixels
    without a measurement (depth 0), each in another place."""
    raw, grey = frame_writer.scene(seed)
    if seed % 2:
        raw[5 * seed : 5 * seed + 20, 10 * seed : 10 * seed + 60] = 0
    return frame_writer.frame_from_raw_depth(raw, frame_writer.set_info(grey, seed, 2 * seed, 1000 * seed))


def write_recording(folder: pathlib.Path, count: int = FRAME_COUNT) -> pathlib.Path:
    """folder/f01.raw ... of seeds 1 to `count`."""
    folder.mkdir(parents=True)
    for seed in range(1, count + 1):
        (folder / f"f{seed:02d}.raw").write_bytes(frame_bytes(seed))
    return folder


@contextlib.contextmanager
def serving(source, **options):
    """A viewer of `source` answering from a thread; closed afterwards."""
    with Viewer(open_view_source(source, **options)).start() as viewer:
        yield viewer


def get(url: str, path: str, headers: dict | None = None) -> tuple[int, dict, bytes]:
    """GET `path` exactly as written (its characters as single bytes), nothing
    quoted or resolved, from the server of `url`: (status, headers, body)."""
    address = urllib.parse.urlsplit(url)
    fields = {"Host": address.netloc, **(headers or {})}
    request = f"GET {path} HTTP/1.1\r\n" + "".join(f"{name}: {value}\r\n" for name, value in fields.items())
    with socket.create_connection((address.hostname, address.port), timeout=30) as connection:
        connection.sendall((request + "Connection: close\r\n\r\n").encode("latin-1"))
        response = http.client.HTTPResponse(connection)
        response.begin()
        return response.status, dict(response.getheaders()), response.read()


def token_of(url: str) -> str:
    return urllib.parse.urlsplit(url).path.strip("/")
