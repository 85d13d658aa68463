#include "jetzt/jetzt.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <unistd.h>

#include "arome/gitter.hpp"
#include "holen/adressen.hpp"
#include "holen/dateien.hpp"
#include "holen/kontingent.hpp"
#include "holen/stand.hpp"
#include "holen/upstream.hpp"
#include "gemein/json.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

std::string nowcast_data_url(const std::string& base, const std::string& dataset) {
    // The service's box, as the forecast asks for it.
    static constexpr std::string_view PARAMETERS[] = {"rr"};
    return hub_grid_url(base, dataset, PARAMETERS, FORECAST_BBOX, "netcdf");
}

std::string nowcast_metadata_url(const std::string& base, const std::string& dataset) {
    return hub_grid_metadata_url(base, dataset);
}

NowcastSource::NowcastSource(Settings settings) : m_settings(std::move(settings)) {}

NowcastSource::~NowcastSource() {
    std::thread worker;
    {
        std::lock_guard hold(m_mutex);
        worker = std::move(m_worker);
    }
    if (worker.joinable()) worker.join();
}

std::string NowcastSource::image_path(std::int64_t run, std::int64_t t) const {
    const std::string name = nowcast_image_name(run, t);
    return m_settings.dir.empty() ? cache_path(name) : join_path(m_settings.dir, name);
}

std::optional<NowcastRun> NowcastSource::held() {
    std::lock_guard hold(m_mutex);
    return m_run;
}

NowcastSource::Next NowcastSource::next_step(std::int64_t now) const {
    if (m_run && now - m_run->reference < NOWCAST_RUN_INTERVAL_SECS) return Next::nothing;
    if (m_failed_at && now - *m_failed_at < NOWCAST_FAILURE_REST_SECS) return Next::nothing;
    const bool newer_known = m_latest && (!m_run || *m_latest > m_run->reference) && m_latest != m_refused &&
                             now - *m_latest < NOWCAST_RUN_MAX_AGE_SECS;
    if (newer_known) return Next::data;
    if (m_metadata_at && now - *m_metadata_at < NOWCAST_METADATA_INTERVAL_SECS) return Next::nothing;
    return Next::metadata;
}

std::optional<NowcastRun> NowcastSource::current(std::int64_t now) { return current(now, m_settings.wait); }

std::optional<NowcastRun> NowcastSource::current(std::int64_t now, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    // A run this old is about to lose its images to the sweep, or has lost them.
    if (m_run && now - m_run->reference >= NOWCAST_RUN_MAX_AGE_SECS) m_run.reset();
    if (!m_fetching) {
        const Next next = next_step(now);
        if (next != Next::nothing) {
            // The fetch before has entered its outcome: its thread has nothing left to do.
            if (m_worker.joinable()) m_worker.join();
            const std::int64_t held_reference = m_run ? m_run->reference : std::numeric_limits<std::int64_t>::min();
            m_fetching = true;
            try {
                m_worker = std::thread([this, next, now, held_reference] { fetch(next, now, held_reference); });
            } catch (const std::exception& e) {
                m_fetching = false;
                m_failed_at = now;
                lock.unlock();
                log_line(fill("nowcast: {}", e.what()));
                record_failure(Upstream::nowcast, now, e.what());
                lock.lock();
            }
        }
    }
    if (m_fetching && wait.count() > 0) m_done.wait_for(lock, wait, [this] { return !m_fetching; });
    return m_run;
}

Result<std::string> NowcastSource::fetch_url(const std::string& url) const {
    return m_settings.fetch ? m_settings.fetch(url) : fetch_bytes(url, m_settings.limits);
}

void NowcastSource::remove_images(const NowcastRun& run) const {
    for (std::int64_t t : run.times) (void)::unlink(image_path(run.reference, t).c_str());
}

namespace {

// The mark that a fetch is under way, set by the caller that starts it: cleared (and everyone
// waiting for it woken) when the fetch thread's work ends, however it ends.
class FetchingMark {
public:
    FetchingMark(std::mutex& mutex, bool& fetching, std::condition_variable& done)
        : m_mutex(mutex), m_fetching(fetching), m_done(done) {}
    FetchingMark(const FetchingMark&) = delete;
    FetchingMark& operator=(const FetchingMark&) = delete;
    ~FetchingMark() {
        std::lock_guard hold(m_mutex);
        m_fetching = false;
        m_done.notify_all();
    }

private:
    std::mutex& m_mutex;
    bool& m_fetching;  // guarded by m_mutex
    std::condition_variable& m_done;
};

}  // namespace

void NowcastSource::fetch(Next next, std::int64_t now, std::int64_t held_reference) {
    std::optional<NowcastRun> gone;
    {
        const FetchingMark mark(m_mutex, m_fetching, m_done);
        Outcome outcome;
        try {
            outcome = fetch_outcome(next, now, held_reference);
        } catch (const std::exception& e) {
            // Out of memory while reading or drawing, most likely: a failure like any other.
            outcome = Outcome{};
            outcome.failed(e.what(), now);
        } catch (...) {
            outcome = Outcome{};
            outcome.failed("unbekannter Fehler", now);
        }
        if (outcome.failed_at && !outcome.fetched) {
            record_failure(Upstream::nowcast, now, outcome.error);
        } else {
            record_success(Upstream::nowcast, now);
        }
        // Entered before the mark is cleared: a caller woken by it finds the outcome.
        std::lock_guard hold(m_mutex);
        if (outcome.metadata_at) m_metadata_at = outcome.metadata_at;
        if (outcome.failed_at) m_failed_at = outcome.failed_at;
        if (outcome.latest) m_latest = outcome.latest;
        if (outcome.refused) m_refused = outcome.refused;
        if (outcome.fetched) {
            // The run replaced keeps its images until the next one comes, for requests that
            // found it a moment ago.
            gone = std::move(m_replaced);
            m_replaced = std::move(m_run);
            // Only its images are kept: its rates (some 4 MB) go now.
            if (m_replaced) m_replaced->rates.reset();
            m_run = std::move(outcome.fetched);
        }
    }
    if (gone) remove_images(*gone);
}

