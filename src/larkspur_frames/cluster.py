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
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from distributed import Client

INSTALL_HINT = "pip install 'dask[distributed]'"

# How long to wait for the scheduler to answer before giving up, in seconds.
CONNECT_TIMEOUT = 10.0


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
    try:
        identity = asyncio.run(asyncio.wait_for(scheduler_identity(address, timeout), timeout))
    except asyncio.TimeoutError:
        raise TimeoutError(f"no Dask scheduler answered at {address!r} within {timeout:g} s") from None
    except (OSError, ValueError):
        raise
    except Exception as error:  # a service that answers in a protocol of its own
        raise ValueError(f"{address!r} is not a Dask scheduler: {error}") from None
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
            f"a scheduler needs Dask's distributed package; install it with {INSTALL_HINT}") from missing
    if not address.strip():
        raise ValueError("the scheduler address is empty")
    check_scheduler(address, CONNECT_TIMEOUT)
    # distributed leaves Client's constructor unannotated.
    return Client(address, timeout=f"{CONNECT_TIMEOUT}s")  # type: ignore[no-untyped-call, unused-ignore]
