/*
 * Answers two requests with JSON: the map layer of current warnings, and the warnings at one
 * point. For the map, due picks a step and refresh carries it out: a HEAD, then a GET if the
 * version changed, after which the new list replaces the held one and is saved for the next start.
 * For a point, at_point asks the service or reuses a recent answer, and automatic warnings are
 * added from the held layer. m_mutex guards the shared state but is released during network
 * requests; m_refreshing keeps map refreshes from overlapping.
 */
#include "warnungen/warnungen.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "gemein/abfrage.hpp"
#include "holen/dateien.hpp"
#include "holen/upstream.hpp"
#include "gemein/json.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// Where the warning service has municipalities at all: a point beyond is answered as outside
// Austria without asking.
constexpr double ASK_WEST = 9.4, ASK_EAST = 17.3, ASK_SOUTH = 46.3, ASK_NORTH = 49.1;

constexpr const char* OUTSIDE_NOTE = "für Orte außerhalb Österreichs gibt es hier keine amtlichen Warnungen";

// The comparison is exact, so the lower-case names passed here match only keys stored in lower
// case. A missing header gives empty text, which callers treat as "version unknown".
std::string header_value(const FetchedAnswer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name) return value;
    }
    return {};
}

// Two Last-Modified values name the same version: the same instant, or, when one cannot be
// read, the same text.
bool same_version(const std::string& a, const std::string& b) {
    // "13:05:12 GMT" and "15:05:12 CEST" of the same day are one version although the texts
    // differ.
    auto ta = parse_last_modified(a), tb = parse_last_modified(b);
    if (ta && tb) return *ta == *tb;
    return a == b;
}

// An empty list instead of a null pointer, so a holder can be dereferenced before the first fetch.
// It is not destroyed at exit.
std::shared_ptr<const std::vector<MapWarning>> no_warnings() {
    static const auto* const none = new std::shared_ptr<const std::vector<MapWarning>>(
        std::make_shared<const std::vector<MapWarning>>());
    return *none;
}

void log_left_out(const std::vector<std::string>& left_out) {
    for (const std::string& why : left_out) log_line(fill("Warnungen: ausgelassen: {}", why));
}

// Named guard of a running map refresh: clears the mark on every path, exceptions included.
class RefreshMark {
public:
    RefreshMark(std::mutex& mutex, std::condition_variable& ended, bool& mark, std::optional<std::int64_t>& failed_at,
                std::int64_t now)
        : m_mutex(mutex), m_ended(ended), m_mark(mark), m_failed_at(failed_at), m_now(now) {}
    // Takes the mutex itself, so the thread must not hold it when the guard goes. The lock ends
    // before the notify, so that a woken waiter does not run straight into it.
    ~RefreshMark() {
        {
            std::lock_guard hold(m_mutex);
            m_mark = false;
            if (!m_finished) m_failed_at = m_now;  // thrown: rests like a failure
        }
        m_ended.notify_all();
    }
    // Says that the refresh has recorded its own outcome, a handled failure included; it does not
    // mean success.
    void finished() { m_finished = true; }
    RefreshMark(const RefreshMark&) = delete;
    RefreshMark& operator=(const RefreshMark&) = delete;

private:
    std::mutex& m_mutex;
    std::condition_variable& m_ended;
    bool& m_mark;
    std::optional<std::int64_t>& m_failed_at;
    std::int64_t m_now;
    bool m_finished = false;
};

// The label depends on now (it gains "ab" before the start), so it is built per request and not
// stored with the warning.
Json warning_properties(const std::string& id, int type, int level, std::int64_t start, std::int64_t end,
                        std::int64_t now) {
    return Json{{"id", id},       {"type", type}, {"level", level},
                {"start", start}, {"end", end},   {"label", warning_label(type, level, start, end, now)}};
}

}  // namespace

// The empty list comes first: if load_kept finds nothing usable, it returns early and leaves that
// list with no fetch time.
WarningSource::WarningSource(Settings settings) : m_settings(std::move(settings)) {
    m_held.warnings = no_warnings();
    load_kept();
}