void NowcastSource::Outcome::failed(std::string text, std::int64_t now) {
    error = std::move(text);
    log_line(fill("nowcast: {}", error));
    failed_at = now;
}

NowcastSource::Outcome NowcastSource::fetch_outcome(Next next, std::int64_t now, std::int64_t held_reference) {
    Outcome out;
    if (next == Next::metadata && ask_metadata(out, now, held_reference)) next = Next::data;
    if (next == Next::data) fetch_run(out, now, held_reference);
    return out;
}

bool NowcastSource::ask_metadata(Outcome& out, std::int64_t now, std::int64_t held_reference) {
    out.metadata_at = now;
    const std::string url = nowcast_metadata_url(m_settings.base, m_settings.dataset);
    auto body = fetch_url(url);
    Result<Json> meta = body ? parse_json(*body) : std::unexpected(body.error());
    if (body && !meta) meta = fail(fill("{}: {}", url, meta.error().text));
    const Json* field = meta && meta->is_object() ? member(*meta, "last_forecast_reftime") : nullptr;
    const std::string* text = field ? string_value(*field) : nullptr;
    std::optional<std::int64_t> reference = text ? parse_timestamp(*text) : std::nullopt;
    if (!meta) {
        out.failed(fill("Metadaten: {}", meta.error().text), now);
        return false;
    }
    if (!reference) {
        out.failed("Metadaten ohne last_forecast_reftime", now);
        return false;
    }
    out.latest = *reference;
    if (*reference <= held_reference || now - *reference >= NOWCAST_RUN_MAX_AGE_SECS) return false;
    std::lock_guard hold(m_mutex);
    return m_refused != reference;
}

void NowcastSource::fetch_run(Outcome& out, std::int64_t now, std::int64_t held_reference) {
    std::optional<std::int64_t> named;  // the run the metadata names
    {
        std::lock_guard hold(m_mutex);
        named = out.latest ? out.latest : m_latest;
    }
    auto bytes = fetch_url(nowcast_data_url(m_settings.base, m_settings.dataset));
    if (!bytes) return out.failed(bytes.error().text, now);
    // Every image written, so that a run that fails on the way leaves none behind.
    std::vector<std::string> written;
    struct Written {
        std::vector<std::string>& paths;
        bool keep = false;
        ~Written() {
            if (!keep) {
                for (const std::string& path : paths) (void)::unlink(path.c_str());
            }
        }
    } cleanup{written};
    // A run too old to be held is not drawn.
    const std::int64_t newer_than = std::max(held_reference, now - NOWCAST_RUN_MAX_AGE_SECS);
    auto run = make_nowcast_images(std::move(*bytes), newer_than,
                                   [&](std::int64_t reference, std::int64_t t, const std::string& png) -> Status {
                                       std::string path = image_path(reference, t);
                                       Status stored = write_file_atomic(path, png);
                                       if (stored) written.push_back(std::move(path));
                                       return stored;
                                   });
    if (!run) {
        out.failed(run.error().text, now);
        // Only a grid that does not fit is the run's own fault; the same run is not asked again.
        if (run.error().text.starts_with(GRID_MISMATCH)) out.refused = named;
        return;
    }
    if (named && run->reference < *named) {
        // An older run than the metadata names (the hub not yet done with the new one): shown,
        // since it is newer than the one held, and the named run asked for after the rest.
        out.failed(fill("Antwort mit Lauf {} statt {}", run->reference, *named), now);
    }
    cleanup.keep = true;
    out.fetched = std::move(*run);
}

NowcastSource& nowcast_source() {
    static NowcastSource* const source =
        new NowcastSource(NowcastSource::Settings{geosphere_base(), geosphere_nowcast_setting(), "",
                                                  FetchLimits{.budget = &hub_budget()}});
    return *source;
}

Response serve_nowcast_index_from(NowcastSource& source, std::int64_t now) {
    Json doc = Json::object();
    doc["bounds"] = nowcast_bounds();
    Json frames = Json::array();
    if (auto run = source.current(now)) {
        for (std::int64_t t : run->times) {
            // A step whose image is gone (swept, removed) is not offered.
            if (file_present(source.image_path(run->reference, t))) {
                frames.push_back(Json{{"label", local_label(t)}, {"t", t}});
            }
        }
        doc["run"] = run->reference;
    }
    doc["frames"] = std::move(frames);
    return json_response(write_json(doc));
}

Response serve_nowcast_image_from(NowcastSource& source, std::int64_t t, std::int64_t now) {
    auto run = source.current(now, std::chrono::milliseconds(0));
    if (!run || std::find(run->times.begin(), run->times.end(), t) == run->times.end()) {
        return text_response(404, "not found");
    }
    auto image = read_file(source.image_path(run->reference, t));
    if (!image) return text_response(404, "not found");
    return png_response(std::move(*image));
}

Response serve_nowcast_index() { return serve_nowcast_index_from(nowcast_source(), now_unix()); }

Response serve_nowcast_image(std::int64_t t) { return serve_nowcast_image_from(nowcast_source(), t, now_unix()); }
