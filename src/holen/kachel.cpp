#include "holen/kachel.hpp"

#include "holen/dateien.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

std::optional<Response> cached_tile(const std::string& name) {
    // Any read failure (missing, unreadable, a directory) is a miss, not an error.
    if (auto cached = read_file(cache_path(name))) return png_response(std::move(*cached));
    return std::nullopt;
}

Response fetch_failure_response(Error error) {
    // A request budget that is spent: try again later, nothing is wrong with the tile.
    if (error.retry_after_secs > 0) {
        Response busy = text_response(503, std::move(error.text));
        busy.retry_after = static_cast<std::uint32_t>(error.retry_after_secs);
        return busy;
    }
    return text_response(502, std::move(error.text));
}

Response fetch_and_store_tile(const std::string& url, const std::string& path, const FetchLimits& limits) {
    auto fetched = fetch_bytes(url, limits);
    if (!fetched) return fetch_failure_response(std::move(fetched.error()));
    if (auto written = write_file_atomic(path, *fetched); !written) {
        log_line(fill("kachel schreiben: {}", written.error().text));
    }
    return png_response(std::move(*fetched));
}

Response tile_from_cache_or_upstream(const std::string& url, const std::string& name, const FetchLimits& limits) {
    if (auto cached = cached_tile(name)) return std::move(*cached);
    return fetch_and_store_tile(url, cache_path(name), limits);
}
