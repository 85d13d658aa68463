#include "dienst/routen.hpp"

#include "arome/routen.hpp"
#include "dienst/index.hpp"
#include "dienst/karte.hpp"
#include "dienst/stand.hpp"
#include "holen/grundkarte.hpp"
#include "holen/radar.hpp"
#include "jetzt/jetzt.hpp"
#include "jetzt/regen.hpp"
#include "punkte/punkte.hpp"
#include "gemein/text.hpp"
#include "warnungen/warnungen.hpp"

Response route_request(std::string_view path, std::string_view query) {
    if (path == "/index.json") return serve_index();
    if (path == "/status.json") return serve_status();
    if (path == "/bounds.json") return serve_bounds(query);
    if (auto n = match_path(path, "/points/", ".json", 1)) return serve_points((*n)[0], query);
    if (auto n = match_path(path, "/osm/", ".png", 3)) return serve_base_tile(Tile{(*n)[0], (*n)[1], (*n)[2]});
    if (auto n = match_path(path, "/rv/", ".png", 4)) return serve_radar_tile((*n)[0], Tile{(*n)[1], (*n)[2], (*n)[3]});
    if (auto n = match_path(path, "/fcst/", ".png", 1)) return serve_forecast_image((*n)[0]);
    if (path == "/nowcast.json") return serve_nowcast_index();
    if (auto n = match_path(path, "/nowcast/", ".png", 1)) return serve_nowcast_image((*n)[0]);
    if (path == "/place.json") return serve_place(query);
    if (path == "/warnings.json") return serve_warnings();
    if (path == "/warnings/here.json") return serve_warnings_here(query);
    if (path == "/") return serve_page();
    if (path.starts_with(PAGE_PREFIX)) return serve_page_file(path.substr(PAGE_PREFIX.size()));
    return text_response(404, "not found");
}

std::optional<std::vector<std::int64_t>> match_path(std::string_view path, std::string_view prefix,
                                                    std::string_view suffix, std::size_t count) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (!rest.ends_with(suffix)) return std::nullopt;
    rest.remove_suffix(suffix.size());
    std::vector<std::int64_t> numbers;
    numbers.reserve(count);
    while (true) {
        auto slash = rest.find('/');
        auto number = parse_i64(rest.substr(0, slash));
        if (!number || numbers.size() == count) return std::nullopt;
        numbers.push_back(*number);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (numbers.size() != count) return std::nullopt;
    return numbers;
}
