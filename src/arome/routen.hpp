// The forecast routes /fcst/{t}.png and /bounds.json, and the prefetch of the next block.
#pragma once

#include <cstdint>
#include <string_view>

#include "dienst/antwort.hpp"

Response serve_forecast_image(std::int64_t t);
Response serve_bounds(std::string_view query);
