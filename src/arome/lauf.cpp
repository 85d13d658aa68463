#include "arome/lauf.hpp"

#include <limits>
#include <optional>

#include "arome/durchgang.hpp"
#include "arome/lauf_v1.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/modell.hpp"
#include "holen/stand.hpp"
#include "gemein/text.hpp"

namespace {

constexpr std::int64_t HOUR_SECS = 3600;

// FORECAST_LOCK: one forecast pass at a time, from its first step to its return.
std::mutex& forecast_lock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

// The one place where a model is given its pass.
const ModelPass& model_pass(ForecastModel model) {
    switch (model) {
        case ForecastModel::nwp_v1: return NWP_V1_PASS;
        case ForecastModel::nwp_v2: return NWP_V2_PASS;
    }
    return NWP_V2_PASS;
}

std::optional<Error> resting(std::int64_t t, const ForecastSources& sources) {
    const std::int64_t left = sources.memory->rest_left(t, sources.clock());
    if (left == 0) return std::nullopt;
    return Error{fill("GeoSphere-Abschnitt {} ruht nach Fehlschlag (noch {} s)", t, left)};
}

}  // namespace

Status prepare_forecast_block(std::int64_t block_start, Priority priority) {
    return prepare_forecast_block(block_start, upstream_forecast_sources(priority));
}

Status prepare_forecast_block(std::int64_t t, const ForecastSources& sources) {
    // The requests reach from an hour before the block to its end; a block whose times do not
    // fit in 64 bits cannot be asked for.
    if (t < std::numeric_limits<std::int64_t>::min() + HOUR_SECS ||
        t > std::numeric_limits<std::int64_t>::max() - BLOCK_SECS) {
        return fail(fill("GeoSphere-Abschnitt {} nicht ladbar", t));
    }
    auto model = forecast_model();
    if (!model) return fail(model.error().text);
    const ModelPass& pass = model_pass(*model);

    // A block that failed a moment ago answers at once, without waiting for another block's pass.
    if (auto rest = resting(t, sources)) return std::unexpected(*rest);
    std::lock_guard hold(forecast_lock());
    ForecastGrid grid = load_grid();
    if (pass.block_done(t, grid)) return {};
    // The pass that held the lock meanwhile may have failed for this block.
    if (auto rest = resting(t, sources)) return std::unexpected(*rest);
    const Status result = pass.run(t, std::move(grid), sources);
    if (result) {
        record_success(Upstream::forecast, sources.clock());
    } else if (result.error().retry_after_secs > 0) {
        // Nothing was sent: the budget had no slot. The block is asked for again when the user
        // asks, and the budget answers at once until a slot frees.
    } else {
        sources.memory->record_failure(t, sources.clock());
        record_failure(Upstream::forecast, sources.clock(), result.error().text);
    }
    return result;
}

std::unique_lock<std::mutex> pause_forecast_passes() { return std::unique_lock(forecast_lock()); }