std::string WarningSource::kept_file() const {
    return m_settings.dir.empty() ? cache_path(WARNINGS_FILE_NAME) : join_path(m_settings.dir, WARNINGS_FILE_NAME);
}

// Restores the last saved answer by reading it anew with read_warnstatus. Warnings that ended
// meanwhile are still in the list; the serving functions drop them by their end.
void WarningSource::load_kept() {
    auto file = read_file_stamped(kept_file());
    if (!file) return;
    auto doc = parse_json(file->bytes);
    const Json* answer = doc && doc->is_object() ? member(*doc, "answer") : nullptr;
    // One fallback covers both an unparsable file and a document without "answer"; the log line
    // below tells them apart.
    auto status = answer ? read_warnstatus(*answer) : Result<WarnStatus>(fail("ohne Antwort"));
    if (!status) {
        log_line(fill("Warnungen: gespeicherte Antwort unlesbar: {}", doc ? status.error().text : doc.error().text));
        return;
    }
    m_held.warnings = std::make_shared<const std::vector<MapWarning>>(std::move(status->warnings));
    // The file's modification time stands for the time of the last confirmation, which is why
    // refresh touches the file when nothing has changed.
    m_held.fetched = file->mtime_secs;
    const Json* modified = member(*doc, "last_modified");
    const std::string* text = modified ? string_value(*modified) : nullptr;
    m_held.last_modified = text ? *text : std::string();
}

// The copy shares the list through its pointer, so it stays usable when a refresh swaps in a new
// one.
HeldWarnings WarningSource::held() const {
    std::lock_guard hold(m_mutex);
    return m_held;
}

// The caller must hold m_mutex. The order matters: a running refresh and the rest after a failure
// come before everything, and a GET still owed comes before the next HEAD.
WarningSource::Step WarningSource::due(std::int64_t now) const {
    if (m_refreshing) return Step::none;
    // The check now >= *m_failed_at ends the rest if the clock was set back; otherwise it could
    // last as long as the jump.
    if (m_failed_at && now - *m_failed_at < WARNINGS_FAILURE_REST_SECS && now >= *m_failed_at) return Step::none;
    if (m_pending) return Step::get;
    if (!m_head_at || now - *m_head_at >= WARNINGS_HEAD_INTERVAL_SECS || now < *m_head_at) return Step::head;
    return Step::none;
}

HeldWarnings WarningSource::map_layer(std::int64_t now, bool wait) {
    Step step = Step::none;
    bool in_background = false;
    {
        std::unique_lock lock(m_mutex);
        step = due(now);
        if (step == Step::none) {
            // Nothing held yet and another caller fetching: its answer is the one to wait for.
            if (m_refreshing && !m_held.fetched) m_refreshed.wait(lock, [this] { return !m_refreshing; });
            return m_held;
        }
        // Set under the same lock as the decision, so a second caller finds a refresh running
        // instead of starting another.
        m_refreshing = true;
        // The HEAD counts when it is decided on, whatever becomes of it.
        if (step == Step::head) m_head_at = now;
        // With nothing held there is nothing to return meanwhile, so the first fetch runs in the
        // caller even without wait.
        in_background = !wait && m_held.fetched.has_value();
    }
    if (in_background) {
        try {
            // The detached thread uses this, so the source must outlive it. An exception leaving
            // the thread function would end the process, hence the inner catch.
            std::thread([this, step, now] {
                try {
                    refresh(step, now);
                } catch (...) {
                    // refresh's guard has entered the failure.
                }
            }).detach();
        } catch (...) {
            {
                // The thread could not be started, so no RefreshMark exists to clear the mark;
                // left set, it would block later refreshes and leave waiters hanging.
                std::lock_guard hold(m_mutex);
                m_refreshing = false;
            }
            m_refreshed.notify_all();
        }
        return held();
    }
    refresh(step, now);
    return held();
}

