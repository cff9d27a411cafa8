"""ROS 2 bags written by export_bag and `larkspur export`, read back by two
readers the project did not write: rosbags (CPython 3.10 and later) and the
mcap reader with mcap-ros2-support, which decodes by the bag's own schemas."""

import math
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import frame_writer
import larkspur_frames as lf
from conftest import larkspur_command, linked_recording
from larkspur_frames import ros_messages

FPS = 25.0  # 40 ms a frame: whole nanoseconds, so each step is exactly 1/fps
STEP_NS = 40_000_000
START_NS = 1_700_000_000_123_456_789
INTRINSICS = (211.5, 212.25, 160.5, 119.75)
TOPICS = {
    "depth_raw": "/larkspur/depth/image_raw",
    "depth_metres": "/larkspur/depth/image",
    "grey": "/larkspur/grey/image_raw",
    "info": "/larkspur/depth/camera_info",
}


def typestore():
    typesys = pytest.importorskip("rosbags.typesys", reason="rosbags needs CPython 3.10 or later")
    return typesys.get_typestore(typesys.Stores.ROS2_JAZZY)


def rosbags_messages(bag):
    """{topic: [(timestamp, message)]} as rosbags reads the bag directory;
    each message's bytes are also what rosbags serialises it to again."""
    rosbag2 = pytest.importorskip("rosbags.rosbag2", reason="rosbags needs CPython 3.10 or later")
    store = typestore()
    found = {}
    with rosbag2.Reader(bag) as reader:
        for connection, timestamp, raw in reader.messages():
            message = store.deserialize_cdr(raw, connection.msgtype)
            assert store.serialize_cdr(message, connection.msgtype) == bytes(raw)
            found.setdefault(connection.topic, []).append((timestamp, message))
    return found


def mcap_messages(bag):
    """{topic: [(log_time, message)]} as the mcap reader decodes the bag's
    one .mcap file by the schemas it holds."""
    from mcap.reader import make_reader
    from mcap_ros2.decoder import DecoderFactory

    (file,) = pathlib.Path(bag).glob("*.mcap")
    found = {}
    with open(file, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory()])
        assert reader.get_header().profile == "ros2"
        for schema, channel, message, decoded in reader.iter_decoded_messages():
            assert (schema.encoding, channel.message_encoding) == ("ros2msg", "cdr")
            assert message.log_time == message.publish_time
            found.setdefault(channel.topic, []).append((message.log_time, decoded))
    return found


def pixels(message):
    kinds = {"16UC1": "<u2", "mono16": "<u2", "32FC1": "<f4", "mono8": "u1"}
    array = np.frombuffer(bytes(message.data), dtype=kinds[message.encoding])
    return array.reshape(message.height, message.width)


def stamp_ns(message):
    return message.header.stamp.sec * 1_000_000_000 + message.header.stamp.nanosec


def read_back(bag):
    """Both readers' messages; on CPython 3.9 the mcap reader's alone."""
    readers = [mcap_messages(bag)]
    if sys.version_info >= (3, 10):
        readers.append(rosbags_messages(bag))
    return readers


def check_images(topics, depth_topic, expected_depth, expected_grey, grey_encoding="mono16"):
    """Each frame's depth and grey message against the planes expected, all
    stamped 1/fps apart from START_NS, log time and stamp alike."""
    depth_messages, grey_messages = topics[depth_topic], topics[TOPICS["grey"]]
    assert len(depth_messages) == len(grey_messages) == len(expected_depth)
    for position, ((depth_time, depth), (grey_time, grey)) in enumerate(zip(depth_messages, grey_messages)):
        assert depth_time == grey_time == stamp_ns(depth) == stamp_ns(grey) == START_NS + position * STEP_NS
        assert depth.header.frame_id == grey.header.frame_id == "larkspur_optical_frame"
        assert (depth.width, depth.height, depth.is_bigendian) == (320, 240, 0)
        assert depth.step == 320 * pixels(depth).itemsize
        assert (grey.encoding, grey.step) == (grey_encoding, 320 * pixels(grey).itemsize)
        np.testing.assert_array_equal(pixels(depth), expected_depth[position])
        np.testing.assert_array_equal(pixels(grey), expected_grey[position])


