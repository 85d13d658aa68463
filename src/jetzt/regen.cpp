/*
 * Answers a place query with a JSON document that joins two rain sources and a German sentence
 * about them. The nowcast run is sampled at the point's pixel, while the model's hours come from a
 * cache keyed by grid cell. A background fetch fills that cache: it builds the URL, reads the
 * answer and stores it under the mutex that the lookup also takes. Both sources are then laid end
 * to end as time spans, nowcast first, and the sentence is chosen from the first wet stretch.
 */
#include "jetzt/regen.hpp"

#include <algorithm>
#include <cmath>

#include "arome/gitter.hpp"
#include "arome/modell.hpp"
#include "arome/zeitreihe.hpp"
#include "holen/abruf.hpp"
#include "holen/adressen.hpp"
#include "holen/kontingent.hpp"
#include "holen/upstream.hpp"
#include "gemein/protokoll.hpp"
#include "jetzt/jetzt.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

constexpr std::int64_t STEP_SECS = 900;
constexpr std::string_view OUTSIDE_BOUNDS = "outside of dataset bounds";
// Amounts from this on (mm in an hour) are fill values, not rain.
constexpr double MAX_HOURLY_MM = 500.0;

std::optional<double> finite_number(std::string_view text) {
    // Without the empty check "lat=" would become 0, since strtod converts nothing and its end
    // pointer then equals the end of the text.
    if (text.empty() || text.size() > 32) return std::nullopt;
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Text left over, as in "48x" or "48.2%00", stops strtod before the end; 1e999 overflows to
    // infinity and is refused here too.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    // strtod reads "inf", "nan" and hex; only plain decimals are numbers here.
    if (s.find_first_not_of("+-.0123456789eE") != std::string::npos) return std::nullopt;
    return v;
}

// Inverse of model_cell: gives the point that all positions of a cell round to, at most half a
// step away from them in each direction.
std::pair<double, double> cell_centre(std::pair<int, int> cell) {
    return {FORECAST_BBOX.south + SERIES_MATCH_LAT * cell.first, FORECAST_BBOX.west + SERIES_MATCH_LON * cell.second};
}

// "14:30" on the local day of `now`, else "Do 09:00".
std::string when(std::int64_t t, std::int64_t now) {
    const CalendarFields a = calendar_fields(t, true), b = calendar_fields(now, true);
    const std::string label = local_label(t);
    if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) return label.substr(label.find(' ') + 1);
    return label;
}

const char* strength(double mmh) {
    if (mmh < 1) return "leichter";
    if (mmh < 4) return "mäßiger";
    if (mmh < 16) return "starker";
    return "sehr starker";
}

// A stretch of time with one rate. A model hour's millimetres stand here as mm/h, which is the
// same number for a full hour.
struct Span {
    std::int64_t start, end;
    double mmh;
    bool snow;
    bool wet() const { return mmh >= RAIN_THRESHOLD_MMH; }
};

}  // namespace

// Splits at '&' and fills one slot per key, without percent-decoding. Empty pieces are skipped, so
// "lat=1&&lon=2&" passes, while a piece without '=' refuses the whole query.
std::optional<PlacePoint> parse_place_query(std::string_view query) {
    std::optional<double> lat, lon;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = piece.substr(0, eq);
        std::optional<double>* slot = key == "lat" ? &lat : key == "lon" ? &lon : nullptr;
        if (!slot || *slot) return std::nullopt;  // another key, or one repeated
        *slot = finite_number(piece.substr(eq + 1));
        if (!*slot) return std::nullopt;
    }
    if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) return std::nullopt;
    return PlacePoint{*lat, *lon};
}

std::optional<std::vector<NowcastRate>> nowcast_at(const NowcastRun& run, double lat, double lon) {
    if (!run.rates || run.rates->size() != run.times.size()) return std::nullopt;
    const double i = std::round((lat - NOWCAST_LAT0) / NOWCAST_DLAT), j = std::round((lon - NOWCAST_LON0) / NOWCAST_DLON);
    // Written as a negated range so that NaN is refused as well, before the casts to unsigned
    // types.
    if (!(i >= 0 && i < NOWCAST_HEIGHT && j >= 0 && j < NOWCAST_WIDTH)) return std::nullopt;
    // i counts rows from the south, but the grid is stored top row first, hence the flip: i = 0
    // reads the last row.
    const std::size_t pixel = static_cast<std::size_t>(NOWCAST_HEIGHT - 1 - static_cast<std::uint32_t>(i)) * NOWCAST_WIDTH +
                              static_cast<std::size_t>(j);
    std::vector<NowcastRate> steps;
    for (std::size_t k = 0; k < run.times.size(); ++k) {
        const NowcastRates& rates = (*run.rates)[k];
        // One step without a value drops the whole series, so callers get either every step of the
        // run or none.
        if (pixel >= rates.size() || rates[pixel] == NOWCAST_NO_RATE) return std::nullopt;
        // Rates are stored in hundredths of mm/h: 150 becomes 1.5.
        steps.push_back({run.times[k], rates[pixel] / 100.0});
    }
    return steps;
}

