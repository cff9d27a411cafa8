"""Conversion on a Dask cluster: `convert(..., executor=client.get_executor())`
runs the chunks on the cluster's workers, which must see the same paths (a
shared file system); the tasks carry absolute paths. Dask runs the chunks of a
worker that dies again on the others; every image is written whole or not at
all, and the batch removes the temporary files a dead worker left behind when
it returns. The process that calls convert() writes the index from the
workers' results.
"""

from __future__ import annotations

import asyncio
import socket
import time
from typing import TYPE_CHECKING, Any, Optional

if TYPE_CHECKING:
    from distributed import Client

INSTALL_HINT = "pip install 'dask[distributed]'"

# How long to wait for the scheduler to answer before giving up, in seconds.
CONNECT_TIMEOUT = 10.0
# How long a TCP service may take to greet a client that has said nothing.
# Services such as SSH, SMTP or FTP send a line of text at once; a Dask
# scheduler sends its binary handshake, which no text line starts like.
GREETING_WAIT = 0.25
# How much of a banner a message shows.
GREETING_SHOWN = 60


def tcp_host_port(address: str) -> Optional[tuple[str, int]]:
    """(host, port) of a TCP address as Dask reads it ("tcp://host:port" or
    "host:port"); None for any other kind of address, which Dask checks alone."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
        if scheme != "tcp":
            return None
        host, port = parse_host_port(location)
    except (ValueError, TypeError):
        return None
    return (host, port) if port else None


def text_greeting(data: bytes) -> Optional[str]:
    """The first line of a greeting that is a line of text, as a message
    quotes it; None for anything else, such as Dask's handshake."""
    line = data.split(b"\n", 1)[0].rstrip(b"\r")
    if not line or not all(0x20 <= byte < 0x7F for byte in line):
        return None
    text = line[:GREETING_SHOWN].decode("ascii")
    return text + ("..." if len(line) > GREETING_SHOWN else "")


def probe_tcp(address: str, timeout: float) -> None:
    """Fails fast where Dask's own connect would wait out its whole timeout
    or report a stranger's bytes in its own terms: raises OSError at once
    for a refused connection or an unknown host, and ValueError for a
    service that greets with a line of text, quoting it."""
    host_port = tcp_host_port(address)
    if host_port is None:
        return
    try:
        with socket.create_connection(host_port, timeout=timeout) as connection:
            connection.settimeout(GREETING_WAIT)
            try:
                greeting = connection.recv(256)
            except socket.timeout:
                return
    except ConnectionRefusedError:
        raise ConnectionRefusedError(f"nothing listens at {address!r}: the connection was refused") from None
    except socket.gaierror as error:
        raise OSError(f"cannot find the host of {address!r}: {error.strerror}") from None
    except socket.timeout:
        raise TimeoutError(f"no Dask scheduler answered at {address!r} within {timeout:g} s") from None
    text = text_greeting(greeting)
    if text is not None:
        raise ValueError(f"{address!r} is not a Dask scheduler: the service there greets with {text!r}")


async def scheduler_identity(address: str, timeout: float) -> Any:
    """What the Dask server at `address` says it is. A service that is not
    Dask's may accept the connection and never answer; the caller bounds
    the wait."""
    from distributed.comm.core import connect as open_comm

    # distributed leaves connect unannotated.
    comm = await open_comm(address, timeout=timeout)  # type: ignore[no-untyped-call, unused-ignore]
    try:
        await comm.write({"op": "identity", "reply": True})
        return await comm.read()
    finally:
        comm.abort()


def check_scheduler(address: str, timeout: float) -> None:
    """Raises ValueError for an address Dask cannot parse or a server that is
    not a Dask scheduler, and OSError or TimeoutError when none answers
    within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    probe_tcp(address, timeout)
    remaining = max(deadline - time.monotonic(), 0.1)
    try:
        identity = asyncio.run(asyncio.wait_for(scheduler_identity(address, remaining), remaining))
    except asyncio.TimeoutError:
        raise TimeoutError(f"no Dask scheduler answered at {address!r} within {timeout:g} s") from None
    except (OSError, ValueError) as error:
        if tcp_host_port(address) is None:
            raise
        # The service took the connection; what Dask made of its answer is Dask's own affair.
        raise ValueError(
            f"{address!r} is not a Dask scheduler: the service there answers in a protocol of its own"
        ) from error
    except Exception as error:  # a service that answers in a protocol of its own
        raise ValueError(
            f"{address!r} is not a Dask scheduler: the service there answers in a protocol of its own"
        ) from error
    if not isinstance(identity, dict) or identity.get("type") != "Scheduler":
        raise ValueError(f"{address!r} is not a Dask scheduler")


def connect(address: str) -> Client:
    """A dask.distributed Client of the scheduler at `address`. Raises
    ModuleNotFoundError saying what to install when Dask is missing,
    ValueError for an address that names no scheduler, and OSError or
    TimeoutError when the scheduler cannot be reached within CONNECT_TIMEOUT."""
    try:
        from distributed import Client
    except ImportError as missing:
        raise ModuleNotFoundError(
            f"a scheduler needs Dask's distributed package; install it with {INSTALL_HINT}"
        ) from missing
    if not address.strip():
        raise ValueError("the scheduler address is empty")
    check_scheduler(address, CONNECT_TIMEOUT)
    # distributed leaves Client's constructor unannotated.
    return Client(address, timeout=f"{CONNECT_TIMEOUT}s")  # type: ignore[no-untyped-call, unused-ignore]
