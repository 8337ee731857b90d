#!/usr/bin/env python3
"""Builds a turbodbc wheel from its unpacked source release for the project's
venv (called by scripts/setup-python).

  build_turbodbc.py SOURCE_DIR WHEEL_DIR

Runs the release's own setup.py with these changes:
  - the Arrow extension compiled as C++20 instead of the release's C++17: the
    Arrow headers of the project's pyarrow need it (std::span,
    std::bit_width); the other extensions stay C++17, which their use of
    Boost.Variant needs;
  - its setup_requires dropped: they would fetch an older pyarrow into the
    source tree, and everything it needs is installed already;
  - the files of each extension compiled in parallel (pybind11's
    ParallelCompile), one job per core;
  - no debug information (CFLAGS=-g0), which halves the compile time.
NumPy and Arrow support are built against the numpy and pyarrow installed in
the running interpreter, so the wheel matches them exactly.
"""
from __future__ import annotations

import os
import runpy
import sys


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, wheels = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.environ["CFLAGS"] = (os.environ.get("CFLAGS", "") + " -g0").strip()

    from pybind11.setup_helpers import ParallelCompile  # noqa: PLC0415
    ParallelCompile(default=os.cpu_count() or 1).install()

    import setuptools  # noqa: PLC0415
    real_setup = setuptools.setup

    def setup(**kwargs):
        kwargs.pop("setup_requires", None)
        for ext in kwargs.get("ext_modules", []):
            if ext.name != "turbodbc_arrow_support":
                continue
            ext.extra_compile_args = [
                "--std=c++20" if a in ("--std=c++17", "-std=c++17") else a
                for a in ext.extra_compile_args]
        return real_setup(**kwargs)

    setuptools.setup = setup
    os.chdir(source)
    sys.path.insert(0, source)
    sys.argv = ["setup.py", "-q", "bdist_wheel", "-d", wheels]
    runpy.run_path(os.path.join(source, "setup.py"), run_name="__main__")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
