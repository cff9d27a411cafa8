"""A local web page to look through a recording: `larkspur view` and
larkspur_frames.view.

The server is the standard library's, bound to 127.0.0.1 only. Every address
starts with a random token, /TOKEN/, which the printed address carries; a
request without it gets 403, and within it only the fixed routes below are
answered, so no path, however spelled, reaches a file:

    /TOKEN/             the page (viewer_page/index.html)
    /TOKEN/viewer.js    its script, and viewer.css its style
    /TOKEN/recording    JSON: frame count, camera, depth and grey ranges, colour map
    /TOKEN/frame/I      frame I: depth then grey, 240 x 320 little-endian
                        uint16 each, in the sensor's orientation; its name and
                        information values in the X-Frame header (JSON)

Each frame is decoded once and kept (up to a number of frames that fits in
memory), so scrubbing back and forth reads nothing again.
"""

from __future__ import annotations

import collections
import http.server
import json
import os
import re
import secrets
import sys
import threading
import webbrowser
from importlib import resources
from typing import TYPE_CHECKING, Any, Callable, NamedTuple, Optional, Union

from ._native import Frame
from .camera import Camera, check_camera
from .index import index_path
from .names import PathArgument, as_path, display_name, error_message
from .recordings import FRAME_COLUMNS, FRAME_ROWS, no_frames_error

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from .dataset import Dataset
    from .recordings import Recording

HOST = "127.0.0.1"
# 2 x 150 KiB a frame: 2,000 frames, 600 MiB, more than a minute at 30 frames a second.
CACHED_FRAMES = 2000
# The frames the fixed depth and grey ranges are taken from, evenly spaced.
RANGE_SAMPLE_FRAMES = 16
# Each route of the page's own files: the file in viewer_page/ and its type.
PAGE_FILES = {
    "": ("index.html", "text/html"),
    "viewer.js": ("viewer.js", "text/javascript"),
    "viewer.css": ("viewer.css", "text/css"),
}
FRAME_ROUTE = re.compile(r"frame/(0|[1-9][0-9]{0,9})")


# --- what is shown ---------------------------------------------------------------------------------------------


class FramePlanes(NamedTuple):
    """One frame as the page gets it: depth and grey as (240, 320) uint16 in
    the sensor's orientation, and what the page writes beside them."""

    depth: npt.NDArray[np.uint16]
    grey: npt.NDArray[np.uint16]
    info: dict[str, Any]


class ViewSource:
    """The frames of a recording or of a converted OUT, by position, and the
    camera (in the sensor's orientation) their points are seen through."""

    def __init__(self, frames: Union[Recording, Dataset], camera: Optional[Camera], kind: str) -> None:
        self.frames = frames
        self.camera = camera
        self.kind = kind
        self.names: list[str] = list(frames.names)

    def __len__(self) -> int:
        return len(self.names)

    def planes(self, position: int) -> FramePlanes:
        """Frame `position`, read and decoded (or its stored images read)."""
        import numpy as np

        frame = self.frames[position]
        if isinstance(frame, Frame):
            depth, grey = frame.depth, frame.grey
        else:
            depth = sensor_plane(frame.depth, frame.settings.orientation)
            # Three-channel grey holds one level three times.
            grey = sensor_plane(frame.grey if frame.grey.ndim == 2 else frame.grey[..., 0], frame.settings.orientation)
        info = {
            "name": display_name(self.names[position]),
            "info_byte_1": frame.info_byte_1,
            "info_byte_0": frame.info_byte_0,
            "info_word": frame.info_word,
        }
        return FramePlanes(np.ascontiguousarray(depth, dtype="<u2"), np.ascontiguousarray(grey, dtype="<u2"), info)


def sensor_plane(image: npt.NDArray[Any], orientation: str) -> npt.NDArray[Any]:
    """A stored image in the sensor's orientation: a turned one is turned back."""
    import numpy as np

    return np.rot90(image) if orientation == "turned" else image


