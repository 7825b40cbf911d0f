"""Build backend of the vorlex wheel (PEP 517), standard library only.

Configures the source tree with CMake for the running interpreter, builds the
extension target _vorlex (with the libraries it links) and writes a wheel
holding vorlex/__init__.py and the extension.  Settings from the environment:

  VX_CMAKE_ARGS   extra arguments for the CMake configuration (split at blanks),
                  e.g. "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  VX_BUILD_DIR    the CMake build folder (default: a folder under the system's
                  temporary folder, removed afterwards)
  VX_BUILD_JOBS   parallel compile jobs (default: the processors)
"""

import base64
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
NAME = "vorlex"
VERSION = "5.0.0"
SUMMARY = "Gravity forward modelling, sensitivity and inversion on rectilinear tensor meshes"


def _tag():
    impl = "cp" if sys.implementation.name == "cpython" else sys.implementation.name[:2]
    py = "%s%d%d" % (impl, sys.version_info[0], sys.version_info[1])
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return py, py, plat


def _metadata():
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: >=3.8\n"
            "Requires-Dist: numpy\n" % (NAME, VERSION, SUMMARY))


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _dist_info():
    return "%s-%s.dist-info" % (NAME, VERSION)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    d = Path(metadata_directory) / _dist_info()
    d.mkdir(parents=True, exist_ok=True)
    (d / "METADATA").write_text(_metadata())
    return d.name


def _build_extension(build_dir):
    """Configures and builds _vorlex for this interpreter; returns the extension's path."""
    args = ["cmake", "-S", str(SOURCE), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
            "-DVX_BUILD_TESTS=OFF", "-DVX_PYTHON=ON", "-DPython3_EXECUTABLE=" + sys.executable]
    args += os.environ.get("VX_CMAKE_ARGS", "").split()
    subprocess.run(args, check=True, stdout=sys.stderr)
    jobs = os.environ.get("VX_BUILD_JOBS", str(os.cpu_count() or 1))
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "_vorlex", "--parallel", jobs], check=True,
                   stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    ext = Path(build_dir) / "python" / "vorlex" / ("_vorlex" + suffix)
    if not ext.is_file():
        found = sorted((Path(build_dir) / "python" / "vorlex").glob("_vorlex*.so"))
        if not found:
            raise RuntimeError("the build made no extension _vorlex in %s" % ext.parent)
        ext = found[0]
    return ext


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    py, abi, plat = _tag()
    given = os.environ.get("VX_BUILD_DIR")
    build_dir = Path(given) if given else Path(tempfile.mkdtemp(prefix="vorlex-build-"))
    try:
        ext = _build_extension(build_dir)
        files = [("vorlex/__init__.py", (SOURCE / "python" / "vorlex" / "__init__.py").read_bytes()),
                 ("vorlex/" + ext.name, ext.read_bytes())]
    finally:
        if not given:
            shutil.rmtree(build_dir, ignore_errors=True)
    info = _dist_info()
    files.append((info + "/METADATA", _metadata().encode()))
    files.append((info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: vorlex build_backend\nRoot-Is-Purelib: false\n"
                                    "Tag: %s-%s-%s\n" % (py, abi, plat)).encode()))
    record = [_record_line(a, d) for a, d in files] + [info + "/RECORD,,"]
    files.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))
    wheel_name = "%s-%s-%s-%s-%s.whl" % (NAME, VERSION, py, abi, plat)
    path = Path(wheel_directory) / wheel_name
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, data in files:
            zi = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            zi.external_attr = (0o755 if arcname.endswith(".so") else 0o644) << 16
            z.writestr(zi, data, zipfile.ZIP_DEFLATED)
    return wheel_name
