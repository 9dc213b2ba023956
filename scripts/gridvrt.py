#!/usr/bin/env python3
"""Writes a GDAL sidecar beside each binary double grid the model wrote, named by the grid's file name with
.vrt appended (gwstand.bin.vrt beside gwstand.bin), so that gdalinfo, gdal_translate and QGIS open it:
    python3 scripts/gridvrt.py examples/basin/output/*.bin

A binary double grid holds a header of 12 little-endian doubles (ncols, nrows, xllcorner, yllcorner,
cellsize, nodata = -9999, then count, minimum, maximum, sum, mean and standard deviation of its values),
then nrows rows of ncols doubles, the northern row first, each row from west to east.
"""
import os
import struct
import sys


def header(path):
    with open(path, "rb") as f:
        h = struct.unpack("<12d", f.read(96))
    # A stack (several values per cell) has the same header: its size tells it apart.
    if h[5] != -9999.0 or os.path.getsize(path) != 96 + 8 * int(h[0]) * int(h[1]):
        raise ValueError(f"{path}: no binary double grid")
    return h


def write_vrt(path):
    h = header(path)
    ncols, nrows, x, y, cs = int(h[0]), int(h[1]), h[2], h[3], h[4]
    with open(path + ".vrt", "w") as f:
        f.write(f'<VRTDataset rasterXSize="{ncols}" rasterYSize="{nrows}">\n'
                f' <GeoTransform>{x!r}, {cs!r}, 0, {y + nrows * cs!r}, 0, {-cs!r}</GeoTransform>\n'
                f' <VRTRasterBand dataType="Float64" band="1" subClass="VRTRawRasterBand">\n'
                f'  <SourceFilename relativeToVRT="1">{os.path.basename(path)}</SourceFilename>\n'
                f'  <NoDataValue>-9999</NoDataValue>\n'
                f'  <ImageOffset>96</ImageOffset><PixelOffset>8</PixelOffset><LineOffset>{8 * ncols}</LineOffset>\n'
                f'  <ByteOrder>LSB</ByteOrder>\n'
                f' </VRTRasterBand>\n</VRTDataset>\n')


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for name in sys.argv[1:]:
        write_vrt(name)
