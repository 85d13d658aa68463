#include "dienst/index.hpp"

#include "arome/gitter.hpp"
#include "holen/radar.hpp"
#include "zeit/zeit.hpp"

namespace {

Json frame(const char* kind, std::int64_t t) { return Json{{"kind", kind}, {"label", local_label(t)}, {"t", t}}; }

}  // namespace

Json index_document(std::int64_t now, const std::vector<std::int64_t>& radar_times, const Json& bounds) {
    Json frames = Json::array();
    for (std::int64_t t : radar_times) {
        if (t >= now - INDEX_PAST_WINDOW_SECS) frames.push_back(frame("past", t));
    }
    // From the next full hour on; the current hour is never a forecast frame.
    for (std::int64_t h = now - now % INDEX_FORECAST_STEP_SECS + INDEX_FORECAST_STEP_SECS;
         h < now + INDEX_FORECAST_HORIZON_SECS; h += INDEX_FORECAST_STEP_SECS) {
        frames.push_back(frame("fcst", h));
    }
    return Json{{"bounds", bounds.is_object() ? bounds : Json::object()},
                {"frames", std::move(frames)},
                {"generated", now},
                {"vienna", Json::array({48.2082, 16.3738})}};
}

std::string build_index_document(std::int64_t now) {
    // The refresh logs its own failure; one still under way swaps in its table for a later request.
    refresh_radar_frames_for_index(now_unix, INDEX_FRAME_LIST_WAIT);
    return write_json(index_document(now, radar_frame_times(), grid_bounds()));
}

Response serve_index() { return json_response(build_index_document(now_unix())); }
