"""The viewer's server: the token, the routes and nothing else, the address it
listens on, and the frames it serves, decoded once."""

from __future__ import annotations

import json
import re
import socket

import numpy as np
import pytest
from viewing import DEPTH_SCALE, FRAME_COUNT, INTRINSICS, get, serving, token_of, write_recording

import larkspur_frames as lf
from larkspur_frames.viewer import FrameCache, Viewer, open_view_source

SECRET = b"the contents of a file no page may serve"


@pytest.fixture
def recording(tmp_path):
    folder = write_recording(tmp_path / "rec")
    # Beside the frames, and above them: files a traversal would aim at.
    (folder / "secret.txt").write_bytes(SECRET)
    (tmp_path / "secret.txt").write_bytes(SECRET)
    return folder


@pytest.fixture
def viewer(recording):
    with serving(recording) as viewer:
        yield viewer


def planes(body: bytes) -> np.ndarray:
    return np.frombuffer(body, dtype="<u2").reshape(2, 240, 320)


@pytest.mark.parametrize(
    "path",
    [
        "/",
        "/recording",
        "/frame/0",
        "/viewer.js",
        "/index.html",
        "/?token={token}",
        "/x{token}/recording",
        "/{token}x/recording",
        "/{short}/recording",
        "/{upper}/recording",
        "/%2F{token}/recording",
        "/{quoted}/recording",
        "/\u00e9{token}/recording",
    ],
)
def test_a_request_without_the_token_gets_403(viewer, path):
    token = token_of(viewer.url)
    quoted = "".join(f"%{ord(character):02X}" for character in token)
    wrong = path.format(token=token, short=token[:-1], upper=token.swapcase(), quoted=quoted)
    status, _, body = get(viewer.url, wrong.encode("utf-8").decode("latin-1"))
    assert status == 403, wrong
    assert b"token" in body and b"{" not in body


@pytest.mark.parametrize(
    "route",
    [
        "../secret.txt",
        "../../secret.txt",
        "secret.txt",
        "%2e%2e/secret.txt",
        "%2E%2E/%2E%2E/secret.txt",
        "..%2fsecret.txt",
        "..%2Fsecret.txt",
        "%2e%2e%2fsecret.txt",
        "..%5c..%5csecret.txt",
        "frame/0/../../secret.txt",
        "frame/..%2f..%2fsecret.txt",
        "frame/%2e%2e",
        "viewer.js/../../secret.txt",
        ".%2e/.%2e/secret.txt",
        "%252e%252e/secret.txt",
        "/etc/passwd",
        "%2fetc%2fpasswd",
        "viewer_page/index.html",
        "viewer.py",
        "../viewer.py",
        "index.html",
        "frame/-1",
        "frame/01",
        "frame/1e1",
        f"frame/{FRAME_COUNT}",
        "frame/99999999999",
        "frame/0/",
        "recording/",
    ],
)
def test_nothing_outside_the_routes_is_served(viewer, recording, route):
    status, _, body = get(viewer.url, f"/{token_of(viewer.url)}/{route}")
    assert (status, body) == (404, b"404: no such page\n")


def test_each_route_answers_what_it_holds(viewer, recording):
    token = token_of(viewer.url)
    expected = {
        "": ("text/html", b"<!DOCTYPE html>"),
        "viewer.js": ("text/javascript", b"// The page of `larkspur view`"),
        "viewer.css": ("text/css", b"/* The colours"),
        "recording": ("application/json", b'{"frames": 6'),
    }
    for route, (kind, start) in expected.items():
        status, headers, body = get(viewer.url, f"/{token}/{route}")
        assert (status, headers["Content-Type"], body[: len(start)]) == (200, kind, start), route
        assert "default-src 'self'" in headers["Content-Security-Policy"]
    status, headers, _ = get(viewer.url, f"/{token}")
    assert (status, headers["Location"]) == (301, f"/{token}/")


@pytest.mark.parametrize("host", ["evil.example:{port}", "127.0.0.1:1", "localhost", "", "127.0.0.1.evil.example"])
def test_a_request_for_another_host_gets_403(viewer, host):
    port = viewer.server.server_port
    status, _, _ = get(viewer.url, f"/{token_of(viewer.url)}/recording", {"Host": host.format(port=port)})
    assert status == 403


