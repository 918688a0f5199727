"""pip install . (and python3 -m build --wheel): the module pyx, built by the
project's CMake for the interpreter that runs this build.  The library goes
inside the module (a static build), so the wheel needs nothing else."""
import os
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "include", "pyx_version.h")) as f:
        return re.search(r'#define PYX_VERSION_STRING "([^"]+)"', f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        out = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_SHARED_LIBS=OFF", "-DPYX_PYTHON=ON", "-DPYX_BUILD_TESTS=OFF",
            "-DPYX_BUILD_TOOLS=OFF", "-DPYX_BUILD_EXAMPLES=OFF", "-DPYX_INSTALL=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", build, "--target", "pyx_python", "-j", jobs])
        built = os.path.join(build, "python", "package", "pyx",
                             os.path.basename(self.get_ext_fullpath(ext.name)))
        os.makedirs(out, exist_ok=True)
        self.copy_file(built, self.get_ext_fullpath(ext.name))


setup(version=version(), ext_modules=[Extension("pyx._pyx", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
