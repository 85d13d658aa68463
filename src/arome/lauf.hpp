// The forecast pass: downloads the grid forecast of one three-hour block, lays it on the grid and
// writes the block's precipitation images and station files. One pass runs at a time
// (FORECAST_LOCK, held for the whole pass, downloads included). This is the orchestrator: the
// lock, the rest after a failure and the block memory; each model's own pass lives in a file of
// its own behind ModelPass (arome/durchgang.hpp).
#pragma once

#include <cstdint>
#include <mutex>

#include "arome/quellen.hpp"
#include "gemein/ergebnis.hpp"
#include "holen/abruf.hpp"

// The pass for the block starting at block_start, for the forecast model in use (the DOWNLOAD_ATTEMPTS
// of nwp-v1-1h-2500m; one grid request and the station time series for nwp-v2-1h-1km). Errors: "GeoSphere-Abschnitt {} nicht ladbar",
// "GeoSphere-Antwort ohne Daten", "GeoSphere-Gitter unbrauchbar", and within FAILED_BLOCK_REST_SECS
// of one of these, at once and without a request, "GeoSphere-Abschnitt {} ruht nach Fehlschlag
// (noch {} s)". Success means the pass ran to its end (file writes that failed are only logged).
//
// nwp-v2-1h-1km: a block whose four hours have fresh images (or got none from a grid answer
// within FRESH_SECS) is not asked for again; its station files, when not all fresh, are asked for
// on their own (the time series only), at most every STATION_RETRY_SECS.
Status prepare_forecast_block(std::int64_t block_start, Priority priority = Priority::foreground);

// Holds FORECAST_LOCK for as long as the returned lock lives: no forecast pass writes meanwhile
// (the cache sweep of a running service deletes old forecast files under it).
std::unique_lock<std::mutex> pause_forecast_passes();
Status prepare_forecast_block(std::int64_t block_start, const ForecastSources& sources);
