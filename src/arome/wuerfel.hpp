// The values of one grid-forecast answer: per feature as read (FeatureValues), and laid on the
// grid (ForecastCubes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "arome/gitter.hpp"
#include "gemein/ergebnis.hpp"

// The parameters read from the answer, in this order. RR_ACC is the precipitation: accumulated
// since the model run's start in nwp-v1-1h-2500m ("rr_acc"), the amount of the hour ending at
// the timestamp in nwp-v2-1h-1km ("tp").
enum ForecastParameter : std::size_t { RR_ACC = 0, T2M = 1, U10M = 2, V10M = 3 };
inline constexpr std::size_t PARAMETER_COUNT = 4;
inline constexpr std::array<const char*, PARAMETER_COUNT> PARAMETER_NAMES{"rr_acc", "t2m", "u10m", "v10m"};

// The names under which a model's grid answer carries the parameters; a parameter with an empty
// name is neither read nor given a cube.
using ParameterNames = std::array<std::string_view, PARAMETER_COUNT>;
inline constexpr ParameterNames V1_GRID_PARAMETERS{"rr_acc", "t2m", "u10m", "v10m"};
// nwp-v2-1h-1km: only the precipitation comes from the grid (station values from its time series).
inline constexpr ParameterNames V2_GRID_PARAMETERS{"tp", "", "", ""};

// Where one "data" array of one feature lies in an array of values.
struct DataRun {
    std::uint32_t start = 0;
    std::int32_t length = -1;  // -1: no "data" array

    bool present() const { return length >= 0; }
};

// One feature: "geometry" -> "coordinates" [lon, lat] and "properties" -> "parameters" -> p ->
// "data" for the four parameters. Data elements are 32-bit floats, not-a-number for elements that
// are not numbers and for numbers that are infinite as 32-bit floats.
struct FeatureValues {
    GridPoint position;
    std::array<DataRun, PARAMETER_COUNT> data{};

    std::span<const float> series(ForecastParameter p, const std::vector<float>& values) const {
        const DataRun& run = data[p];
        if (!run.present()) return {};
        return {values.data() + run.start, static_cast<std::size_t>(run.length)};
    }
};

// Per parameter nlat x nlon x ntimes 32-bit floats, element (k, i, j) at (k * nlat + i) * nlon + j;
// not-a-number where no value is known.
struct ForecastCubes {
    std::size_t nlat = 0;
    std::size_t nlon = 0;
    std::size_t ntimes = 0;
    std::array<std::vector<float>, PARAMETER_COUNT> cube;
    // nwp-v2-1h-1km from a NetCDF answer: the snowfall "sf" (mm water equivalent) of each hour, laid
    // out as a cube; empty when the answer has none (the GeoJSON answer never has).
    std::vector<float> snow;

    std::size_t at(std::size_t k, std::size_t i, std::size_t j) const { return (k * nlat + i) * nlon + j; }
    float value(ForecastParameter p, std::size_t k, std::size_t i, std::size_t j) const { return cube[p][at(k, i, j)]; }
    void clear();  // every element not-a-number again
};

// All-missing cubes for a usable grid and ntimes hours, one per named parameter (the others
// stay empty). Fails when they would not fit in memory addresses (a grid of absurd size).
Result<ForecastCubes> make_cubes(const ForecastGrid& grid, std::size_t ntimes,
                                 const ParameterNames& names = V1_GRID_PARAMETERS);

// The cell of the feature placed last, where the search for the next one starts.
struct PlacementHint {
    std::size_t i = 0;
    std::size_t j = 0;
};

// Lays one feature on its nearest cell, if it has a position and an "rr_acc" array: for every
// hour k below ntimes and the length of "rr_acc", each number is stored ("u10m" and "v10m" only
// as a pair), except a negative precipitation (the hub's fill value), which stays missing.
// `values` holds the feature's data runs.
void place_feature(ForecastCubes& cubes, const ForecastGrid& grid, const FeatureValues& f,
                   const std::vector<float>& values, PlacementHint& hint);
