// The NetCDF-4 reader as the forecast pass uses it: any bytes as an answer in memory, read in the
// reader's child process. It either refuses them with one line of error text (a crash of the
// HDF5 library in the child included) or gives ascending axes, "tp" of the axes' size, "sf" of
// that size or none, and values that are missing, finite and not negative.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "felder/getrennt.hpp"

namespace {

void check_axis(const std::vector<double>& axis) {
    if (axis.empty()) std::abort();
    for (std::size_t i = 1; i < axis.size(); ++i) {
        if (!(axis[i - 1] < axis[i])) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto fields = read_amounts_isolated(std::string(reinterpret_cast<const char*>(data), size), {"tp", "sf"}, 5);
    if (!fields) {
        const std::string& text = fields.error().text;
        if (text.empty() || text.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    const FieldAxes& axes = fields->axes;
    check_axis(axes.lats);
    check_axis(axes.lons);
    const std::size_t n = axes.times.size() * axes.lats.size() * axes.lons.size();
    if (n > MAX_FIELD_VALUES || fields->values.size() != 2 || fields->values[0].size() != n) std::abort();
    if (!fields->values[1].empty() && fields->values[1].size() != n) std::abort();
    for (const auto& values : fields->values) {
        for (float x : values) {
            if (!std::isnan(x) && (!std::isfinite(x) || x < 0)) std::abort();
        }
    }
    return 0;
}
