#!/usr/bin/env python3
"""Builds data/cities.json from the GeoNames extract cities5000.zip.

Output: a compact JSON array of [latitude, longitude, population], coordinates rounded to four
decimals, population as an integer, largest population first (ties by geonameid), one trailing
newline. Rows with population 0 are left out.

City districts: GeoNames marks sections of a city as feature code PPLX (the districts of Vienna,
Berlin or Munich, the suburbs of Sydney). A district is left out when a place that is not a
district and has at least the district's population lies within 0.18 degrees of latitude and
0.28 degrees of longitude of it: the window in which a weather station looks for its largest
nearby place. Such a district only repeats its city: on the map it is one more point with the
city's weather, and as a station weight it lends a city's district population to stations
outside the city. Districts without such a neighbour stand for places of their own (many
Australian towns are coded PPLX) and are kept. --keep-districts keeps every district.

Standard library only:  python3 scripts/make_cities.py cities5000.zip data/cities.json
"""

import argparse
import bisect
import io
import json
import sys
import zipfile

LAT_WINDOW = 0.18
LON_WINDOW = 0.28

# Columns of cities5000.txt (tab-separated, no header).
GEONAMEID, LATITUDE, LONGITUDE, FEATURE_CODE, POPULATION = 0, 4, 5, 7, 14


def read_rows(zip_path):
    with zipfile.ZipFile(zip_path) as archive:
        with archive.open("cities5000.txt") as member:
            for line in io.TextIOWrapper(member, encoding="utf-8", newline="\n"):
                fields = line.rstrip("\n").split("\t")
                if len(fields) != 19:
                    sys.exit("unexpected row with %d columns" % len(fields))
                yield {
                    "id": int(fields[GEONAMEID]),
                    "lat": round(float(fields[LATITUDE]), 4),
                    "lon": round(float(fields[LONGITUDE]), 4),
                    "code": fields[FEATURE_CODE],
                    "population": int(fields[POPULATION]),
                }


def repeats_a_city(district, cities, city_lats):
    """True when a non-district place of at least the district's population lies in its window."""
    i = bisect.bisect_left(city_lats, district["lat"] - LAT_WINDOW)
    while i < len(cities) and cities[i]["lat"] <= district["lat"] + LAT_WINDOW:
        city = cities[i]
        if abs(city["lon"] - district["lon"]) <= LON_WINDOW and city["population"] >= district["population"]:
            return True
        i += 1
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("zip", help="cities5000.zip")
    parser.add_argument("out", help="output file, e.g. data/cities.json")
    parser.add_argument("--keep-districts", action="store_true", help="keep every PPLX row")
    args = parser.parse_args()

    rows = [r for r in read_rows(args.zip) if r["population"] > 0]
    kept = rows
    if not args.keep_districts:
        cities = sorted((r for r in rows if r["code"] != "PPLX"), key=lambda r: r["lat"])
        city_lats = [r["lat"] for r in cities]
        kept = [r for r in rows if r["code"] != "PPLX" or not repeats_a_city(r, cities, city_lats)]
    kept.sort(key=lambda r: (-r["population"], r["id"]))

    with open(args.out, "w", encoding="ascii", newline="\n") as out:
        json.dump([[r["lat"], r["lon"], r["population"]] for r in kept], out, separators=(",", ":"))
        out.write("\n")
    districts = sum(1 for r in rows if r["code"] == "PPLX")
    print("%d rows with population, %d districts, %d places written" % (len(rows), districts, len(kept)),
          file=sys.stderr)


if __name__ == "__main__":
    main()