def test_it_listens_on_127_0_0_1_only(viewer):
    host, port = viewer.server.socket.getsockname()
    assert host == "127.0.0.1" and viewer.url.startswith(f"http://127.0.0.1:{port}/")
    # Another address of this machine, on the same loopback device, is not answered.
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.2", port), timeout=5).close()


def test_tokens_differ_between_viewers(recording):
    with serving(recording) as first, serving(recording) as second:
        assert token_of(first.url) != token_of(second.url)
        assert len(token_of(first.url)) >= 32


def test_frames_are_the_decoded_planes_with_their_information(viewer, recording):
    frames = lf.open_recording(recording)
    token = token_of(viewer.url)
    for index in (0, 3, FRAME_COUNT - 1):
        status, headers, body = get(viewer.url, f"/{token}/frame/{index}")
        assert (status, headers["Content-Type"]) == (200, "application/octet-stream")
        frame = frames[index]
        assert np.array_equal(planes(body)[0], frame.depth) and np.array_equal(planes(body)[1], frame.grey)
        assert json.loads(headers["X-Frame"]) == {
            "name": frame.name,
            "info_byte_1": frame.info_byte_1,
            "info_byte_0": frame.info_byte_0,
            "info_word": frame.info_word,
        }


def test_a_frame_is_decoded_once_however_often_it_is_shown(viewer, recording):
    token = token_of(viewer.url)
    first = get(viewer.url, f"/{token}/frame/4")[2]
    decoded = viewer.cache.decoded
    # Gone from the disk, it is still shown, as it was.
    (recording / "f05.raw").unlink()
    for _ in range(3):
        assert get(viewer.url, f"/{token}/frame/4")[2] == first
    assert viewer.cache.decoded == decoded


def test_the_cache_gives_up_the_frame_least_recently_shown(recording):
    cache = FrameCache(open_view_source(recording), capacity=2)
    for position in (0, 1, 0, 2, 0, 1):
        cache.get(position)
    # 0, 1 and 2 once each, then 1 again: it was the least recently shown when 2 came.
    assert (cache.decoded, list(cache.kept)) == (4, [0, 1])


def test_a_frame_that_cannot_be_read_is_a_500_and_the_others_are_shown(recording):
    (recording / "f06.raw").write_bytes(b"\0" * 100)
    with serving(recording) as viewer:
        token = token_of(viewer.url)
        status, _, body = get(viewer.url, f"/{token}/frame/5")
        assert status == 500 and b"f06.raw" in body
        assert get(viewer.url, f"/{token}/frame/0")[0] == 200


def test_the_depth_range_is_fixed_for_the_recording(viewer, recording):
    """The 1st to 99th percentile of every frame's measured depths (16 frames or fewer: all of them)."""
    summary = json.loads(get(viewer.url, f"/{token_of(viewer.url)}/recording")[2])
    depths = lf.open_recording(recording).stack("depth")
    assert summary["depth_range"] == pytest.approx(np.percentile(depths[depths != 0], [1, 99]))
    assert summary["grey_range"] == pytest.approx(np.percentile(lf.open_recording(recording).stack("grey"), [1, 99]))
    assert (summary["frames"], summary["camera"], summary["depth_scale"]) == (FRAME_COUNT, None, None)
    assert np.array_equal(summary["colormap"], lf._native.turbo_colormap())


@pytest.mark.parametrize("orientation", ["turned", "sensor"])
@pytest.mark.parametrize("grey_channels", [1, 3])
def test_a_converted_out_shows_its_stored_images_in_the_sensors_orientation(
    tmp_path, recording, orientation, grey_channels
):
    out = tmp_path / "out"
    lf.convert(
        recording,
        out,
        intrinsics=INTRINSICS,
        depth_scale=DEPTH_SCALE,
        orientation=orientation,
        grey_channels=grey_channels,
        jobs=1,
    )
    dataset = lf.open_dataset(out)
    with serving(out) as viewer:
        token = token_of(viewer.url)
        summary = json.loads(get(viewer.url, f"/{token}/recording")[2])
        assert summary["camera"] == dict(zip(("fx", "fy", "cx", "cy"), INTRINSICS))
        assert (summary["kind"], summary["depth_scale"]) == ("dataset", DEPTH_SCALE)
        for index in (0, 2):
            body = get(viewer.url, f"/{token}/frame/{index}")[2]
            source = lf.open_recording(recording)[index]
            stored = dataset[index]
            grey = stored.grey if grey_channels == 1 else stored.grey[..., 0]
            assert np.array_equal(planes(body)[0], source.depth)
            expected_grey = np.rot90(grey) if orientation == "turned" else grey
            assert np.array_equal(planes(body)[1], expected_grey)


