"""The module object, its functions and the InternalFailure class."""

import types

import pytest

import larkspur
from conftest import run_python


def test_namespace_holds_only_the_functions_and_all():
    assert larkspur.__all__ == ["convert_file", "read_raw_file"]
    assert type(larkspur.__all__) is list
    assert larkspur.__doc__ == ""
    ours = {name for name in vars(larkspur) if not name.startswith("__")}
    assert ours == {"convert_file", "read_raw_file"}
    assert not hasattr(larkspur, "InternalFailure")


@pytest.mark.parametrize(
    "function, signature",
    [(larkspur.convert_file, "(source_file, alpha, beta)"), (larkspur.read_raw_file, "(source_file)")],
)
def test_functions_are_builtins_bound_to_the_module(function, signature):
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__self__ is larkspur
    assert function.__module__ == "larkspur"
    assert function.__qualname__ == function.__name__
    assert function.__doc__ is None
    assert function.__text_signature__ == signature


def failure_of(call):
    try:
        call()
    except BaseException as caught:  # noqa: B036 - InternalFailure is a BaseException
        return caught
    raise AssertionError("no exception")


def test_internal_failure_class():
    failure = failure_of(lambda: larkspur.read_raw_file("/nonexistent/frame.raw"))
    cls = type(failure)
    assert cls.__module__ == "native_runtime"
    assert cls.__name__ == cls.__qualname__ == "InternalFailure"
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert failure.args == ("Source must be file!",)
    assert str(failure) == "Source must be file!"
    assert cls.__doc__.startswith("\n") and cls.__doc__.endswith("\n")
    assert "BaseException" in cls.__doc__
    # One class for the whole process.
    assert type(failure_of(lambda: larkspur.read_raw_file(""))) is cls


def test_an_exception_handler_does_not_catch_internal_failure():
    with pytest.raises(BaseException) as caught:
        try:
            larkspur.read_raw_file("/nonexistent")
        except Exception:
            pytest.fail("caught by an Exception handler")
    assert type(caught.value).__name__ == "InternalFailure"


DIAGNOSTICS = """
import larkspur
for path in ("/nonexistent/a.raw", "/nonexistent/b.raw"):
    try:
        larkspur.read_raw_file(path)
    except BaseException as failure:
        print(type(failure).__name__, failure)
"""


def test_first_failure_writes_the_hint_and_later_ones_only_their_line():
    result = run_python(DIAGNOSTICS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["InternalFailure Source must be file!"] * 2
    lines = result.stderr.splitlines()
    assert len(lines) == 3, result.stderr
    for line in (lines[0], lines[2]):
        assert line.startswith("thread '<unnamed>' failed with 'Source must be file!' at larkspur_tof/src/lib.cpp:")
        file, line_number, column = line.rsplit(" at ", 1)[1].split(":")
        assert line_number.isdigit() and column.isdigit()
    assert lines[1].startswith("note: ") and "backtrace" in lines[1]


def test_uncaught_failure_ends_the_interpreter_with_a_traceback():
    result = run_python("import larkspur\nlarkspur.read_raw_file('')")
    assert result.returncode == 1
    assert "native_runtime.InternalFailure: Source must be file!" in result.stderr


SECOND_IMPORT = """
import sys
import larkspur
first = larkspur
del sys.modules["larkspur"]
try:
    import larkspur
except ImportError as error:
    print("ImportError", error)
else:
    print("imported again")
print(first.__all__)
try:
    first.read_raw_file("")
except BaseException as failure:
    print(type(failure).__name__)
"""


def test_a_second_initialisation_fails_and_the_first_module_keeps_working():
    result = run_python(SECOND_IMPORT)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("ImportError ") and "once" in lines[0]
    assert lines[1:] == ["['convert_file', 'read_raw_file']", "InternalFailure"]


RESUME = """
import larkspur
inner = []
class Reraise:
    def __float__(self):
        try:
            larkspur.read_raw_file("")
        except BaseException as failure:
            inner.append(failure)
            raise
try:
    larkspur.convert_file("frame.raw", Reraise(), 1)
except BaseException as failure:
    print(type(failure).__name__, failure.args, failure is inner[0], type(failure) is type(inner[0]))
"""


def test_a_failure_that_comes_back_from_python_is_resumed():
    result = run_python(RESUME)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "InternalFailure ('Source must be file!',) False True"
    lines = result.stderr.splitlines()
    # The inner call's diagnostic and hint, then the banner and the traceback;
    # the resumed failure writes no diagnostic line of its own.
    assert lines[0].startswith("thread '<unnamed>' failed with 'Source must be file!'")
    assert lines[1].startswith("note: ")
    assert "resuming an internal failure" in lines[2]
    assert "stack trace follows" in lines[3]
    assert lines[4] == "Traceback (most recent call last):"
    assert lines[-1] == "native_runtime.InternalFailure: Source must be file!"
    assert sum(line.startswith("thread '<unnamed>'") for line in lines) == 1
