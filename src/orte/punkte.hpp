// The temperature and wind point layer /points/{t}.json.
#pragma once

#include <cstdint>
#include <string_view>

#include "dienst/antwort.hpp"

Response serve_points(std::int64_t t, std::string_view query);