def check_camera_info(messages, fx, fy, cx, cy):
    for timestamp, info in messages:
        assert timestamp == stamp_ns(info)
        assert (info.width, info.height, info.distortion_model) == (320, 240, "plumb_bob")
        assert list(info.d) == [0.0] * 5
        assert list(info.k) == [fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0]
        assert list(info.r) == [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
        assert list(info.p) == [fx, 0.0, cx, 0.0, 0.0, fy, cy, 0.0, 0.0, 0.0, 1.0, 0.0]


def frame_with_unmeasured_rows() -> bytes:
    raw, grey = frame_writer.scene(4)
    raw[:20] = 0  # no light came back: depth 0, which 32FC1 carries as NaN
    return frame_writer.frame_from_raw_depth(raw, grey)


@pytest.fixture
def recording(tmp_path, distinct_frames):
    folder = tmp_path / "recording"
    folder.mkdir()
    for number, data in enumerate([*distinct_frames[:2], frame_with_unmeasured_rows()]):
        (folder / f"f{number}.raw").write_bytes(data)
    return folder


def frames_of(folder):
    return [lf.read_frame(path) for path in sorted(pathlib.Path(folder).glob("*.raw"))]


def metres(depth, scale):
    expected = (depth / scale).astype(np.float32)
    expected[depth == 0] = np.nan
    return expected


@pytest.mark.parametrize(
    "scale, topic, expected",
    [
        (None, TOPICS["depth_raw"], lambda depth: depth),
        (1000.0, TOPICS["depth_raw"], lambda depth: depth),
        (3597.043, TOPICS["depth_metres"], lambda depth: metres(depth, 3597.043)),
        (1.0, TOPICS["depth_metres"], lambda depth: metres(depth, 1.0)),
    ],
    ids=["no scale: 16UC1", "millimetres: 16UC1", "other scale: 32FC1 metres", "scale 1: 32FC1"],
)
def test_frames_read_back_bit_for_bit(tmp_path, recording, scale, topic, expected):
    report = lf.export_bag(
        recording, tmp_path / "bag", fps=FPS, intrinsics=INTRINSICS, depth_scale=scale, start_ns=START_NS, jobs=2
    )
    assert (report.written, report.failed) == (3, [])
    frames = frames_of(recording)
    for topics in read_back(tmp_path / "bag"):
        assert set(topics) == {topic, TOPICS["grey"], TOPICS["info"]}
        check_images(topics, topic, [expected(frame.depth) for frame in frames], [frame.grey for frame in frames])
        assert {pixels(message).dtype.name for _, message in topics[topic]} == {
            "uint16" if topic == TOPICS["depth_raw"] else "float32"
        }
        check_camera_info(topics[TOPICS["info"]], *INTRINSICS)


def test_bag_directory_is_what_ros2_bag_reads(tmp_path, recording):
    """metadata.yaml names the one .mcap file, its topics, types, hashes and
    counts; without a camera there is no camera info."""
    lf.export_bag(recording, tmp_path / "bag", fps=FPS, start_ns=START_NS, namespace="cam_a", frame_id="tof")
    assert sorted(path.name for path in (tmp_path / "bag").iterdir()) == ["bag_0.mcap", "metadata.yaml"]
    rosbag2 = pytest.importorskip("rosbags.rosbag2", reason="rosbags needs CPython 3.10 or later")
    store = typestore()
    with rosbag2.Reader(tmp_path / "bag") as reader:
        assert reader.message_count == 6
        assert (reader.start_time, reader.end_time) == (START_NS, START_NS + 2 * STEP_NS + 1)
        assert {(c.topic, c.msgtype, c.msgcount) for c in reader.connections} == {
            ("/cam_a/depth/image_raw", "sensor_msgs/msg/Image", 3),
            ("/cam_a/grey/image_raw", "sensor_msgs/msg/Image", 3),
        }
        assert {c.digest for c in reader.connections} == {store.hash_rihs01("sensor_msgs/msg/Image")}
        headers = {
            message.header.frame_id
            for _, _, raw in reader.messages()
            for message in [store.deserialize_cdr(raw, "sensor_msgs/msg/Image")]
        }
    assert headers == {"tof"}


@pytest.mark.parametrize("kind", [ros_messages.IMAGE_TYPE, ros_messages.CAMERA_INFO_TYPE])
def test_definitions_and_hashes_are_those_of_ros(kind):
    store = typestore()
    definition, _ = store.generate_msgdef(kind, ros_version=2)
    assert ros_messages.DEFINITIONS[kind] == definition
    assert ros_messages.TYPE_HASHES[kind] == store.hash_rihs01(kind)


@pytest.mark.parametrize(
    "in_place, orientation, grey_bits, grey_encoding",
    [
        (False, "turned", 16, "mono16"),
        (False, "sensor", 16, "mono16"),
        (False, "turned", 8, "mono8"),
        (True, "turned", 8, "mono16"),
    ],
    ids=["turned", "sensor", "8-bit grey", "in place"],
)
def test_a_converted_out_goes_out_in_the_sensors_orientation_with_its_camera(
    tmp_path, recording, in_place, orientation, grey_bits, grey_encoding
):
    """An OUT apart is read from its images; a recording converted in place
    from its frames, so its grey keeps its twelve bits."""
    out = recording if in_place else tmp_path / "out"
    lf.convert(
        recording, out, orientation=orientation, grey_bits=grey_bits, intrinsics=INTRINSICS, depth_scale=1000.0, jobs=1
    )
    report = lf.export_bag(out, tmp_path / "bag", fps=FPS, start_ns=START_NS)
    assert (report.written, report.failed) == (3, [])
    frames = frames_of(recording)
    if grey_encoding == "mono16":
        greys = [frame.grey for frame in frames]
    else:  # the dataset's grey levels, turned back
        greys = [np.rot90(stored.grey[..., 0]) for stored in lf.open_dataset(out)]
    for topics in read_back(tmp_path / "bag"):
        check_images(topics, TOPICS["depth_raw"], [frame.depth for frame in frames], greys, grey_encoding)
        check_camera_info(topics[TOPICS["info"]], *INTRINSICS)


def test_a_stream_file_with_a_frame_subset(tmp_path, distinct_frames):
    stream = tmp_path / "take.bin"
    data = [*distinct_frames, *distinct_frames[:2]]
    stream.write_bytes(b"".join(data))
    code = larkspur_command("export", stream, "-o", tmp_path / "bag", "--frames", "1:5:2", "--fps", "25", "-q")
    assert code.returncode == 0, code.stderr
    assert code.stdout.startswith("wrote 2, failed 0 in ")
    expected = [lf.decode_frame(data[position]) for position in (1, 3)]
    for topics in read_back(tmp_path / "bag"):
        depth = topics[TOPICS["depth_raw"]]
        assert [stamp_ns(message) - stamp_ns(depth[0][1]) for _, message in depth] == [0, STEP_NS]
        for (_, message), frame in zip(depth, expected):
            np.testing.assert_array_equal(pixels(message), frame.depth)
        for (_, message), frame in zip(topics[TOPICS["grey"]], expected):
            np.testing.assert_array_equal(pixels(message), frame.grey)


def test_a_failing_frame_is_reported_and_the_bag_holds_the_others(tmp_path, recording):
    (recording / "f1.raw").write_bytes(b"short")
    result = larkspur_command("export", recording, "-o", tmp_path / "bag", "-q")
    assert result.returncode == 1
    assert result.stderr.startswith("f1: ") and "Traceback" not in result.stderr
    assert result.stdout.startswith("wrote 2, failed 1 ")
    for topics in read_back(tmp_path / "bag"):
        depth = topics[TOPICS["depth_raw"]]
        np.testing.assert_array_equal(pixels(depth[1][1]), lf.read_frame(recording / "f2.raw").depth)
        # The failed frame keeps its place in time: f2 is the third frame.
        assert stamp_ns(depth[1][1]) - stamp_ns(depth[0][1]) == round(2e9 / 30)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["empty"], "holds no frames"),
        (["{recording}", "--frames", "5:"], "select none of the 3 frames"),
        (["{recording}", "--fps", "0"], "--fps: expected a number above 0"),
        (["{recording}", "--fps", "nan"], "--fps: expected a number above 0"),
        (["{recording}", "--fps", "inf"], "--fps: expected a number above 0"),
        (["{recording}", "--depth-scale", "inf"], "--depth-scale: expected a number above 0"),
        (["{recording}", "--intrinsics", "200,200,nan,120"], "--intrinsics: expected FX,FY,CX,CY"),
        (["{recording}", "--namespace", "2cams"], "is not a ROS name"),
        (["{recording}", "-o", "{existing}"], "the bag exists; --overwrite replaces it"),
        (["{recording}", "-o", ""], "-o needs a path"),
        (["missing"], "No such file or directory"),
    ],
)
def test_refusals_are_usage_errors(tmp_path, recording, arguments, message):
    (tmp_path / "empty").mkdir()
    (tmp_path / "existing").mkdir()
    (tmp_path / "existing" / "keep").write_text("mine")
    names = {"recording": recording, "existing": tmp_path / "existing"}
    arguments = [argument.format(**names) for argument in arguments]
    if "-o" not in arguments:
        arguments += ["-o", str(tmp_path / "bag")]
    result = larkspur_command("export", *arguments, "-q", cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr and "Traceback" not in result.stderr
    assert result.stdout == ""
    assert not (tmp_path / "bag").exists()
    assert (tmp_path / "existing" / "keep").read_text() == "mine"
    assert [path.name for path in tmp_path.iterdir() if path.name.startswith(".")] == []


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"fps": -1.0}, ValueError, "fps must be a finite number above 0"),
        ({"fps": "30"}, TypeError, "fps must be a real number"),
        ({"depth_scale": math.nan}, ValueError, "depth_scale must be a finite number above 0"),
        ({"depth_scale": 1e-40}, ValueError, "depth_scale must be a finite number above 0"),
        ({"intrinsics": (200.0, 0.0, 160.0, 120.0)}, ValueError, "fx and fy not 0"),
        ({"intrinsics": (200.0, 200.0, math.inf, 120.0)}, ValueError, "must be finite"),
        ({"intrinsics": (200.0, 200.0)}, TypeError, "four real numbers"),
        ({"compression": "gzip"}, ValueError, "compression must be one of"),
        ({"frame_id": "a\0b"}, ValueError, "without NUL"),
        ({"namespace": "/a//b"}, ValueError, "is not a ROS name"),
        ({"frames": "1:2"}, TypeError, "frames must be a slice"),
    ],
)
def test_api_refusals(tmp_path, recording, options, error, message):
    with pytest.raises(error, match=message):
        lf.export_bag(recording, tmp_path / "bag", **options)
    assert os.listdir(tmp_path) == ["recording"]


