// The forecast pass: downloads the grid forecast of one three-hour block, lays it on the grid and
// writes the block's precipitation images and station files. One pass runs at a time
// (FORECAST_LOCK, held for the whole pass, downloads included).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/leser.hpp"
#include "ergebnis.hpp"
#include "orte/stationen.hpp"

// One request of the download: start relative to the block start, and the parameters asked for
// besides "rr_acc". Every request ends at block start + BLOCK_SECS.
struct DownloadAttempt {
    std::int64_t start_offset;
    bool with_temperature;
    bool with_wind;
};

// Tried in this order; the first that succeeds is used.
inline constexpr std::array<DownloadAttempt, 6> DOWNLOAD_ATTEMPTS{{
    {-3600, true, true},
    {0, true, true},
    {-3600, true, false},
    {0, true, false},
    {-3600, false, false},
    {0, false, false},
}};

// The nwp-v1-1h-2500m grid-forecast request of one attempt below the data hub's base address `base`.
std::string forecast_url(const std::string& base, const DownloadAttempt& attempt, std::int64_t block_start);

// The one nwp-v2-1h-1km grid request of a block: the hourly precipitation "tp" of its four hours
// (4 x 152,847 values, within the hub's limit of 1,000,000 per request).
std::string hourly_forecast_url(const std::string& base, std::int64_t block_start);

// Lays every feature of a document read without a grid on the grid, in document order.
void fill_cubes(ForecastCubes& cubes, const ForecastGrid& grid, const GridDocument& doc);

// Where the pass gets its inputs; the service uses fetch_bytes and station_list.
struct ForecastSources {
    std::function<Result<std::string>(const std::string& url)> fetch;
    std::function<Result<std::vector<Station>>()> stations;
};

ForecastSources upstream_forecast_sources();

// The pass for the block starting at block_start, for the forecast model in use (the DOWNLOAD_ATTEMPTS
// of nwp-v1-1h-2500m; one grid request and the station time series for nwp-v2-1h-1km). Errors: "GeoSphere-Abschnitt {} nicht ladbar",
// "GeoSphere-Antwort ohne Daten", "GeoSphere-Gitter unbrauchbar". Success means the pass ran to
// its end (file writes that failed are only logged).
Status prepare_forecast_block(std::int64_t block_start);

// Holds FORECAST_LOCK for as long as the returned lock lives: no forecast pass writes meanwhile
// (the cache sweep of a running service deletes old forecast files under it).
std::unique_lock<std::mutex> pause_forecast_passes();
Status prepare_forecast_block(std::int64_t block_start, const ForecastSources& sources);
