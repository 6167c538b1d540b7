"""The extension stackcorr.native for `pip install .`: CMake configures this
tree with STACKCORR_PYTHON_PACKAGE=ON (the kernels, the core library and
the pybind11 module over them, nothing else) for the Python pip runs, and
builds the module into the wheel's stackcorr folder. The metadata is in
pyproject.toml."""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, os.cpu_count() or 1)))
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                        "-DSTACKCORR_BUILD_HOST=OFF", "-DSTACKCORR_PYTHON_PACKAGE=ON",
                        f"-DSTACKCORR_PYTHON={sys.executable}", f"-DSTACKCORR_PACKAGE_OUTPUT={target}"],
                       check=True)
        subprocess.run(["cmake", "--build", build, "--target", "stackcorr_native", "-j", jobs], check=True)


setup(ext_modules=[CMakeExtension("stackcorr.native")], cmdclass={"build_ext": CMakeBuild})
