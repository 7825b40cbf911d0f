#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Does nothing when everything is already there.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -d /usr/include/gtest ] || need+=(libgtest-dev)
[ -d /usr/include/benchmark ] || need+=(libbenchmark-dev)
/usr/bin/python3 -c 'import vtk' >/dev/null 2>&1 || need+=(python3-vtk9)
# MPI (the distributed programs and their tests).
command -v mpirun >/dev/null || need+=(openmpi-bin)
[ -f /usr/lib/x86_64-linux-gnu/openmpi/include/mpi.h ] || dpkg -s libopenmpi-dev >/dev/null 2>&1 || need+=(libopenmpi-dev)
# The Python module and its tests and example.
[ -f /usr/include/pybind11/pybind11.h ] || need+=(pybind11-dev)
dpkg -s python3-pybind11 >/dev/null 2>&1 || need+=(python3-pybind11)
dpkg -s python3-dev >/dev/null 2>&1 || need+=(python3-dev)
for mod in numpy scipy matplotlib pytest; do
  /usr/bin/python3 -c "import $mod" >/dev/null 2>&1 || need+=(python3-$mod)
done
# Field formats (vximport): PROJ for coordinates (cs2cs checks it), GDAL for
# terrain rasters, and GDAL's Python bindings for the field example's raster.
[ -f /usr/include/proj.h ] || need+=(libproj-dev)
command -v cs2cs >/dev/null || need+=(proj-bin)
[ -f /usr/include/gdal/gdal.h ] || need+=(libgdal-dev)
command -v gdal_translate >/dev/null || need+=(gdal-bin)
/usr/bin/python3 -c 'from osgeo import gdal' >/dev/null 2>&1 || need+=(python3-gdal)
# The check that a Python run from arrays opens no file for writing.
command -v strace >/dev/null || need+=(strace)
# Packaging of the suite (cpack -G DEB uses dpkg-deb and file).
command -v dpkg-deb >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
# Headless browser for the test of the HTML run report.
[ -x /usr/bin/chromium ] || need+=(chromium)
[ -x /usr/bin/chromedriver ] || need+=(chromium-driver)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
