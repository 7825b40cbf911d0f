#!/usr/bin/env python3
"""Makes the synthetic field data of the survey-import example in a folder:

  stations.csv  225 gravity stations as a field crew lists them: station
                number, longitude and latitude (WGS 84), ground elevation (m)
                and the complete Bouguer anomaly (mGal) of two buried
                spheres, with 0.02 mGal of seeded noise;
  dem.tif       a terrain model in longitude and latitude (WGS 84), as
                national DEMs often come: a hill on a gentle slope, about
                35 m cells, written with GDAL's Python bindings.

The survey lies in UTM zone 33N around 500000 E, 5205000 N (15 E, 47 N).
Usage: make_data.py [folder]   (default: the current folder)
"""

import os
import sys

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()

E0, N0 = 500000.0, 5205000.0      # survey centre, UTM 33N (metres)
SPHERES = [  # easting, northing, elevation of the centre (m), radius (m), density contrast (g/cm3)
    (499800.0, 5205100.0, 760.0, 120.0, 0.30),
    (500300.0, 5204800.0, 700.0, 150.0, -0.20),
]
G = 6.674e-11


def ground(e, n):
    """The terrain: a hill of 60 m on a slope rising 10 m per km to the east."""
    r2 = (e - (E0 + 150.0)) ** 2 + (n - (N0 - 100.0)) ** 2
    return 1000.0 + 0.01 * (e - E0) + 60.0 * np.exp(-r2 / (2 * 500.0 ** 2))


def bouguer(e, n, z):
    """gz (mGal, positive down) of the spheres at the points."""
    gz = np.zeros_like(e)
    for se, sn, sz, radius, rho in SPHERES:
        mass = 4.0 / 3.0 * np.pi * radius ** 3 * rho * 1000.0
        dx, dy, dz = e - se, n - sn, z - sz
        gz += G * mass * dz / (dx * dx + dy * dy + dz * dz) ** 1.5 * 1e5
    return gz


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20261214)
    wgs84, utm = osr.SpatialReference(), osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    utm.ImportFromEPSG(32633)
    for s in (wgs84, utm):
        s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)   # longitude, latitude
    to_geo = osr.CoordinateTransformation(utm, wgs84)
    to_utm = osr.CoordinateTransformation(wgs84, utm)

    # Stations: a 15 x 15 grid of 80 m, each moved by up to 15 m in the field.
    g = (np.arange(15) - 7) * 80.0
    e, n = np.meshgrid(E0 + g, N0 + g)
    e = e.ravel() + rng.uniform(-15, 15, e.size)
    n = n.ravel() + rng.uniform(-15, 15, n.size)
    z = ground(e, n)
    gz = bouguer(e, n, z + 0.5) + 0.02 * rng.standard_normal(e.size)   # the meter 0.5 m above the ground
    with open(os.path.join(folder, "stations.csv"), "w") as f:
        f.write("# synthetic gravity survey: complete Bouguer anomaly, reduction density 2.67 g/cm3\n")
        f.write("station,longitude,latitude,elevation,bouguer\n")
        for k in range(e.size):
            lon, lat, _ = to_geo.TransformPoint(float(e[k]), float(n[k]))
            f.write("%d,%.8f,%.8f,%.2f,%.4f\n" % (k + 1, lon, lat, z[k], gz[k]))

    # The terrain in degrees over about 8 km x 8 km around the survey.
    lon0, lat0, _ = to_geo.TransformPoint(E0 - 4000.0, N0 + 4000.0)
    dlon, dlat = 0.00045, 0.0003
    ncol, nrow = 240, 270
    lon = lon0 + dlon * (np.arange(ncol) + 0.5)
    lat = lat0 - dlat * (np.arange(nrow) + 0.5)
    dem = np.empty((nrow, ncol))
    for r in range(nrow):
        pts = to_utm.TransformPoints([(float(x), float(lat[r])) for x in lon])
        pe = np.array([p[0] for p in pts])
        pn = np.array([p[1] for p in pts])
        dem[r] = ground(pe, pn)
    ds = gdal.GetDriverByName("GTiff").Create(os.path.join(folder, "dem.tif"), ncol, nrow, 1, gdal.GDT_Float32)
    ds.SetGeoTransform((lon0, dlon, 0.0, lat0, 0.0, -dlat))
    ds.SetProjection(wgs84.ExportToWkt())
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(-9999.0)
    band.WriteArray(dem.astype(np.float32))
    ds = None
    print(" %d stations in stations.csv, a %d x %d terrain raster in dem.tif (%s)" % (e.size, ncol, nrow, folder))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
