// The TAWES station metadata: any bytes as the answer of the metadata request, read against a
// small places list, then the measurement URL built from the stations.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "gemein/json.hpp"
#include "orte/stationen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document) return 0;
    static const std::vector<Place> places = {
        {47.07, 15.44, 300000}, {48.21, 16.37, 2000000}, {48.3, 14.29, 200000}, {48.3, 16.5, 900}};
    std::string parameter = read_temperature_parameter(*document);
    if (parameter.size() != 2) std::abort();
    std::vector<Station> stations = read_stations(*document, places);
    for (const Station& s : stations) {
        if (s.id.empty() || !(s.weight >= STATION_MIN_WEIGHT)) std::abort();
    }
    (void)station_values_url("http://127.0.0.1:9/v1/station/current/tawes-v1-10min", parameter, stations);
    return 0;
}
