// The places file cities.json: any bytes as its content.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orte/orte.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto list = parse_places(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!list) return 0;
    if (list->in_file_order.size() != list->by_latitude.size()) std::abort();
    for (std::size_t i = 1; i < list->by_latitude.size(); ++i) {
        if (list->by_latitude[i].lat < list->by_latitude[i - 1].lat) std::abort();
    }
    return 0;
}
