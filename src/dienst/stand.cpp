/*
 * Builds the status JSON in two steps: status_document works only from the time and states passed
 * in, and serve_status feeds it the current ones and adds the tile note.
 */
#include "dienst/stand.hpp"

#include "holen/grundkarte.hpp"
#include "holen/upstream.hpp"
#include "zeit/zeit.hpp"

namespace {

// Tests for presence, not value, so a stored time of 0 is written as 0 and not as null.
Json time_or_null(const std::optional<std::int64_t>& t) { return t ? Json(*t) : Json(nullptr); }

Json upstream_document(const UpstreamState& state) {
    return Json{{"ok", time_or_null(state.ok)},
                {"failed", time_or_null(state.failed)},
                {"error", state.error.empty() ? Json(nullptr) : Json(state.error)}};
}

Json forecast_document(const UpstreamState& state) {
    Json doc = upstream_document(state);
    doc["run"] = time_or_null(state.run);
    return doc;
}

}  // namespace

Json status_document(std::int64_t now, const UpstreamStates& states) {
    return Json{{"now", now},
                {"radar", upstream_document(states.radar)},
                {"forecast", forecast_document(states.forecast)},
                {"tiles", upstream_document(states.tiles)},
                {"nowcast", upstream_document(states.nowcast)}};
}

Response serve_status() {
    Json doc = status_document(now_unix(), upstream_states());
    auto refused = contact_refusal(osm_base());
    // The key is set even without a refusal, so the route's "tiles" object has "note" in every
    // reply.
    doc["tiles"]["note"] = refused ? Json(*refused) : Json(nullptr);
    return json_response(write_json(doc));
}