// Expects m_refreshing to be set already by map_layer. The network and file work runs without the
// lock; only the results are entered under it.
void WarningSource::refresh(Step step, std::int64_t now) {
    // Declared first and so destroyed last: the lock_guards below are gone by the time its
    // destructor takes the same mutex.
    RefreshMark mark(m_mutex, m_refreshed, m_refreshing, m_failed_at, now);
    const std::string url = warnstatus_url(m_settings.base);
    std::string version;  // the Last-Modified of the answer to fetch
    if (step == Step::head) {
        auto head = fetch_answer(url, {}, m_settings.limits, FetchOptions{.head = true});
        if (!head) {
            log_line(fill("Warnungen: {}", head.error().text));
            std::lock_guard hold(m_mutex);
            m_failed_at = now;
            mark.finished();
            return;
        }
        version = header_value(*head, "last-modified");
        bool unchanged = false;
        {
            std::lock_guard hold(m_mutex);
            // m_unreadable_logged keeps a repeated unreadable value from being logged at every
            // HEAD.
            if (!version.empty() && !parse_last_modified(version) && m_unreadable_logged != version) {
                m_unreadable_logged = version;
                log_line(fill("Warnungen: Last-Modified unlesbar: {}", version.substr(0, 80)));
            }
            // Without a Last-Modified nothing can be called unchanged, and the GET below follows.
            unchanged = m_held.fetched && !version.empty() && same_version(version, m_held.last_modified);
            // A confirmed version counts as fetched now, so the layer does not go stale while the
            // service simply has nothing new.
            if (unchanged) m_held.fetched = now;
        }
        if (unchanged) {
            (void)touch_file(kept_file());
            mark.finished();
            return;
        }
    } else {
        std::lock_guard hold(m_mutex);
        // A GET owed from an earlier failure skips the HEAD and takes the version remembered then.
        version = m_pending.value_or("");
    }

    auto answer = fetch_answer(url, {}, m_settings.limits, FetchOptions{.max_body = WARNSTATUS_MAX_BYTES});
    // An error is passed along from fetch to parse to reading, so the one check of status below
    // covers the three.
    Result<Json> doc = answer ? parse_json(answer->body) : Result<Json>(std::unexpected(answer.error()));
    if (answer && !doc) doc = fail(fill("{}: {}", url, doc.error().text));
    Result<WarnStatus> status = doc ? read_warnstatus(*doc) : Result<WarnStatus>(std::unexpected(doc.error()));
    if (!status) {
        log_line(fill("Warnungen: {}", status.error().text));
        std::lock_guard hold(m_mutex);
        m_failed_at = now;
        // The change is asked for once more after the rest; then the next HEAD decides.
        if (m_pending && ++m_pending_failures >= 2) {
            m_pending.reset();
        } else if (!m_pending) {
            m_pending = version;
            m_pending_failures = 1;
        }
        mark.finished();
        return;
    }
    log_left_out(status->left_out);
    // The document may have changed between HEAD and GET, so the header that came with the body
    // wins.
    if (std::string own = header_value(*answer, "last-modified"); !own.empty()) version = own;
    std::vector<MapWarning> current;
    for (MapWarning& w : status->warnings) {
        if (w.end > now) current.push_back(std::move(w));
    }
    // Saves the whole answer, not only the current warnings, since load_kept reads it with the
    // same reader. A failed write is only logged; the new list still goes into memory.
    const Status kept = write_file_atomic(kept_file(), write_json(Json{{"answer", std::move(*doc)}, {"last_modified", version}}));
    if (!kept) log_line(fill("Warnungen: speichern: {}", kept.error().text));
    std::lock_guard hold(m_mutex);
    m_held = HeldWarnings{std::make_shared<const std::vector<MapWarning>>(std::move(current)), now, version};
    m_pending.reset();
    m_pending_failures = 0;
    m_failed_at.reset();
    mark.finished();
}

