"""larkspur view SOURCE [--port N] [--no-browser] [--intrinsics FX,FY,CX,CY] [--depth-scale S]

Serves a page on 127.0.0.1 to look through a recording (larkspur_frames.viewer):
its first line of output is the page's address, which carries the token
every request needs. It serves until Ctrl-C, which ends it with status 0.
"""

from __future__ import annotations

import argparse
import errno

from . import bad_source, depth_scale, intrinsics, report_error, write_line

NAME = "view"
HELP = (
    "Serve a page on 127.0.0.1 to play and scrub a recording, read depth, grey and x, y, z under the cursor "
    "and turn each frame's points in 3-D; the first line printed is its address, and Ctrl-C ends it."
)
PROG = f"larkspur {NAME}"


def port_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port from 0 to 65535 (0: any free one), not {text!r}")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "source",
        metavar="SOURCE",
        help="a frame file, a stream file, a directory of *.raw files, or a converted OUT (with its camera)",
    )
    parser.add_argument("--port", metavar="N", type=port_number, default=0, help="the port (default: any free one)")
    parser.add_argument("--no-browser", action="store_true", help="only print the address; open no browser")
    parser.add_argument(
        "--intrinsics",
        metavar="FX,FY,CX,CY",
        type=intrinsics,
        help="the pinhole camera in pixels of frame columns (FX, CX) and rows (FY, CY), for x, y and z "
        "(default: a converted OUT's own)",
    )
    parser.add_argument(
        "--depth-scale",
        metavar="S",
        type=depth_scale,
        help="depth values per metre, e.g. 1000 for millimetres (default: a converted OUT's own)",
    )


def run(args: argparse.Namespace) -> int:
    from ..viewer import Viewer, open_in_browser_soon, open_view_source

    try:
        view = open_view_source(args.source, args.intrinsics, args.depth_scale)
        viewer = Viewer(view, args.port)
    except OSError as error:
        if error.errno in (errno.EADDRINUSE, errno.EACCES) and error.filename is None:
            return report_error(f"cannot listen on port {args.port}: {error.strerror}", prog=PROG)
        return bad_source(error, prog=PROG)
    except ValueError as error:
        return bad_source(error, prog=PROG)
    try:
        write_line(viewer.url)
        if not args.no_browser:
            open_in_browser_soon(viewer.url)
        viewer.serve()
    except KeyboardInterrupt:
        # Ctrl-C is how a viewer is meant to end.
        return 0
    finally:
        viewer.close()
    return 0
