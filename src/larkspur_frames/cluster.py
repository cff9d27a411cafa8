"""Conversion on a Dask cluster: `convert(..., executor=client.get_executor())`
runs the chunks on the cluster's workers, which must see the same paths (a
shared file system). Dask runs the chunks of a worker that dies again on the
others; every image is written whole or not at all, and the batch removes the
temporary files a dead worker left behind when it returns.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from distributed import Client

INSTALL_HINT = "pip install 'dask[distributed]'"

# How long to wait for the scheduler to answer before giving up.
CONNECT_TIMEOUT = "10s"


def connect(address: str) -> Client:
    """A dask.distributed Client of the scheduler at `address`. Raises
    ModuleNotFoundError saying what to install when Dask is missing, and
    OSError or TimeoutError when the scheduler cannot be reached."""
    try:
        from distributed import Client
    except ImportError as missing:
        raise ModuleNotFoundError(
            f"a scheduler needs Dask's distributed package; install it with {INSTALL_HINT}") from missing
    # distributed leaves Client's constructor unannotated.
    return Client(address, timeout=CONNECT_TIMEOUT)  # type: ignore[no-untyped-call, unused-ignore]
