// The Open-Meteo answer: any bytes as the answer of one batch request, each result read as the
// refresh reads it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gemein/json.hpp"
#include "orte/orte.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document) return 0;
    if (document->is_array()) {
        for (const Json& result : *document) (void)read_place_forecast(result, 1700000000);
    } else {
        PlaceForecast forecast = read_place_forecast(*document, 1700000000);
        if (forecast.fetched_at != 1700000000) std::abort();
    }
    return 0;
}
