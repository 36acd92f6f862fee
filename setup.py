"""Builds libkelvarin.so and the kelvarin tool with CMake and packs both
inside the Python package: kelvarin/libkelvarin.so, which _native loads, and
kelvarin/bin/kelvarin, which the kelvarin command runs."""

import os
import pathlib
import re
import shutil
import subprocess

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

ROOT = pathlib.Path(__file__).resolve().parent
# setuptools would build in build/ itself, where a checkout keeps its CMake build.
BUILD_BASE = str(ROOT / "build" / "python-package")


def header_version():
    """MAJOR.MINOR.PATCH from include/kelvarin.h, the one place it is written."""
    text = (ROOT / "include" / "kelvarin.h").read_text(encoding="utf-8")
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        found = re.search(rf"^#define KV_VERSION_{part} (\d+)\s*$", text, re.MULTILINE)
        if found is None:
            raise RuntimeError(f"include/kelvarin.h defines no KV_VERSION_{part}")
        parts.append(found.group(1))
    return ".".join(parts)


class BuildWithCMake(build_py):
    """Copies the Python sources, then builds the library and the tool and
    places them inside the built package."""

    def run(self):
        super().run()
        cmake_dir = pathlib.Path(self.get_finalized_command("build").build_temp).resolve() / "cmake"
        # A configured CMake tree to build in instead, e.g. the test command's
        # own, so that packaging does not compile the library a second time.
        if os.environ.get("KELVARIN_CMAKE_BUILD"):
            cmake_dir = pathlib.Path(os.environ["KELVARIN_CMAKE_BUILD"]).resolve()
        if not (cmake_dir / "CMakeCache.txt").is_file():
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            self._cmake(["-S", str(ROOT), "-B", str(cmake_dir), *generator, "-DCMAKE_BUILD_TYPE=Release",
                         "-DKV_TESTS=OFF", "-DKV_BENCH=OFF", "-DKV_FUZZ=OFF"])
        self._cmake(["--build", str(cmake_dir), "--target", "kelvarin", "kelvarin_cli"])
        package = pathlib.Path(self.build_lib) / "kelvarin"
        # The real file, not the soname links: a wheel holds no symbolic links.
        self._place(cmake_dir / "libkelvarin.so", package / "libkelvarin.so")
        self._place(cmake_dir / "tools" / "kelvarin", package / "bin" / "kelvarin")

    def _cmake(self, arguments):
        self.announce("cmake " + " ".join(arguments), level=2)
        subprocess.run(["cmake", *arguments], check=True)

    @staticmethod
    def _place(built, target):
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built.resolve(), target)
        os.chmod(target, 0o755)


class NativeDistribution(Distribution):
    """Carries native files, so it installs where platform code goes."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """The package loads its library through ctypes, so the wheel is bound to
    the platform but not to a Python version or ABI."""

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


os.makedirs(BUILD_BASE, exist_ok=True)
setup(
    version=header_version(),
    distclass=NativeDistribution,
    cmdclass={"build_py": BuildWithCMake, "bdist_wheel": PlatformWheel},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