def open_view_source(
    source: PathArgument,
    intrinsics: Optional[tuple[float, float, float, float]] = None,
    depth_scale: Optional[float] = None,
) -> ViewSource:
    """What `source` shows: a converted OUT (a directory with an index.csv)
    as its stored images, with its camera and scale unless `intrinsics` or
    `depth_scale` are given; anything else as a recording read from its
    frame files. Raises OSError or ValueError for a source that cannot be
    read or holds no frames, ValueError for a camera no frame could use."""
    path = as_path(source)
    frames: Union[Recording, Dataset]
    stored = None
    if os.path.isdir(path) and os.path.isfile(index_path(path)):
        from .dataset import open_dataset

        frames, kind = open_dataset(path), "dataset"
        stored = frames.camera.sensor() if frames.camera is not None else None
    else:
        from .recordings import open_recording

        frames, kind = open_recording(path), "recording"
    if not len(frames):
        raise no_frames_error(path, 0)
    return ViewSource(frames, view_camera(stored, intrinsics, depth_scale), kind)


def view_camera(
    stored: Optional[Camera], intrinsics: Optional[tuple[float, float, float, float]], depth_scale: Optional[float]
) -> Optional[Camera]:
    """The camera a view uses: what was given, else what OUT stored."""
    if intrinsics is None:
        if stored is None:
            if depth_scale is not None:
                raise ValueError("depth_scale describes the camera, so it needs intrinsics")
            return None
        intrinsics = (stored.fx, stored.fy, stored.cx, stored.cy)
    if depth_scale is None and stored is not None:
        depth_scale = stored.depth_scale
    check_camera(*intrinsics, depth_scale)
    return Camera(*intrinsics, depth_scale)


# --- decoded frames, kept -----------------------------------------------------------------------------------------


class FrameCache:
    """Each frame's planes as the bytes the page gets, decoded once and kept,
    the least recently shown given up beyond `capacity`. One lock covers
    reading too, so two requests for one frame decode it once."""

    def __init__(self, view: ViewSource, capacity: int = CACHED_FRAMES) -> None:
        self.view = view
        self.capacity = capacity
        self.kept: collections.OrderedDict[int, tuple[bytes, str]] = collections.OrderedDict()
        self.lock = threading.Lock()
        self.decoded = 0

    def get(self, position: int) -> tuple[bytes, str]:
        """Frame `position` as (depth and grey bytes, its information as JSON)."""
        with self.lock:
            if position in self.kept:
                self.kept.move_to_end(position)
                return self.kept[position]
            planes = self.view.planes(position)
            self.decoded += 1
            entry = (planes.depth.tobytes() + planes.grey.tobytes(), json.dumps(planes.info))
            self.kept[position] = entry
            if len(self.kept) > self.capacity:
                self.kept.popitem(last=False)
            return entry


def recording_summary(view: ViewSource, cache: FrameCache) -> dict[str, Any]:
    """What the page needs before any frame: the count, the camera, the
    colour map and depth and grey ranges fixed for the whole recording (the
    1st to 99th percentile, over up to 16 evenly spaced frames, of the
    non-zero depths and of the grey values, as previews choose theirs).
    Raises the first frame's error when none of those frames can be read."""
    import numpy as np

    from . import _native
    from .pictures import sheet_indices

    depths, greys = [], []
    failures: list[Exception] = []
    for position in sheet_indices(len(view), RANGE_SAMPLE_FRAMES):
        try:
            data, _ = cache.get(position)
        except (OSError, ValueError) as error:
            # A frame that cannot be read shows its error when asked for; the others still count.
            failures.append(error)
            continue
        planes = np.frombuffer(data, dtype="<u2").reshape(2, FRAME_ROWS, FRAME_COLUMNS)
        depths.append(planes[0][planes[0] != 0])
        greys.append(planes[1].reshape(-1))
    if not depths:
        raise failures[0]
    depth_range = value_range(np.concatenate(depths))
    grey_range = value_range(np.concatenate(greys))
    camera = view.camera
    return {
        "frames": len(view),
        "kind": view.kind,
        "rows": FRAME_ROWS,
        "columns": FRAME_COLUMNS,
        "camera": None if camera is None else {"fx": camera.fx, "fy": camera.fy, "cx": camera.cx, "cy": camera.cy},
        "depth_scale": None if camera is None else camera.depth_scale,
        "depth_range": depth_range,
        "grey_range": grey_range,
        "colormap": _native.turbo_colormap().tolist(),
    }


