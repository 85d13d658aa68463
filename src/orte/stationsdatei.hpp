// The station file of one forecast hour, "temps_{t}.json": written by the forecast pass, read by
// the point layer. One compact JSON object {"temps":{id:celsius},"wind":{id:[speed,direction]}}.
// Any thread may call these; none takes a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"
#include "orte/stationen.hpp"

// The station file of one hour: temperature in degrees Celsius and [speed, direction] by station id.
struct StationHour {
    std::map<std::string, double> temps;
    std::map<std::string, std::array<double, 2>> wind;
};

// The station file document of one hour.
Json station_hour_document(const StationHour& hour);

// Writes the station file of hour t unless it has no temperature; logs the outcome.
// `station_count` is the number of stations the values were sought for.
void write_station_file(std::int64_t t, const Json& doc, std::size_t station_count);

// The station file of hour h, by station id. Missing or unreadable: empty, silently; not JSON:
// "stationswerte: {}" and empty.
StationValueMap read_station_forecast(std::int64_t hour);

// The values of a station file's text by station id: "temps" {id: number} and "wind"
// {id: [speed, direction]}; anything else counts as absent. Error: the JSON reader's text.
Result<StationValueMap> parse_station_forecast(std::string_view text);