// Looks for a kept answer whose outline holds the point, so another point of the same municipality
// needs no request. This comes before the failure rest, so kept places are answered during it too.
Result<PlaceAnswer> WarningSource::at_point(double lon, double lat, std::int64_t now) {
    {
        std::lock_guard hold(m_mutex);
        for (const PlaceAnswer& kept : m_places) {
            if (now - kept.fetched >= 0 && now - kept.fetched < PLACE_WARNINGS_KEEP_SECS &&
                outline_contains(kept.place.outline, lon, lat)) {
                return kept;
            }
        }
        if (m_place_failed_at && now >= *m_place_failed_at && now - *m_place_failed_at < WARNINGS_FAILURE_REST_SECS) {
            return fail("Warnungen am Ort: nach einem Fehler wird eine Minute nicht gefragt");
        }
    }
    const std::string url = place_warnings_url(m_settings.base, lon, lat);
    // A 404 has to come back as an answer, because that is how the service says "outside".
    auto answer = fetch_answer(url, {}, m_settings.limits,
                               FetchOptions{.max_body = PLACE_WARNINGS_MAX_BYTES, .answer_not_found = true});
    Result<PlaceWarnings> place = fail("");
    if (!answer) {
        place = std::unexpected(answer.error());
    } else if (auto doc = parse_json(answer->body); !doc) {
        // An HTML page (a proxy's 404 among them) is an outage, never "outside".
        place = fail(fill("{}: HTTP-Status {}, kein JSON: {}", url, answer->status, doc.error().text));
    } else {
        place = read_place_warnings(answer->status, *doc);
    }
    if (!place) {
        log_line(fill("Warnungen: {}", place.error().text));
        std::lock_guard hold(m_mutex);
        // Kept apart from m_failed_at, so a failure here does not pause the map layer.
        m_place_failed_at = now;
        return std::unexpected(place.error());
    }
    log_left_out(place->left_out);
    PlaceAnswer fresh{std::move(*place), now};
    // An outside answer is not kept: the lookup above goes by municipality outline.
    if (!fresh.place.outside) {
        std::lock_guard hold(m_mutex);
        // Two callers may have fetched the same municipality at once, since the lock was released;
        // the later answer replaces the earlier.
        std::erase_if(m_places, [&](const PlaceAnswer& kept) {
            return kept.place.municipality == fresh.place.municipality || now - kept.fetched >= PLACE_WARNINGS_KEEP_SECS;
        });
        // New answers are appended, so the first is the one added longest ago.
        if (m_places.size() >= PLACE_WARNINGS_KEPT) m_places.erase(m_places.begin());
        m_places.push_back(fresh);
    }
    return fresh;
}

WarningSource& warning_source() {
    // Created on first use and not destroyed, so a detached refresh can still use it while the
    // process ends.
    static WarningSource* const source = new WarningSource(WarningSource::Settings{geosphere_warn_base(), "", FetchLimits{}});
    return *source;
}

Response serve_warnings_from(WarningSource& source, std::int64_t now, bool wait) {
    const HeldWarnings held = source.map_layer(now, wait);
    const bool current = held.fetched && now - *held.fetched <= WARNINGS_MAX_AGE_SECS;
    // Pointers into the list that held shares; held must live as long as they are used.
    std::vector<const MapWarning*> shown;
    if (current) {
        for (const MapWarning& w : *held.warnings) {
            // Filtered again although refresh did so, because the layer may be hours old by now.
            if (w.end > now) shown.push_back(&w);
        }
    }
    // Higher levels last, so that they are drawn on top.
    std::stable_sort(shown.begin(), shown.end(), [](const MapWarning* a, const MapWarning* b) { return a->level < b->level; });
    Json features = Json::array();
    for (const MapWarning* w : shown) {
        features.push_back(Json{{"type", "Feature"},
                                {"geometry", outline_json(w->outline)},
                                {"properties", warning_properties(w->id, w->type, w->level, w->start, w->end, now)}});
    }
    // Stale means fetched once but too old; before the first fetch it is false and the note tells
    // the reason.
    Json doc{{"type", "FeatureCollection"}, {"features", std::move(features)}, {"stale", held.fetched && !current}};
    doc["fetched"] = held.fetched ? Json(*held.fetched) : Json();
    auto updated = parse_last_modified(held.last_modified);
    doc["updated"] = updated ? Json(*updated) : Json();
    if (!held.fetched) {
        doc["note"] = "Warnungen noch nicht abgerufen";
    } else if (!current) {
        doc["note"] = "Warnungen seit über 6 Stunden nicht abrufbar: keine gezeigt";
    }
    return json_response(write_json(doc));
}