def test_overwrite_replaces_a_bag_but_never_its_own_source(tmp_path, recording):
    bag = tmp_path / "bag"
    lf.export_bag(recording, bag, fps=FPS, start_ns=START_NS)
    lf.export_bag(recording, bag, fps=FPS, start_ns=START_NS + 1, overwrite=True)
    assert all(stamp_ns(message) == START_NS + 1 for message in [mcap_messages(bag)[TOPICS["grey"]][0][1]])
    with pytest.raises(ValueError, match="holds the source"):
        lf.export_bag(recording, tmp_path, overwrite=True)
    assert sorted(path.name for path in recording.iterdir()) == ["f0.raw", "f1.raw", "f2.raw"]


def test_camera_of_converted_sources_must_agree_with_the_arguments(tmp_path, recording):
    out = tmp_path / "out"
    lf.convert(recording, out, intrinsics=INTRINSICS, depth_scale=1000.0, jobs=1)
    with pytest.raises(ValueError, match="depth_scale 2000.0 differs from the 1000.0"):
        lf.export_bag(out, tmp_path / "bag", depth_scale=2000.0)
    report = lf.export_bag([out, recording], tmp_path / "bag", fps=FPS, start_ns=START_NS)
    assert report.written == 6
    for topics in read_back(tmp_path / "bag"):
        assert len(topics[TOPICS["info"]]) == 6


