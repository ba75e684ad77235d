"""pip's way to the package: the project built with CMake into a staging
folder laid out as one self-contained package (olmcapture/ with the host
library in olmcapture/lib and the plug-ins and simulators in
olmcapture/plugins), which is what pip installs."""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
        return re.search(r"project\(OlmCapture VERSION ([0-9.]+)", cmake.read()).group(1)


class CMakeBuild(build_ext):
    def run(self):
        work = os.path.abspath(self.build_temp)
        build, stage = os.path.join(work, "cmake"), os.path.join(work, "stage")
        shutil.rmtree(stage, ignore_errors=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, *generator,
                               "-DCMAKE_BUILD_TYPE=Release", "-DOLM_BUILD_TESTS=OFF",
                               f"-DOLM_PYTHON={sys.executable}", "-DOLM_PYTHON_INSTALL_DIR=.",
                               "-DCMAKE_INSTALL_LIBDIR=olmcapture/lib", "-DOLM_INSTALL_PLUGINDIR=olmcapture/plugins"])
        subprocess.check_call(["cmake", "--build", build, "-j", str(min(os.cpu_count() or 1, 6))])
        subprocess.check_call(["cmake", "--install", build, "--prefix", stage])
        package = os.path.join(stage, "olmcapture")
        if not os.path.exists(os.path.join(package, "__init__.py")):
            raise RuntimeError("the CMake build made no olmcapture package: see its configure messages")
        target = os.path.join(os.path.abspath(self.build_lib), "olmcapture")
        shutil.rmtree(target, ignore_errors=True)
        # The package, the host library and the plug-ins; not the headers,
        # CMake and pkg-config files that the same install writes.
        shutil.copytree(package, target, ignore=shutil.ignore_patterns("cmake", "pkgconfig"))


setup(
    name="olmcapture",
    version=project_version(),
    description="Fingerprint readers of the Olm capture plug-ins: readers, events and numpy images",
    license="Apache-2.0",
    python_requires=">=3.8",
    install_requires=[],  # numpy: Debian's python3-numpy, not fetched
    ext_modules=[Extension("olmcapture._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