Response serve_warnings() { return serve_warnings_from(warning_source(), now_unix(), false); }

Response serve_warnings_here_from(WarningSource& source, std::string_view query, std::int64_t now) {
    const QueryMap keys = parse_query(query);
    auto number = [&keys](const char* key) -> std::optional<double> {
        auto it = keys.find(key);
        if (it == keys.end()) return std::nullopt;
        auto v = parse_f64(it->second);
        // NaN must be stopped here: it compares false with everything and would pass the range
        // check below.
        return v && std::isfinite(*v) ? v : std::nullopt;
    };
    const auto lat = number("lat"), lon = number("lon");
    if (!lat || !lon || std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return text_response(404, "lat und lon fehlen");

    Json doc = Json::object();
    if (!(*lon >= ASK_WEST && *lon <= ASK_EAST && *lat >= ASK_SOUTH && *lat <= ASK_NORTH)) {
        doc = Json{{"state", "outside"}, {"note", OUTSIDE_NOTE}, {"warnings", Json::array()}};
        return json_response(write_json(doc));
    }
    auto answer = source.at_point(*lon, *lat, now);
    if (!answer) return text_response(502, "Warnungen derzeit nicht abrufbar");
    if (answer->place.outside) {
        doc = Json{{"state", "outside"}, {"note", OUTSIDE_NOTE}, {"warnings", Json::array()}, {"fetched", answer->fetched}};
        return json_response(write_json(doc));
    }
    const PlaceWarnings& place = answer->place;
    // Level and start stand beside the JSON so that sorting need not read them back out of it.
    struct Entry {
        int level;
        std::int64_t start;
        Json json;
    };
    std::vector<Entry> entries;
    for (const PlaceWarning& w : place.warnings) {
        // The answer may be a kept one, so warnings can have ended since it was fetched.
        if (w.end <= now) continue;
        Json j = warning_properties(map_warning_id(w.key), w.type, w.level, w.start, w.end, now);
        j["text"] = w.text;
        j["auswirkungen"] = w.auswirkungen;
        j["empfehlungen"] = w.empfehlungen;
        j["automatic"] = false;
        entries.push_back({w.level, w.start, std::move(j)});
    }
    // Automatic thunderstorm warnings from station data exist only in the map layer: those of this
    // municipality are added from the layer held (no request for them).
    const std::string code = std::to_string(place.municipality);
    const HeldWarnings held = source.held();
    if (held.fetched && now - *held.fetched <= WARNINGS_MAX_AGE_SECS) {
        for (const MapWarning& w : *held.warnings) {
            // An id that parses is a regular warning, which the place answer covers; adding it
            // here could list it twice.
            if (w.end <= now || parse_map_warning_id(w.id) || !w.id.starts_with("gwa")) continue;
            if (std::find(w.municipalities.begin(), w.municipalities.end(), code) == w.municipalities.end()) continue;
            Json j = warning_properties(w.id, w.type, w.level, w.start, w.end, now);
            j["text"] = fill("Automatische {}warnung aus Messwerten der Wetterstationen", warning_type_name(w.type));
            j["auswirkungen"] = "";
            j["empfehlungen"] = "";
            j["automatic"] = true;
            entries.push_back({w.level, w.start, std::move(j)});
        }
    }
    // The most severe first, then by start.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.level != b.level ? a.level > b.level : a.start < b.start;
    });
    Json list = Json::array();
    for (Entry& e : entries) list.push_back(std::move(e.json));
    doc = Json{{"state", list.empty() ? "none" : "warnings"},
               {"municipality", Json{{"code", place.municipality}, {"name", place.name}}},
               {"fetched", answer->fetched}};
    // These tests of list must come before it is moved into doc below.
    if (list.empty()) {
        doc["note"] = fill("Für {} liegt keine amtliche Warnung vor.", place.name.empty() ? std::string("diese Gemeinde") : place.name);
    }
    doc["warnings"] = std::move(list);
    return json_response(write_json(doc));
}

Response serve_warnings_here(std::string_view query) {
    return serve_warnings_here_from(warning_source(), query, now_unix());
}
