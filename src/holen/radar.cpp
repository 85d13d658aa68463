#include "holen/radar.hpp"

Status refresh_radar_frames(bool) { return fail("noch nicht gebaut"); }
std::vector<std::int64_t> radar_frame_times() { return {}; }
Response serve_radar_tile(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    return not_built_yet("Radar");
}
