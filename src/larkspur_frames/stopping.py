"""How a run stops: Ctrl-C, and the SIGTERM and SIGHUP that the command
takes as Ctrl-C, each raised as KeyboardInterrupt where it is safe to, and
held back while a commit is made."""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Optional

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The stop signals that stop_handler took where it could not raise, not yet raised.
owed: list[int] = []


def stop_on_signals() -> None:
    """Makes each stop signal raise KeyboardInterrupt through stop_handler:
    SIGINT always, SIGTERM and SIGHUP where they have the system's default
    action (a signal the caller ignores, as nohup does, stays ignored), so
    that a conversion stopped by a service manager or a closed terminal
    still records what it finished."""
    for number in STOP_SIGNALS:
        current = signal.getsignal(number)
        if current is signal.default_int_handler or (number != signal.SIGINT and current == signal.SIG_DFL):
            signal.signal(number, stop_handler)


def stop_handler(number: int, frame: Optional[FrameType]) -> None:
    """KeyboardInterrupt, as Python's own handler of Ctrl-C raises it, but
    never in code that is not a module's own file: the import system runs
    callbacks where an exception is only reported and dropped (the run would
    go on), and an interrupt that ends code run from a string (what
    namedtuple and dataclass make) marks the interpreter, which then ends
    itself by SIGINT whatever status the command returns. There the stop
    waits for the next look (raise_if_stopped)."""
    if frame is not None and frame.f_code.co_filename.startswith("<"):
        owed.append(number)
        return
    raise KeyboardInterrupt


def raise_if_stopped() -> None:
    """Raises the KeyboardInterrupt of a stop signal that came where none could be raised."""
    if owed:
        owed.clear()
        raise KeyboardInterrupt


def raises_on_stop(number: int) -> bool:
    handler = signal.getsignal(number)
    return handler is signal.default_int_handler or handler is stop_handler


@contextlib.contextmanager
def interrupts_deferred() -> Iterator[None]:
    """Lets a commit end whole: a stop signal that comes while it runs is
    raised after it. Only where a handler would raise it (Python's own or
    stop_handler): in the main thread, a handler of the caller's own is left
    alone."""
    stops = [number for number in STOP_SIGNALS if raises_on_stop(number)]
    if threading.current_thread() is not threading.main_thread() or not stops:
        yield
        return
    received: list[int] = []
    previous = {number: signal.signal(number, lambda number, frame: received.append(number)) for number in stops}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    if received:
        raise KeyboardInterrupt
