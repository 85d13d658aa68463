// What every forecast model's pass offers the orchestrator (arome/lauf), and the steps the passes
// share. A model's pass lives in a file of its own (arome/lauf_v1.cpp, arome/lauf_v2.cpp) and is
// chosen in one place, model_pass() in arome/lauf.cpp. Both functions run with FORECAST_LOCK held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arome/geojson.hpp"
#include "arome/gitter.hpp"
#include "arome/quellen.hpp"
#include "gemein/ergebnis.hpp"
#include "orte/stationen.hpp"

struct ModelPass {
    // Whether the block needs no pass at all (its files are fresh): answered before the block's
    // rest is looked at, and then with success and nothing recorded.
    bool (*block_done)(std::int64_t block_start, const ForecastGrid& grid);
    // The pass of a block that is neither done nor resting, on the grid as it is known (possibly
    // not usable). Errors as prepare_forecast_block gives them.
    Status (*run)(std::int64_t block_start, ForecastGrid grid, const ForecastSources& sources);
};

// --- Steps the passes share ---

// Whether any of the answer's times can be read.
bool any_time(const std::vector<std::string>& timestamps);

// A failed request, logged, unless it was never sent because the data hub's budget had no slot
// (the budget logs those once per episode).
void log_fetch_failure(const Error& error);

// The pass's own failure text "GeoSphere-Abschnitt {} nicht ladbar", telling when to try again if
// the cause was the budget.
Error block_failure(std::int64_t block_start, const Error& cause);

// A document read without a grid (none known yet, or an unusual member order) laid on the grid,
// which is built from its features first when none is known. Error: "GeoSphere-Gitter unbrauchbar".
Status lay_on_grid(GridDocument& doc, ForecastGrid& grid, const ParameterNames& names);

// The station list, or none (its failure logged unless the budget had no slot).
std::vector<Station> station_list_or_none(const ForecastSources& sources);
