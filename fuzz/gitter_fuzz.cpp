// The grid file grid.json: any bytes as its content. A grid that is accepted has axes the pass
// can index, every lookup on them stays inside, and it reads back the same after being written.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "arome/gitter.hpp"

namespace {

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ForecastGrid grid = grid_from_file_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!grid.usable()) return 0;
    if (grid.lons.empty()) std::abort();
    for (const auto* axis : {&grid.lats, &grid.lons}) {
        for (std::size_t i = 1; i < axis->size(); ++i) {
            if (!((*axis)[i - 1] < (*axis)[i])) std::abort();
        }
        for (double x : {(*axis)[0] - 1, (*axis)[0], ((*axis)[0] + axis->back()) / 2, axis->back(), axis->back() + 1,
                         std::nan(""), HUGE_VAL, -HUGE_VAL}) {
            if (nearest_index(*axis, x) >= axis->size()) std::abort();
        }
    }
    ForecastGrid again = grid_from_file_text(grid_file_text(grid));
    if (!same(again.lats, grid.lats) || !same(again.lons, grid.lons)) std::abort();
    return 0;
}
