"""Prints requirements of pyproject.toml, one a line, for pip: the
[build-system] requirements, or with --group NAME that dependency group."""

import argparse
import pathlib

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.9 and 3.10
    import tomli as tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--group", help="a table of [dependency-groups] instead of the build requirements")
    arguments = parser.parse_args()
    with PYPROJECT.open("rb") as file:
        project = tomllib.load(file)
    if arguments.group:
        requirements = project["dependency-groups"][arguments.group]
    else:
        requirements = project["build-system"]["requires"]
    for requirement in requirements:
        print(requirement)


if __name__ == "__main__":
    main()