@pytest.mark.parametrize(
    ("options", "camera", "scale"),
    [
        ({}, None, None),
        ({"intrinsics": INTRINSICS}, INTRINSICS, None),
        ({"intrinsics": INTRINSICS, "depth_scale": 250.0}, INTRINSICS, 250.0),
    ],
)
def test_a_recordings_camera_is_what_was_given(recording, options, camera, scale):
    view = open_view_source(recording, **options)
    assert (None if view.camera is None else tuple(view.camera[:4]), view.camera and view.camera.depth_scale) == (
        camera,
        scale,
    )


def test_given_intrinsics_and_scale_stand_for_an_outs_own(tmp_path, recording):
    out = tmp_path / "out"
    lf.convert(recording, out, intrinsics=INTRINSICS, depth_scale=DEPTH_SCALE, jobs=1)
    assert tuple(open_view_source(out).camera) == (*INTRINSICS, DEPTH_SCALE, "sensor")
    assert open_view_source(out, depth_scale=5.0).camera.depth_scale == 5.0
    other = (400.0, 410.0, 150.0, 110.0)
    assert tuple(open_view_source(out, intrinsics=other).camera) == (*other, DEPTH_SCALE, "sensor")


@pytest.mark.parametrize(
    ("make", "options", "message"),
    [
        (lambda path: None, {}, "No such file or directory"),
        (lambda path: path.mkdir(), {}, "holds no frames"),
        (lambda path: path.write_bytes(b""), {}, "holds 0 bytes"),
        (lambda path: path.mkdir(), {"depth_scale": 10.0}, "holds no frames"),
        (lambda path: write_recording(path, 1), {"depth_scale": 10.0}, "so it needs intrinsics"),
        (lambda path: write_recording(path, 1), {"intrinsics": (1e-300, 1.0, 0.0, 0.0)}, "float32"),
    ],
)
def test_a_source_it_cannot_show_raises(tmp_path, make, options, message):
    path = tmp_path / "source"
    make(path)
    with pytest.raises((OSError, ValueError), match=message):
        open_view_source(path, **options)


def test_a_recording_none_of_whose_frames_can_be_read_raises(tmp_path):
    folder = tmp_path / "rec"
    folder.mkdir()
    for name in ("a.raw", "b.raw"):
        (folder / name).write_bytes(b"\0" * 100)
    with pytest.raises(ValueError, match="a.raw"):
        Viewer(open_view_source(folder))


@pytest.mark.parametrize("kind", ["frame file", "stream file", "directory", "converted OUT"])
def test_every_kind_of_source_is_shown_frame_by_frame(tmp_path, recording, kind):
    frames = lf.open_recording(recording)
    if kind == "frame file":
        source, expected = recording / "f03.raw", [frames[2]]
    elif kind == "stream file":
        source = tmp_path / "take.raw"
        source.write_bytes(b"".join((recording / f"f0{seed}.raw").read_bytes() for seed in (2, 4, 5)))
        expected = [frames[1], frames[3], frames[4]]
    elif kind == "directory":
        source, expected = recording, list(frames)
    else:
        source = tmp_path / "out"
        lf.convert(recording, source, jobs=1)
        expected = list(frames)
    with serving(source) as viewer:
        token = token_of(viewer.url)
        summary = json.loads(get(viewer.url, f"/{token}/recording")[2])
        assert summary["frames"] == len(expected)
        for index, frame in enumerate(expected):
            assert np.array_equal(planes(get(viewer.url, f"/{token}/frame/{index}")[2])[0], frame.depth)


def test_the_page_loads_nothing_from_outside_the_machine(viewer):
    token = token_of(viewer.url)
    page = get(viewer.url, f"/{token}/")[2].decode()
    assert sorted(re.findall(r'(?:src|href)="([^"]*)"', page)) == ["viewer.css", "viewer.js"]
    for route in ("", "viewer.js", "viewer.css"):
        text = get(viewer.url, f"/{token}/{route}")[2].decode()
        assert not re.search(r"https?:|//[\w.-]+\.\w|@import|url\(", text), route