def test_missing_mcap_says_what_to_install(tmp_path, recording, monkeypatch, capsys):
    from larkspur_frames import cli

    monkeypatch.setitem(sys.modules, "mcap", None)
    assert cli.main(["export", str(recording), "-o", str(tmp_path / "bag"), "-q"]) == 2
    assert "pip install 'larkspur-tof[ros]'" in capsys.readouterr().err
    assert not (tmp_path / "bag").exists()


def leftovers(parent):
    return [path.name for path in pathlib.Path(parent).iterdir() if path.name.startswith(".bag.larkspur-")]


def start_export(tmp_path, sample_bytes):
    """A `larkspur export` of a long recording, once its bag is being written."""
    source = linked_recording(tmp_path / "long", sample_bytes, 3000)
    process = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "export", str(source), "-o", str(tmp_path / "bag"), "-q"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 60
    while not leftovers(tmp_path) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    return source, process


@pytest.mark.parametrize(
    "stop, returncode, left",
    [(signal.SIGKILL, -signal.SIGKILL, 1), (signal.SIGINT, 130, 0)],
    ids=["killed", "interrupted"],
)
def test_a_stopped_export_leaves_no_bag_and_the_next_run_clears_up(tmp_path, sample_bytes, stop, returncode, left):
    source, process = start_export(tmp_path, sample_bytes)
    assert process.poll() is None, "the export ended before it could be stopped"
    process.send_signal(stop)
    process.communicate(timeout=60)
    assert process.returncode == returncode
    assert not (tmp_path / "bag").exists()
    assert len(leftovers(tmp_path)) == left
    rerun = larkspur_command("export", source, "-o", tmp_path / "bag", "--frames", ":5", "-q")
    assert rerun.returncode == 0, rerun.stderr
    removed = rerun.stdout.splitlines()[0] if left else ""
    assert removed == ("removed 1 unfinished bags left by exports that did not finish" if left else "")
    assert leftovers(tmp_path) == []
    for topics in read_back(tmp_path / "bag"):
        assert len(topics[TOPICS["depth_raw"]]) == 5


