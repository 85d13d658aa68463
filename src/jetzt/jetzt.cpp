#include "jetzt/jetzt.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "holen/dateien.hpp"
#include "holen/kontingent.hpp"
#include "holen/upstream.hpp"
#include "json.hpp"
#include "protokoll.hpp"
#include "text.hpp"
#include "zeit/zeit.hpp"

namespace {

// The service's box, as the forecast asks for it.
constexpr const char* NOWCAST_QUERY = "?parameters=rr&bbox=46.30,12.80,49.30,19.00&output_format=netcdf";

}  // namespace

std::string nowcast_data_url(const std::string& base, const std::string& dataset) {
    return base + "/v1/grid/forecast/" + dataset + NOWCAST_QUERY;
}

std::string nowcast_metadata_url(const std::string& base, const std::string& dataset) {
    return base + "/v1/grid/forecast/" + dataset + "/metadata";
}

NowcastSource::NowcastSource(Settings settings) : m_settings(std::move(settings)) {}

std::string NowcastSource::image_path(std::int64_t t) const {
    return m_settings.dir.empty() ? cache_path(nowcast_image_name(t)) : join_path(m_settings.dir, nowcast_image_name(t));
}

std::optional<NowcastRun> NowcastSource::held() {
    std::lock_guard hold(m_mutex);
    return m_run;
}

NowcastSource::Next NowcastSource::next_step(std::int64_t now) const {
    if (m_run && now - m_run->reference < NOWCAST_RUN_INTERVAL_SECS) return Next::nothing;
    if (m_failed_at && now - *m_failed_at < NOWCAST_FAILURE_REST_SECS) return Next::nothing;
    const bool newer_known = m_latest && (!m_run || *m_latest > m_run->reference) && m_latest != m_refused;
    if (newer_known) return Next::data;
    if (m_metadata_at && now - *m_metadata_at < NOWCAST_METADATA_INTERVAL_SECS) return Next::nothing;
    return Next::metadata;
}

std::optional<NowcastRun> NowcastSource::current(std::int64_t now) {
    std::unique_lock lock(m_mutex);
    if (m_fetching) {
        // A run held is served while the next is fetched; without one, the caller waits for it.
        if (!m_run) m_done.wait(lock, [this] { return !m_fetching; });
        return m_run;
    }
    Next next = next_step(now);
    if (next == Next::nothing) return m_run;
    m_fetching = true;
    const std::int64_t held_reference = m_run ? m_run->reference : std::numeric_limits<std::int64_t>::min();
    lock.unlock();
    // Should the fetching throw (out of memory), the next caller may fetch again and nobody
    // waits for this one any longer.
    auto unfinished = [this](NowcastSource*) {
        std::lock_guard hold(m_mutex);
        m_fetching = false;
        m_done.notify_all();
    };
    std::unique_ptr<NowcastSource, decltype(unfinished)> fetching(this, unfinished);

    // The fetching, outside the lock; its outcome is entered under it below.
    std::optional<std::int64_t> metadata_at, failed_at, latest, refused;
    std::optional<NowcastRun> fetched;
    if (next == Next::metadata) {
        metadata_at = now;
        auto meta = fetch_json(nowcast_metadata_url(m_settings.base, m_settings.dataset), m_settings.limits);
        const Json* field = meta && meta->is_object() ? member(*meta, "last_forecast_reftime") : nullptr;
        const std::string* text = field ? string_value(*field) : nullptr;
        std::optional<std::int64_t> reference = text ? parse_timestamp(*text) : std::nullopt;
        if (!meta) {
            log_line(fill("nowcast: Metadaten: {}", meta.error().text));
            failed_at = now;
        } else if (!reference) {
            log_line("nowcast: Metadaten ohne last_forecast_reftime");
            failed_at = now;
        } else {
            latest = *reference;
            if (*reference > held_reference) {
                std::lock_guard hold(m_mutex);
                if (m_refused != reference) next = Next::data;
            }
        }
    }
    if (next == Next::data) {
        auto bytes = fetch_bytes(nowcast_data_url(m_settings.base, m_settings.dataset), m_settings.limits);
        if (!bytes) {
            log_line(fill("nowcast: {}", bytes.error().text));
            failed_at = now;
        } else {
            auto run = make_nowcast_images(std::move(*bytes), held_reference,
                                           [this](std::int64_t t, const std::string& png) -> Status {
                                               return write_file_atomic(image_path(t), png);
                                           });
            if (run) {
                fetched = std::move(*run);
            } else {
                log_line(fill("nowcast: {}", run.error().text));
                failed_at = now;
                // The same run is not asked again: only the metadata's next run is.
                std::lock_guard hold(m_mutex);
                refused = latest ? latest : m_latest;
            }
        }
    }

    lock.lock();
    if (metadata_at) m_metadata_at = metadata_at;
    if (failed_at) m_failed_at = failed_at;
    if (latest) m_latest = latest;
    if (refused) m_refused = refused;
    if (fetched) m_run = std::move(fetched);
    m_fetching = false;
    (void)fetching.release();
    m_done.notify_all();
    return m_run;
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
        for (std::int64_t t : run->times) frames.push_back(Json{{"label", local_label(t)}, {"t", t}});
        doc["run"] = run->reference;
    }
    doc["frames"] = std::move(frames);
    return json_response(write_json(doc));
}

Response serve_nowcast_image_from(NowcastSource& source, std::int64_t t, std::int64_t now) {
    auto run = source.current(now);
    if (!run || std::find(run->times.begin(), run->times.end(), t) == run->times.end()) {
        return text_response(404, "not found");
    }
    auto image = read_file(source.image_path(t));
    if (!image) return text_response(404, "not found");
    return png_response(std::move(*image));
}

Response serve_nowcast_index() { return serve_nowcast_index_from(nowcast_source(), now_unix()); }

Response serve_nowcast_image(std::int64_t t) { return serve_nowcast_image_from(nowcast_source(), t, now_unix()); }
