#include "arome/durchgang.hpp"

#include <algorithm>

#include "arome/wuerfel.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

bool any_time(const std::vector<std::string>& timestamps) {
    return std::any_of(timestamps.begin(), timestamps.end(),
                       [](const std::string& t) { return parse_timestamp(t).has_value(); });
}

void log_fetch_failure(const Error& error) {
    if (error.retry_after_secs == 0) log_line(fill("geosphere: {}", error.text));
}

Error block_failure(std::int64_t t, const Error& cause) {
    Error e{fill("GeoSphere-Abschnitt {} nicht ladbar", t)};
    e.retry_after_secs = cause.retry_after_secs;
    return e;
}

Status lay_on_grid(GridDocument& doc, ForecastGrid& grid, const ParameterNames& names) {
    if (doc.cubes) return {};
    if (!grid.usable()) {
        std::vector<GridPoint> points;
        points.reserve(doc.features.size());
        for (const FeatureValues& f : doc.features) points.push_back(f.position);
        auto built = build_grid(points);
        if (!built) return fail("GeoSphere-Gitter unbrauchbar");
        grid = std::move(*built);
    }
    auto cubes = make_cubes(grid, doc.timestamps.size(), names);
    if (!cubes) return fail("GeoSphere-Gitter unbrauchbar");
    fill_cubes(*cubes, grid, doc);
    doc.cubes = std::move(*cubes);
    return {};
}

std::vector<Station> station_list_or_none(const ForecastSources& sources) {
    auto list = sources.stations();
    if (list) return std::move(*list);
    if (list.error().retry_after_secs == 0) log_line(fill("stationen: {}", list.error().text));
    return {};
}