@pytest.mark.parametrize("frame_id", ["a", "ab", "abc", "abcd", "abcde", "caméra_7"])
def test_cdr_bytes_are_rosbags_own(frame_id):
    """Each field aligned from the end of the encapsulation header, whatever
    length of frame_id comes before it: the bytes rosbags serialises the same
    messages to."""
    store = typestore()
    header_type, time_type = store.types["std_msgs/msg/Header"], store.types["builtin_interfaces/msg/Time"]
    header = header_type(time_type(1_700_000_000, 5), frame_id)
    ours = ros_messages.Header(1_700_000_000_000_000_005, frame_id)
    pixels = np.arange(6, dtype="<u2").reshape(2, 3)
    image = store.types["sensor_msgs/msg/Image"](header, 2, 3, "mono16", 0, 6, pixels.view(np.uint8).reshape(-1))
    assert bytes(ros_messages.image(ours, 3, 2, "mono16", pixels.data)) == store.serialize_cdr(
        image, "sensor_msgs/msg/Image"
    )
    fx, fy, cx, cy = INTRINSICS
    info = store.types["sensor_msgs/msg/CameraInfo"](
        header,
        240,
        320,
        "plumb_bob",
        np.zeros(5),
        np.array([fx, 0, cx, 0, fy, cy, 0, 0, 1], dtype=np.float64),
        np.eye(3).reshape(-1),
        np.array([fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0], dtype=np.float64),
        0,
        0,
        store.types["sensor_msgs/msg/RegionOfInterest"](0, 0, 0, 0, False),
    )
    assert bytes(ros_messages.camera_info(ours, 320, 240, ros_messages.Intrinsics(*INTRINSICS))) == store.serialize_cdr(
        info, "sensor_msgs/msg/CameraInfo"
    )


def test_a_part_of_a_recording_keeps_its_frames_in_order(tmp_path, recording):
    part = lf.open_recording(recording)[[2, 0]]
    report = lf.export_bag(part, tmp_path / "bag", fps=FPS, start_ns=START_NS)
    assert (report.written, report.failed) == (2, [])
    frames = [lf.read_frame(recording / name) for name in ("f2.raw", "f0.raw")]
    for topics in read_back(tmp_path / "bag"):
        check_images(topics, TOPICS["depth_raw"], [frame.depth for frame in frames], [frame.grey for frame in frames])
