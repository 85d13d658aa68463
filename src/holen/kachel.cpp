#include "holen/kachel.hpp"

#include "holen/dateien.hpp"
#include "protokoll.hpp"
#include "text.hpp"

Response tile_from_cache_or_upstream(const std::string& url, const std::string& name, const FetchLimits& limits) {
    std::string path = cache_path(name);
    // Any read failure (missing, unreadable, a directory) is a miss, not an error.
    if (auto cached = read_file(path)) return png_response(std::move(*cached));

    auto fetched = fetch_bytes(url, limits);
    if (!fetched) return text_response(502, std::move(fetched.error().text));
    if (auto written = write_file_atomic(path, *fetched); !written) {
        log_line(fill("kachel schreiben: {}", written.error().text));
    }
    return png_response(std::move(*fetched));
}