std::optional<std::pair<int, int>> model_cell(double lat, double lon) {
    if (!FORECAST_BBOX.contains(lat, lon)) return std::nullopt;
    return std::pair{static_cast<int>(std::lround((lat - FORECAST_BBOX.south) / SERIES_MATCH_LAT)),
                     static_cast<int>(std::lround((lon - FORECAST_BBOX.west) / SERIES_MATCH_LON))};
}

std::string place_series_url(const std::string& base, std::pair<int, int> cell, std::int64_t start) {
    const auto [lat, lon] = cell_centre(cell);
    static constexpr std::string_view PARAMETERS[] = {"tp", "sf"};
    const LatLon point{lat, lon};
    return hub_series_url(base, MODEL_V2_NAME, PARAMETERS, std::span(&point, 1), HubTimes{start, start + PLACE_FORECAST_SECS});
}

// A missing run, feature or tp fails the whole answer, while a bad single hour is only skipped, so
// a success may still hold no hours.
Result<PointForecast> read_place_series(const Json& answer, double lat, double lon) {
    PointForecast out;
    const Json* reference = member(answer, "reference_time");
    const std::string* reference_text = reference ? string_value(*reference) : nullptr;
    auto run = reference_text ? parse_timestamp(*reference_text) : std::nullopt;
    if (!run) return fail("Zeitreihe ohne Lauf");
    out.run = *run;
    const Json* features = array_member(answer, "features");
    const Json* stamps = array_member(answer, "timestamps");
    if (!features || features->empty() || !(*features)[0].is_object() || !stamps) return fail("Zeitreihe ohne Merkmal");
    const Json& feature = (*features)[0];
    const Json* geometry = object_member(feature, "geometry");
    const Json* coordinates = geometry ? array_member(*geometry, "coordinates") : nullptr;
    // GeoJSON puts longitude before latitude.
    auto flon = coordinates && coordinates->size() >= 2 ? number_value((*coordinates)[0]) : std::nullopt;
    auto flat = coordinates && coordinates->size() >= 2 ? number_value((*coordinates)[1]) : std::nullopt;
    if (!flat || !flon || std::fabs(*flat - lat) > SERIES_MATCH_LAT || std::fabs(*flon - lon) > SERIES_MATCH_LON) {
        return fail("Zeitreihe für einen anderen Ort");
    }
    const Json* properties = object_member(feature, "properties");
    const Json* parameters = properties ? object_member(*properties, "parameters") : nullptr;
    auto data = [&](const char* name) -> const Json* {
        const Json* p = parameters ? object_member(*parameters, name) : nullptr;
        return p ? array_member(*p, "data") : nullptr;
    };
    const Json* tp = data("tp");
    const Json* sf = data("sf");
    if (!tp) return fail("Zeitreihe ohne tp");
    for (std::size_t k = 0; k < stamps->size() && k < tp->size(); ++k) {
        const std::string* text = string_value((*stamps)[k]);
        auto t = text ? parse_timestamp(*text) : std::nullopt;
        auto mm = number_value((*tp)[k]);
        if (!t || !mm || !std::isfinite(*mm) || *mm < 0 || *mm >= MAX_HOURLY_MM) continue;
        std::optional<double> snow = sf && k < sf->size() ? number_value((*sf)[k]) : std::nullopt;
        if (snow && !(std::isfinite(*snow) && *snow >= 0 && *snow < MAX_HOURLY_MM)) snow.reset();
        // Keeps the times strictly ascending and drops duplicates; rain_sentence moves its covered
        // mark forward hour by hour and counts on that order.
        if (!out.hours.empty() && *t <= out.hours.back().t) continue;
        // *mm > 0 is needed because 0 >= 0.5 * 0 holds, which would flag dry hours as snow. With
        // tp 2.0 and sf 1.5 the flag is set, since 1.5 >= 1.0.
        out.hours.push_back({*t, round_to(*mm, 2), *mm > 0 && snow && *snow >= 0.5 * *mm});
    }
    return out;
}

