// The timestamp parser of the grid-forecast answer, and the labels made from what it returns (the
// forecast pass writes local_label of every parsed hour into its log lines).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zeit/zeit.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TZ", "Europe/Vienna", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = parse_timestamp(text);
    if (!t) return 0;
    std::string label = local_label(*t);
    std::string stamp = utc_minute_stamp(*t);
    if (label.size() < 8 || stamp.size() < 16) std::abort();
    return 0;
}
