// The pass of the discontinued model nwp-v1-1h-2500m: up to six GeoJSON requests of the block,
// precipitation ("rr_acc"), temperature and wind all from the grid answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "arome/durchgang.hpp"

// One request of the download: start relative to the block start, and the parameters asked for
// besides "rr_acc". Every request ends at block start + BLOCK_SECS.
struct DownloadAttempt {
    std::int64_t start_offset;
    bool with_temperature;
    bool with_wind;
};

// Tried in this order; the first that succeeds is used.
inline constexpr std::array<DownloadAttempt, 6> DOWNLOAD_ATTEMPTS{{
    {-3600, true, true},
    {0, true, true},
    {-3600, true, false},
    {0, true, false},
    {-3600, false, false},
    {0, false, false},
}};

// The nwp-v1-1h-2500m grid-forecast request of one attempt below the data hub's base address `base`.
std::string forecast_url(const std::string& base, const DownloadAttempt& attempt, std::int64_t block_start);

// Done when every hour of the block has a fresh image and station file; else the DOWNLOAD_ATTEMPTS
// in order, the first answer that arrives used.
extern const ModelPass NWP_V1_PASS;
