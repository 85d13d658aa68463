#include "holen/grundkarte.hpp"

void seed_tiles(const std::vector<SeedBox>&) {}

std::int64_t tile_x(double, std::uint32_t) { return 0; }
std::int64_t tile_y(double, std::uint32_t) { return 0; }

Response serve_base_tile(std::int64_t, std::int64_t, std::int64_t) { return not_built_yet("Grundkarte"); }