def value_range(values: npt.NDArray[Any]) -> list[float]:
    """The 1st and 99th percentile of `values`, at least one apart; 0 to 1 for none."""
    import numpy as np

    if not values.size:
        return [0.0, 1.0]
    low, high = (float(value) for value in np.percentile(values, [1, 99]))
    return [low, max(high, low + 1)]


# --- the server -------------------------------------------------------------------------------------------------


def page_file(name: str) -> bytes:
    return resources.files(__package__).joinpath("viewer_page", name).read_bytes()


class ViewerServer(http.server.ThreadingHTTPServer):
    """The server of one viewer, on 127.0.0.1: a thread for each connection,
    none of which holds the process open once it is told to end."""

    daemon_threads = True
    # As HTTPServer does: a port whose last viewer just ended can be taken
    # again at once, while one that another socket listens on stays taken.
    allow_reuse_address = True

    def __init__(self, port: int, token: str, cache: FrameCache, summary: bytes) -> None:
        self.token = token
        self.cache = cache
        self.summary = summary
        self.pages = {route: (page_file(name), kind) for route, (name, kind) in PAGE_FILES.items()}
        super().__init__((HOST, port), ViewerRequest)


class ViewerRequest(http.server.BaseHTTPRequestHandler):
    server: ViewerServer
    protocol_version = "HTTP/1.1"

    def do_GET(self) -> None:
        route = self.route()
        if route is None:
            self.answer(403, b"403: this address needs the token that `larkspur view` printed\n", "text/plain")
            return
        if route == "":
            # The page's own addresses are relative to /TOKEN/.
            self.answer(301, b"", "text/plain", {"Location": f"/{self.server.token}/"})
            return
        route = route[1:]
        page = self.server.pages.get(route)
        if page is not None:
            self.answer(200, *page)
        elif route == "recording":
            self.answer(200, self.server.summary, "application/json")
        elif (match := FRAME_ROUTE.fullmatch(route)) and int(match[1]) < len(self.server.cache.view):
            try:
                data, info = self.server.cache.get(int(match[1]))
            except (OSError, ValueError) as error:
                self.answer(500, f"{error_message(error)}\n".encode(errors="backslashreplace"), "text/plain")
                return
            self.answer(200, data, "application/octet-stream", {"X-Frame": info})
        else:
            self.answer(404, b"404: no such page\n", "text/plain")

    def route(self) -> Optional[str]:
        """The path after /TOKEN as sent, nothing decoded: "/ROUTE", or "" for
        the bare token. None without the token, or for a Host other than this
        machine's address, as a page elsewhere that rebinds its own name to
        127.0.0.1 would send."""
        port = self.server.server_port
        if self.headers.get("Host", "") not in (f"{HOST}:{port}", f"localhost:{port}"):
            return None
        path = self.path.split("?", 1)[0]
        token, slash, rest = path[1:].partition("/")
        # Compared as bytes: the request line may hold any byte, compare_digest only ASCII text.
        given = token.encode("latin-1", errors="replace")
        if not path.startswith("/") or not secrets.compare_digest(given, self.server.token.encode()):
            return None
        return slash + rest

    def answer(self, status: int, body: bytes, kind: str, headers: Optional[dict[str, str]] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        # The page loads nothing from anywhere else, and no other page may frame or fetch it.
        self.send_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data: blob:")
        self.send_header("X-Content-Type-Options", "nosniff")
        # The address carries the token; no page it leads to is told it.
        self.send_header("Referrer-Policy", "no-referrer")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        """Quiet: the command's output is the address alone."""

    def handle_one_request(self) -> None:
        try:
            super().handle_one_request()
        except ConnectionError:
            # The page went on to another frame, or was closed, before its answer was written.
            self.close_connection = True


class Viewer:
    """A running viewer of one recording: `url` is the page's address.
    serve() answers until Ctrl-C; start() answers from a thread of its own
    (as in Jupyter, where the viewer shows itself inline); close() stops."""

    def __init__(self, view: ViewSource, port: int = 0) -> None:
        self.view = view
        self.cache = FrameCache(view)
        summary = json.dumps(recording_summary(view, self.cache)).encode()
        self.token = secrets.token_urlsafe(24)
        self.server = ViewerServer(port, self.token, self.cache, summary)
        self.url = f"http://{HOST}:{self.server.server_port}/{self.token}/"
        self.thread: Optional[threading.Thread] = None

    def serve(self) -> None:
        self.server.serve_forever()

    def start(self) -> Viewer:
        self.thread = threading.Thread(target=self.serve, name="larkspur-viewer", daemon=True)
        self.thread.start()
        return self

    def close(self) -> None:
        if self.thread is not None:
            self.server.shutdown()
            self.thread.join()
        self.server.server_close()

    def __enter__(self) -> Viewer:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def _repr_html_(self) -> str:
        return f'<iframe src="{self.url}" width="100%" height="900" style="border: 0"></iframe>'

    def __repr__(self) -> str:
        return f"<Viewer {display_name(self.url)}, {len(self.view)} frames>"


# Browsers that run in the terminal the command runs in: opened from it, one
# would take the terminal over while the command serves.
CONSOLE_BROWSERS = {"www-browser", "links", "elinks", "lynx", "w3m"}


def open_in_browser_soon(url: str) -> None:
    """Opens `url` as open_in_browser does, from a thread: a browser command
    may wait until its window closes, and the page needs the server meanwhile."""
    threading.Thread(target=open_in_browser, args=(url,), name="larkspur-browser", daemon=True).start()


def open_in_browser(url: str) -> bool:
    """Opens `url` in the user's browser when there is one outside the
    terminal; says whether it did."""
    try:
        browser = webbrowser.get()
    except webbrowser.Error:
        return False
    if isinstance(browser, webbrowser.GenericBrowser) and os.path.basename(browser.name) in CONSOLE_BROWSERS:
        return False
    try:
        return browser.open(url)
    except OSError:
        return False


def in_jupyter() -> bool:
    """Whether this runs in a Jupyter kernel, which shows a returned viewer inline."""
    shell = getattr(sys.modules.get("IPython"), "get_ipython", lambda: None)()
    return shell is not None and hasattr(shell, "kernel")


def view(
    source: PathArgument,
    *,
    port: int = 0,
    open_browser: bool = True,
    intrinsics: Optional[tuple[float, float, float, float]] = None,
    depth_scale: Optional[float] = None,
    block: Optional[bool] = None,
    announce: Callable[[str], None] = print,
) -> Viewer:
    """Serves a page to look through `source` (a frame file, a stream file, a
    directory of frames or a converted OUT) at http://127.0.0.1:PORT/TOKEN/,
    `port` 0 for any free one. In Jupyter (`block` None there) it answers
    from a thread and returns the viewer, which shows the page inline;
    elsewhere it announces the address, opens it in a browser when
    `open_browser`, and serves until Ctrl-C, then returns the closed viewer.
    Raises OSError or ValueError for a source that cannot be read or holds no
    frames, and OSError when the port is taken."""
    viewer = Viewer(open_view_source(source, intrinsics, depth_scale), port)
    if block is None:
        block = not in_jupyter()
    if not block:
        return viewer.start()
    announce(viewer.url)
    if open_browser:
        open_in_browser_soon(viewer.url)
    try:
        viewer.serve()
    except KeyboardInterrupt:
        pass
    finally:
        viewer.close()
    return viewer
