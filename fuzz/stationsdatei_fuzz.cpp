// The station files temps_{t}.json: any bytes as their content, and the point objects the point
// layer makes of the values read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gemein/json.hpp"
#include "punkte/punkte.hpp"
#include "orte/stationsdatei.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto values = parse_station_forecast(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!values) return 0;
    std::vector<Json> points;
    for (const auto& [id, v] : *values) {
        PointWeather w{v.temperature, v.wind_speed, v.wind_direction, std::nullopt};
        if (auto o = point_object(48.2, 16.4, w)) points.push_back(std::move(*o));
    }
    // The document served from them is valid JSON.
    if (!parse_json(points_document(points))) std::abort();
    return 0;
}
