# Sourced by the tools: makes the project's virtual environment .venv when it
# is missing or broken, and puts it first on PATH, so that python3, pip,
# cmake, ninja and nox below are the venv's.
#
# The venv is made with the first python3 on PATH: a pyenv or other
# interpreter where one comes first, Debian's /usr/bin/python3 otherwise.
# Debian's Python is never installed into (it is externally managed), and
# its venv module comes with the python3-venv package, installed when
# missing.
project_venv="$PWD/.venv"
# A venv whose pip is gone (an upgrade of pip interrupted between removing
# the old one and installing the new) is made again, as one whose
# interpreter no longer runs is.
if ! "$project_venv/bin/python3" -m pip --version >/dev/null 2>&1; then
  base_python="$(command -v python3 || echo /usr/bin/python3)"
  rm -rf "$project_venv"
  if ! "$base_python" -m venv "$project_venv" >/dev/null 2>&1; then
    rm -rf "$project_venv"
    bash tools/apt_install.sh python3-venv
    "$base_python" -m venv "$project_venv"
  fi
  echo "Made the virtual environment .venv with $("$project_venv/bin/python3" -c 'import sys; print(sys.version.split()[0])') ($base_python)"
fi
export VIRTUAL_ENV="$project_venv"
export PATH="$project_venv/bin:$PATH"
hash -r