// Builds one ascending list of spans, then finds the first wet one and the first dry one after it.
// The wording depends on which source the rain falls in.
RainSentence rain_sentence(const std::optional<std::vector<NowcastRate>>& nowcast,
                           const std::optional<PointForecast>& forecast, std::int64_t now) {
    std::vector<Span> spans;
    std::int64_t covered = now;
    if (nowcast) {
        for (const NowcastRate& s : *nowcast) {
            if (s.t + STEP_SECS <= now) continue;
            // A step already running is clipped to now, which is how rain at this moment ends up
            // with from == now.
            spans.push_back({std::max(s.t, now), s.t + STEP_SECS, s.mmh, false});
            covered = s.t + STEP_SECS;
        }
    }
    const std::size_t nowcast_spans = spans.size();
    const bool nowcast_used = nowcast_spans > 0;
    if (forecast) {
        for (const ModelHour& h : forecast->hours) {
            if (h.t <= covered || h.t > now + PLACE_FORECAST_SECS) continue;
            // The hour reaches back 3600 s but not into covered time: with a nowcast up to 16:15,
            // the hour ending 17:00 becomes 16:15 to 17:00 and keeps its full amount as rate.
            spans.push_back({std::max(h.t - 3600, covered), h.t, h.mm, h.snow});
            covered = h.t;
        }
    }
    if (spans.empty()) return {"Für diesen Ort gibt es keine Kurzfristvorhersage", std::nullopt, std::nullopt};
    const std::string source = nowcast_used ? "" : " (laut Modell)";
    auto first_wet = std::find_if(spans.begin(), spans.end(), [](const Span& s) { return s.wet(); });
    if (first_wet == spans.end()) {
        return {fill("Bis {} kein Regen erwartet{}", when(spans.back().end, now), source), std::nullopt, std::nullopt};
    }
    auto dry_after = std::find_if(first_wet, spans.end(), [](const Span& s) { return !s.wet(); });
    double strongest = 0;
    for (auto s = first_wet; s != dry_after; ++s) strongest = std::max(strongest, s->mmh);
    const std::int64_t from = first_wet->start;
    const std::optional<std::int64_t> until = dry_after == spans.end() ? std::nullopt : std::optional(dry_after->start);
    // Nowcast spans carry snow = false, so "Schnee" appears only when the first wet span is a
    // model hour.
    const std::string word = first_wet->snow ? "Schnee" : "Regen";
    const bool in_nowcast = static_cast<std::size_t>(first_wet - spans.begin()) < nowcast_spans;
    std::string text;
    if (from <= now) {
        if (until) {
            text = fill("{} jetzt, Ende gegen {}{}", word, when(*until, now), source);
        } else if (covered - now <= 3 * 3600 + STEP_SECS && nowcast_used) {
            text = fill("{} hält die nächsten drei Stunden an", word);
        } else {
            text = fill("{} hält bis {} an{}", word, when(covered, now), source);
        }
    } else if (in_nowcast) {
        // Adding 30 rounds to the nearest minute: 1490 s give 1520 / 60 = 25.
        text = fill("Trocken bis {}, dann {} {} (in {} min)", when(from, now), strength(strongest), word, (from - now + 30) / 60);
    } else if (nowcast_used) {
        text = fill("Die nächsten drei Stunden trocken, {} ab {}", word, when(from, now));
    } else {
        text = fill("{} ab {}{}", word, when(from, now), source);
    }
    return {text, from, until};
}

PlaceForecasts::PlaceForecasts(Settings settings) : m_settings(std::move(settings)) {}

