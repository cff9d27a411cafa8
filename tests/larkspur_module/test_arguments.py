"""Binding and conversion of arguments: every failure here happens before a
file is read or written."""

import pathlib

import pytest

import larkspur

read = larkspur.read_raw_file
convert = larkspur.convert_file
NOT_STR = "'{}' object cannot be converted to 'str'"

BINDING_FAILURES = [
    # (function, positional, keywords, message)
    (read, (), {}, "read_raw_file() missing 1 required positional argument: 'source_file'"),
    (read, ("a", "b"), {}, "read_raw_file() takes 1 positional arguments but 2 were given"),
    (read, ("a", "b"), {"path": 1}, "read_raw_file() takes 1 positional arguments but 2 were given"),
    (read, ("a",), {"source_file": "b"}, "read_raw_file() got multiple values for argument 'source_file'"),
    (read, (), {"path": "a"}, "read_raw_file() got an unexpected keyword argument 'path'"),
    (read, (), {"Source_file": "a"}, "read_raw_file() got an unexpected keyword argument 'Source_file'"),
    (read, (), {"source_file\udc80": "a"}, "read_raw_file() got an unexpected keyword argument 'source_file\ufffd'"),
    (convert, (), {}, "convert_file() missing 3 required positional arguments: 'source_file', 'alpha', and 'beta'"),
    (convert, ("a",), {}, "convert_file() missing 2 required positional arguments: 'alpha' and 'beta'"),
    (convert, (), {"source_file": "a", "beta": 1}, "convert_file() missing 1 required positional argument: 'alpha'"),
    (convert, (), {"beta": 1}, "convert_file() missing 2 required positional arguments: 'source_file' and 'alpha'"),
    (convert, ("a", 1, 2, 3), {}, "convert_file() takes 3 positional arguments but 4 were given"),
    (convert, ("a", 1, 2, 3), {"gamma": 1}, "convert_file() takes 3 positional arguments but 4 were given"),
    (convert, ("a", 1), {"alpha": 2, "beta": 3}, "convert_file() got multiple values for argument 'alpha'"),
    (convert, ("a", 1, 2), {"gamma": 3}, "convert_file() got an unexpected keyword argument 'gamma'"),
    # Arguments are converted in order, so the first bad one is the one named.
    (read, (1,), {}, "argument 'source_file': " + NOT_STR.format("int")),
    (read, (None,), {}, "argument 'source_file': " + NOT_STR.format("NoneType")),
    (read, (b"frame.raw",), {}, "argument 'source_file': " + NOT_STR.format("bytes")),
    (read, (pathlib.PurePosixPath("frame.raw"),), {}, "argument 'source_file': " + NOT_STR.format("PurePosixPath")),
    (convert, (1, "x", "y"), {}, "argument 'source_file': " + NOT_STR.format("int")),
    (convert, ("a", "x", 1), {}, "argument 'alpha': must be real number, not str"),
    (convert, ("a", 1, None), {}, "argument 'beta': must be real number, not NoneType"),
    (convert, ("a", 1, [1.0]), {}, "argument 'beta': must be real number, not list"),
]


@pytest.mark.parametrize("function, positional, keywords, message", BINDING_FAILURES)
def test_binding_and_conversion_failures(tmp_path, monkeypatch, function, positional, keywords, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as caught:
        function(*positional, **keywords)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    assert list(tmp_path.iterdir()) == []


def test_lone_surrogates_fail_with_the_interpreters_unicode_error():
    with pytest.raises(UnicodeEncodeError) as caught:
        read("frame\udc80.raw")
    assert "argument" not in str(caught.value)


def test_str_subclasses_are_paths():
    class Path(str):
        pass

    with pytest.raises(BaseException, match="^Source must be file!$"):
        read(Path("/nonexistent"))


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class RaisesTypeError:
    def __float__(self):
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise TypeError("no float here") from inner


class RaisesValueError:
    def __float__(self):
        raise ValueError("bad float")


def test_float_rule_failures_other_than_type_errors_pass_unchanged():
    with pytest.raises(OverflowError) as caught:
        convert("frame.raw", 10**400, 1)
    assert not str(caught.value).startswith("argument")
    with pytest.raises(ValueError, match="^bad float$"):
        convert("frame.raw", 1, RaisesValueError())


def test_float_rule_type_errors_are_renamed_and_keep_their_cause():
    with pytest.raises(TypeError) as caught:
        convert("frame.raw", RaisesTypeError(), 1)
    assert str(caught.value) == "argument 'alpha': no float here"
    assert isinstance(caught.value.__cause__, KeyError)
    # The renamed error replaces the old one instead of chaining to it.
    assert caught.value.__context__ is None


@pytest.mark.parametrize(
    "alpha, beta",
    [(0, 1), (True, False), (-1.0, 1), (float("inf"), float("-inf")), (float("nan"), 0.5), (Floaty(-1.0), 2**53)],
)
def test_float_rule_accepts_numbers_without_range_check(tmp_path, alpha, beta):
    # The numbers are accepted, so the call gets as far as the read.
    with pytest.raises(BaseException) as caught:
        convert(str(tmp_path / "missing.raw"), alpha, beta)
    assert type(caught.value).__name__ == "InternalFailure"
    assert "NotFound" in str(caught.value)


def test_keywords_in_any_order_are_accepted(tmp_path):
    for keywords in (
        {"source_file": str(tmp_path / "x.raw"), "alpha": 0, "beta": 1},
        {"beta": 1, "alpha": 0, "source_file": str(tmp_path / "x.raw")},
    ):
        with pytest.raises(BaseException, match="NotFound"):
            convert(**keywords)
    with pytest.raises(BaseException, match="^Source must be file!$"):
        read(source_file=str(tmp_path / "x.raw"))
