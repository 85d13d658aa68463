// The RainViewer frame list: any bytes as the answer of the frame-list request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "holen/radar.hpp"
#include "gemein/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!document) return 0;
    for (const auto& [time, path] : radar_frames_from(*document)) {
        // The path is appended to the fixed tile host: it must begin with '/'.
        if (!path.starts_with('/')) std::abort();
        (void)radar_tile_url(path, {5, 17, 11});
    }
    return 0;
}
