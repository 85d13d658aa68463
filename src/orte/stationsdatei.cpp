#include "orte/stationsdatei.hpp"

#include "holen/dateien.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

Json station_hour_document(const StationHour& hour) {
    Json temps = Json::object(), wind = Json::object();
    for (const auto& [id, t] : hour.temps) temps[id] = t;
    for (const auto& [id, w] : hour.wind) wind[id] = Json::array({w[0], w[1]});
    Json doc = Json::object();
    doc["temps"] = std::move(temps);
    doc["wind"] = std::move(wind);
    return doc;
}

void write_station_file(std::int64_t t, const Json& doc, std::size_t station_count) {
    if (doc["temps"].empty()) {
        log_line(fill("temps {}: nichts gefunden ({} Stationen im Gitter)", local_label(t), station_count));
    } else if (auto written = write_file_atomic(station_file_path(t), write_json(doc)); !written) {
        log_line(fill("temps schreiben: {}", written.error().text));
    }
}

StationValueMap read_station_forecast(std::int64_t hour) {
    auto text = read_file(station_file_path(hour));
    if (!text) return {};
    auto values = parse_station_forecast(*text);
    if (!values) {
        log_line(fill("stationswerte: {}", values.error().text));
        return {};
    }
    return std::move(*values);
}

Result<StationValueMap> parse_station_forecast(std::string_view text) {
    StationValueMap values;
    auto doc = parse_json(text);
    if (!doc) return std::unexpected(doc.error());
    if (const Json* temps = object_member(*doc, "temps")) {
        for (const auto& [id, v] : temps->items()) values[id].temperature = number_value(v);
    }
    if (const Json* wind = object_member(*doc, "wind")) {
        for (const auto& [id, v] : wind->items()) {
            StationValues& entry = values[id];
            entry.wind_speed = v.is_array() && v.size() >= 1 ? number_value(v[0]) : std::nullopt;
            entry.wind_direction = v.is_array() && v.size() >= 2 ? number_value(v[1]) : std::nullopt;
        }
    }
    return values;
}
