// The TAWES measurements: any bytes as the answer of the measurement request.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gemein/json.hpp"
#include "orte/stationen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document) return 0;
    for (std::string_view parameter : {"TL", "tl"}) {
        for (const auto& [id, values] : read_station_values(*document, parameter)) {
            if (!values.temperature && !values.wind_speed) std::abort();
            // Stored values are written into served documents later: a rounded direction is whole.
            if (values.wind_direction && std::isfinite(*values.wind_direction) &&
                *values.wind_direction != std::round(*values.wind_direction)) {
                std::abort();
            }
        }
    }
    return 0;
}