std::size_t PlaceForecasts::requests() {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

// Decides under the lock whether to ask, waits without it, then reads the entry again. Only the
// caller that started a request waits; others get at once what is held, which is nothing while a
// cell's first request runs.
std::optional<PointForecast> PlaceForecasts::at(double lat, double lon, std::int64_t now) {
    const auto cell = model_cell(lat, lon);
    if (!cell) return std::nullopt;
    const std::string tag = fill("{},{}", cell->first, cell->second);
    std::optional<std::shared_future<int>> waiting;
    {
        const std::lock_guard lock(m_mutex);
        if (m_outside.contains(*cell)) return std::nullopt;
        while (!m_asked.empty() && m_asked.front() <= now - 3600) m_asked.pop_front();
        auto found = m_cells.find(*cell);
        bool ask = false;
        if (found == m_cells.end()) {
            ask = true;
        } else {
            const Entry& e = found->second;
            if (e.failed) {
                ask = now - e.asked_at >= PLACE_FAILURE_REST_SECS;
            } else if (e.forecast) {
                // Both ages count: if the hub still returns an old run, the run's age alone would
                // ask again on each call.
                ask = now - e.forecast->run >= PLACE_RUN_INTERVAL_SECS && now - e.asked_at >= PLACE_ASK_AGAIN_SECS;
            }
        }
        // When the hourly budget is used up or another request runs, no entry is made for a new
        // cell, so a later call can still ask.
        if (ask && m_asked.size() < PLACE_CELLS_PER_HOUR && !m_run.under_way()) {
            const auto c = *cell;
            auto turn = m_run.join_or_start(tag, [this, c, now] {
                fetch(c, now);
                return 0;
            });
            if (turn && turn->started) {
                // Recorded while the lock is held: fetch needs the same lock to store its result,
                // so it cannot finish first and have its failed flag reset here.
                m_asked.push_back(now);
                ++m_requests;
                Entry& e = m_cells[*cell];
                e.asked_at = now;
                e.failed = false;
                waiting = turn->outcome;
            }
        }
    }
    // Waiting with the lock held would keep fetch from storing the answer being waited for. After
    // a timeout the request goes on and its answer serves later calls.
    if (waiting) waiting->wait_for(m_settings.wait);
    const std::lock_guard lock(m_mutex);
    auto found = m_cells.find(*cell);
    if (found == m_cells.end() || !found->second.forecast) return std::nullopt;
    return found->second.forecast;
}

// Runs in the background. Download and parsing happen before the lock is taken, so lookups are not
// held up by the network.
void PlaceForecasts::fetch(std::pair<int, int> cell, std::int64_t now) {
    const std::string url = place_series_url(m_settings.base, cell, now - now % 3600);
    Result<std::string> bytes = m_settings.fetch ? m_settings.fetch(url) : [&] {
        FetchLimits limits;
        limits.connect = std::chrono::milliseconds(10000);
        limits.total = std::chrono::milliseconds(20000);
        limits.budget = &hub_budget();
        limits.priority = Priority::foreground;
        return fetch_bytes(url, limits);
    }();
    Result<PointForecast> forecast = [&]() -> Result<PointForecast> {
        if (!bytes) return std::unexpected(bytes.error());
        auto answer = parse_json(*bytes);
        if (!answer) return std::unexpected(answer.error());
        const auto [lat, lon] = cell_centre(cell);
        return read_place_series(*answer, lat, lon);
    }();
    const std::lock_guard lock(m_mutex);
    if (!forecast && forecast.error().text.find(OUTSIDE_BOUNDS) != std::string::npos) {
        m_outside.insert(cell);
        m_cells.erase(cell);
        return;
    }
    Entry& e = m_cells[cell];
    if (!forecast) {
        log_line(fill("Ortsvorhersage: {}", forecast.error().text));
        // An earlier forecast stays in the entry, so at keeps returning its hours during the rest
        // after a failure.
        e.failed = true;
        return;
    }
    e.forecast = std::move(*forecast);
    e.failed = false;
}

PlaceForecasts& place_forecasts() {
    static PlaceForecasts forecasts(PlaceForecasts::Settings{geosphere_base(), std::chrono::milliseconds(500), {}});
    return forecasts;
}

Response serve_place(std::string_view query) {
    return serve_place_from(nowcast_source(), place_forecasts(), query, now_unix());
}

Response serve_place_from(NowcastSource& nowcast, PlaceForecasts& forecasts, std::string_view query, std::int64_t now) {
    const auto point = parse_place_query(query);
    // Checked before either source is touched, so a bad query starts no request.
    if (!point) return text_response(404, "not found");
    const std::optional<NowcastRun> run = nowcast.current(now, std::chrono::milliseconds(500));
    return json_response(place_document(run ? &*run : nullptr, forecasts.at(point->lat, point->lon, now), *point, now));
}

std::string place_document(const NowcastRun* run, std::optional<PointForecast> forecast, PlacePoint point, std::int64_t now) {
    std::optional<std::vector<NowcastRate>> steps;
    Json nowcast_part = nullptr;
    if (run) {
        steps = nowcast_at(*run, point.lat, point.lon);
        if (steps) {
            Json list = Json::array();
            for (const NowcastRate& s : *steps) list.push_back(Json{{"mmh", round_to(s.mmh, 2)}, {"t", s.t}});
            nowcast_part = Json{{"run", run->reference}, {"steps", std::move(list)}};
        }
    }
    Json forecast_part = nullptr;
    if (forecast) {
        // A kept forecast can be hours old, so ended hours are removed from this copy: at 13:05
        // the hour ending 13:00 goes, the one ending 14:00 stays.
        std::erase_if(forecast->hours, [&](const ModelHour& h) { return h.t <= now || h.t > now + PLACE_FORECAST_SECS; });
        if (forecast->hours.empty()) {
            forecast.reset();
        } else {
            Json list = Json::array();
            for (const ModelHour& h : forecast->hours) list.push_back(Json{{"mm", h.mm}, {"snow", h.snow}, {"t", h.t}});
            forecast_part = Json{{"hours", std::move(list)}, {"run", forecast->run}};
        }
    }
    const RainSentence sentence = rain_sentence(steps, forecast, now);
    Json doc{{"forecast", std::move(forecast_part)},
             {"lat", point.lat},
             {"lon", point.lon},
             {"nowcast", std::move(nowcast_part)},
             {"rain_from", sentence.from ? Json(*sentence.from) : Json(nullptr)},
             {"rain_until", sentence.until ? Json(*sentence.until) : Json(nullptr)},
             {"text", sentence.text}};
    return write_json(doc);
}
