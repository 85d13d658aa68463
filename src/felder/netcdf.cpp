// The CF rules of the reader on top of the HDF5 library (felder/hdf5): the axes and their order,
// packing, fill and missing values, time units.
#include "felder/netcdf.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "felder/hdf5.hpp"
#include "gemein/text.hpp"

namespace {

using hdf5::Id;
using hdf5::open_dataset;
using hdf5::quiet;

// The most values of a "missing_value" attribute.
constexpr std::size_t MAX_MISSING_VALUES = 8;

// Strictly ascending or strictly descending finite values (at least one); descending ones are
// turned around. Returns whether they were descending.
Result<bool> monotone_axis(std::vector<double>& axis, const std::string& name) {
    if (axis.empty()) return fail(::fill("Koordinate {} ist leer", name));
    // This check has to come before the order tests: a comparison with not-a-number is false, so
    // {1, NaN, 2} would contain no offending pair and pass as ascending.
    for (double v : axis) {
        if (!std::isfinite(v)) return fail(::fill("Koordinate {} hat ungültige Werte", name));
    }
    // adjacent_find looks for a neighbouring pair that breaks the strict order, and finding none
    // proves it. A single value has no pair and counts as ascending. {50, 49.5, 49} fails here and
    // passes the descending test; {1, 1, 2} fails both because equal neighbours break either
    // order.
    const bool ascending = std::adjacent_find(axis.begin(), axis.end(), std::greater_equal<>()) == axis.end();
    if (ascending) return false;
    const bool descending = std::adjacent_find(axis.begin(), axis.end(), std::less_equal<>()) == axis.end();
    if (!descending) return fail(::fill("Koordinate {} ist nicht monoton", name));
    std::reverse(axis.begin(), axis.end());
    return true;
}

// The NetCDF default fill value of a variable's type, for a variable without "_FillValue".
double default_fill(hid_t type) {
    // The value is compared with raw values after both have become doubles. The 8-byte fills have
    // no exact double, so they and the raw values round the same way and still compare equal.
    const std::size_t size = H5Tget_size(type);
    if (H5Tget_class(type) == H5T_FLOAT) return 9.9692099683868690e+36;
    const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
    switch (size) {
        case 1: return is_signed ? -127.0 : 255.0;
        case 2: return is_signed ? -32767.0 : 65535.0;
        case 4: return is_signed ? -2147483647.0 : 4294967295.0;
        default: return is_signed ? -9223372036854775806.0 : 18446744073709551614.0;
    }
}

// The "time" coordinate in Unix seconds by its units, and the units.
struct TimeAxis {
    std::vector<std::int64_t> times;
    // Kept beside the times because open_projected derives the grid's reference time from it.
    std::string units;
};

// The time axis of every NetCDF answer: strictly ascending, as a time axis must be. Errors:
// those of the coordinate and of cf_time, "Variable time ohne Einheit", "Zeitachse nicht
// aufsteigend".
Result<TimeAxis> read_time_axis(hid_t file) {
    auto values = hdf5::read_coordinate(file, "time", MAX_FIELD_VALUES);
    if (!values) return std::unexpected(values.error());
    auto time_ds = open_dataset(file, "time");
    if (!time_ds) return std::unexpected(time_ds.error());
    auto units = hdf5::text_attribute(time_ds->get(), "units", "time");
    if (!units) return std::unexpected(units.error());
    // The outer result says whether the read worked, the inner optional whether the attribute
    // exists; a missing unit is an error here because the numbers mean nothing without it.
    if (!*units) return fail("Variable time ohne Einheit");
    TimeAxis axis;
    axis.units = std::move(**units);
    axis.times.reserve(values->size());
    for (double v : *values) {
        auto t = cf_time(axis.units, v);
        if (!t) return std::unexpected(t.error());
        axis.times.push_back(*t);
    }
    // The order is tested on the converted whole seconds, not on the file's numbers: 0.1 and 0.3
    // seconds both round to 0 and are refused as equal times.
    if (std::adjacent_find(axis.times.begin(), axis.times.end(), std::greater_equal<>()) != axis.times.end()) {
        return fail("Zeitachse nicht aufsteigend");
    }
    return axis;
}

}  // namespace

// What an open file keeps between calls. read_step is const but writes `raw` and `int16_values`
// through the handle pointer, so calls on the same NetcdfFile must not run at the same time.
struct NetcdfFile::Handle {
    Id file;
    std::vector<double> raw;  // read_step's raw values, kept from step to step
    // The values of every int16 for the variable last read (and how it was packed).
    struct Int16Values {
        // The key of the table: everything Unpacker's result depends on, plus the name. The name
        // alone would not do, since a caller may describe the same variable once with `amount` and
        // once without.
        std::string variable;
        double scale = 1.0, offset = 0.0;
        std::vector<double> missing;
        bool amount = false;
        // Empty until the first int16 step is read, then 65536 values, the one for raw value r at
        // index r + 32768.
        std::vector<float> values;
    };
    Int16Values int16_values;
};

// This constructor, the moves and the destructor are defined here rather than in the header
// because unique_ptr needs the complete Handle to destroy it.
NetcdfFile::NetcdfFile(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
NetcdfFile::NetcdfFile(NetcdfFile&&) noexcept = default;
NetcdfFile& NetcdfFile::operator=(NetcdfFile&&) noexcept = default;
NetcdfFile::~NetcdfFile() {
    // A moved-from object has no handle and nothing to close.
    if (m_handle) {
        // Silencing is per thread, and the object may be destroyed on another thread than the one
        // that opened it.
        quiet();
        // Id's move assignment swaps, so the open identifier passes into the temporary and is
        // closed at the end of this statement.
        m_handle->file = Id();
    }
}

Result<NetcdfFile> NetcdfFile::open_on_axes(std::string bytes, const std::string& row, const std::string& column) {
    quiet();
    auto file = hdf5::open_image(std::move(bytes));
    if (!file) return std::unexpected(file.error());
    auto rows = hdf5::read_coordinate(file->get(), row, MAX_FIELD_VALUES);
    if (!rows) return std::unexpected(rows.error());
    auto columns = hdf5::read_coordinate(file->get(), column, MAX_FIELD_VALUES);
    if (!columns) return std::unexpected(columns.error());
    // Turns the coordinates ascending in place and yields whether they were descending. The flags
    // must be kept with the axes: read_step and read_plane need them to turn the values the same
    // way.
    auto rows_descending = monotone_axis(*rows, row);
    if (!rows_descending) return std::unexpected(rows_descending.error());
    auto columns_descending = monotone_axis(*columns, column);
    if (!columns_descending) return std::unexpected(columns_descending.error());
    auto handle = std::make_unique<Handle>();
    handle->file = std::move(*file);
    NetcdfFile f(std::move(handle));
    f.m_axes.lats = std::move(*rows);
    f.m_axes.lons = std::move(*columns);
    f.m_lat_descending = *rows_descending;
    f.m_lon_descending = *columns_descending;
    return f;
}

Result<NetcdfFile> NetcdfFile::open(std::string bytes) {
    auto opened = open_on_axes(std::move(bytes), "lat", "lon");
    if (!opened) return std::unexpected(opened.error());
    NetcdfFile f = std::move(*opened);
    // Needed before any variable is described: variable_over compares the variable's time extent
    // with the number of times stored here.
    auto time = read_time_axis(f.m_handle->file.get());
    if (!time) return std::unexpected(time.error());
    f.m_axes.times = std::move(time->times);
    return f;
}

bool NetcdfFile::has_variable(std::string_view name) const {
    quiet();
    return hdf5::exists(m_handle->file.get(), std::string(name));
}

Result<FieldVariable> NetcdfFile::variable(std::string_view name_view, bool amount) const {
    return variable_over(name_view, amount, "lat", "lon");
}

Result<FieldVariable> NetcdfFile::variable_over(std::string_view name_view, bool amount, std::string_view row_dim,
                                                std::string_view column_dim) const {
    quiet();
    const std::string name(name_view);
    const hid_t file = m_handle->file.get();
    auto d = open_dataset(file, name);
    if (!d) return std::unexpected(d.error());
    auto dims = hdf5::extent(d->get(), name);
    if (!dims) return std::unexpected(dims.error());
    if (dims->size() != 3) return fail(::fill("Variable {} hat {} statt 3 Dimensionen", name, dims->size()));
    auto names = hdf5::dimension_names(d->get(), 3, name);
    if (!names) return std::unexpected(names.error());

    FieldVariable v;
    v.name = name;
    v.amount = amount;
    // One bit for each role found. With exactly three dimensions, 1 + 2 + 4 = 7 is reached only
    // when each name occurs once; (time, time, lat) gives 3 and is refused.
    int found = 0;
    for (int i = 0; i < 3; ++i) {
        const std::string& n = (*names)[static_cast<std::size_t>(i)];
        if (n == "time") v.time_dim = i, found |= 1;
        else if (n == row_dim) v.lat_dim = i, found |= 2;
        else if (n == column_dim) v.lon_dim = i, found |= 4;
    }
    if (found != 7) {
        return fail(::fill("Variable {} hat die Dimensionen ({}, {}, {}) statt time, {}, {}", name, (*names)[0],
                         (*names)[1], (*names)[2], row_dim, column_dim));
    }
    v.ntimes = static_cast<std::size_t>((*dims)[static_cast<std::size_t>(v.time_dim)]);
    v.nlat = static_cast<std::size_t>((*dims)[static_cast<std::size_t>(v.lat_dim)]);
    v.nlon = static_cast<std::size_t>((*dims)[static_cast<std::size_t>(v.lon_dim)]);
    // read_step sizes its buffers from the variable but the caller reads positions from the axes,
    // so the two must agree exactly.
    if (v.nlat != m_axes.lats.size() || v.nlon != m_axes.lons.size() || v.ntimes != m_axes.times.size()) {
        return fail(::fill("Variable {} ({} x {} x {}) passt nicht zu den Koordinaten ({} x {} x {})", name, v.ntimes,
                         v.nlat, v.nlon, m_axes.times.size(), m_axes.lats.size(), m_axes.lons.size()));
    }
    // Dividing the limit avoids a product that could overflow, and the zero tests come first to
    // guard the divisions. For a plane of 1000 x 1000, 10 steps pass (10,000,000 / 10 is not
    // exceeded), while 11 are refused (10,000,000 / 11 = 909,090). Zero steps are accepted;
    // read_step then refuses any k.
    if (v.nlat == 0 || v.nlon == 0 || v.nlat > MAX_FIELD_VALUES / v.nlon ||
        (v.ntimes > 0 && v.nlat * v.nlon > MAX_FIELD_VALUES / v.ntimes)) {
        return fail(::fill("Variable {} zu groß ({} x {} x {})", name, v.ntimes, v.nlat, v.nlon));
    }

    Id type(H5Dget_type(d->get()), H5Tclose);
    if (!type.valid() || !hdf5::is_number_type(type.get())) return fail(::fill("Variable {} ist keine Zahl", name));
    // Both attributes are optional: an absent one leaves the default scale of 1 or offset of 0, so
    // unpacked variables take the same path as packed ones.
    for (const char* attr : {"scale_factor", "add_offset"}) {
        auto a = hdf5::number_attribute(d->get(), attr, name);
        if (!a) return std::unexpected(a.error());
        if (!*a) continue;
        const double x = **a;
        const bool scale = std::strcmp(attr, "scale_factor") == 0;
        // A scale of zero would turn every raw value into the offset, hiding the data behind a
        // constant field.
        if (!std::isfinite(x) || (scale && x == 0.0)) return fail(::fill("Attribut {} von {} ungültig", attr, name));
        (scale ? v.scale : v.offset) = x;
    }
    auto fill = hdf5::number_attribute(d->get(), "_FillValue", name);
    if (!fill) return std::unexpected(fill.error());
    // Missing values are kept in raw, packed form, because Unpacker compares them before it
    // applies scale and offset. The list has at least this one entry from here on.
    v.missing.push_back(*fill ? **fill : default_fill(type.get()));
    // CF allows missing_value to be a vector: every value of it is missing.
    auto missing = hdf5::numbers_attribute(d->get(), "missing_value", name, MAX_MISSING_VALUES);
    if (!missing) return std::unexpected(missing.error());
    v.missing.insert(v.missing.end(), missing->begin(), missing->end());
    return v;
}

namespace {

// The memory type a dataset's values are read in: their own where unpacking them to double is
// exact (HDF5's conversion to double costs more than the reading), else double.
enum class StoredType { int16, int32, float32, float64 };

// Only class, sign and size are looked at, not the byte order: HDF5 converts to the native order
// of the memory type while reading. Unsigned, 1-byte and 8-byte integers fall through to float64.
StoredType stored_type(hid_t type) {
    const H5T_class_t c = H5Tget_class(type);
    const std::size_t size = H5Tget_size(type);
    if (c == H5T_INTEGER && H5Tget_sign(type) == H5T_SGN_2 && size == 2) return StoredType::int16;
    if (c == H5T_INTEGER && H5Tget_sign(type) == H5T_SGN_2 && size == 4) return StoredType::int32;
    if (c == H5T_FLOAT && size == 4) return StoredType::float32;
    return StoredType::float64;
}

hid_t memory_type(StoredType t) {
    switch (t) {
        case StoredType::int16: return H5T_NATIVE_INT16;
        case StoredType::int32: return H5T_NATIVE_INT32;
        case StoredType::float32: return H5T_NATIVE_FLOAT;
        case StoredType::float64: break;
    }
    return H5T_NATIVE_DOUBLE;
}

// Has to match memory_type case by case: read_step sizes the buffer by this number, and H5Dread
// fills it in the other's type.
std::size_t stored_size(StoredType t) {
    switch (t) {
        case StoredType::int16: return 2;
        case StoredType::int32:
        case StoredType::float32: return 4;
        case StoredType::float64: break;
    }
    return 8;
}

// The unpacked value of a raw one: not-a-number where missing, not finite once unpacked, beyond
// a float, or a negative amount.
class Unpacker {
public:
    // Keeps a reference, so the FieldVariable must outlive the Unpacker. With a single missing
    // value front() and back() are the same element and both comparisons test it; with an empty
    // list m_few is false and the search finds nothing.
    explicit Unpacker(const FieldVariable& v)
        : m_v(v), m_few(!v.missing.empty() && v.missing.size() <= 2),
          m_miss0(m_few ? v.missing.front() : 0.0), m_miss1(m_few ? v.missing.back() : 0.0) {}

    float operator()(double raw) const {
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        // Tested on the raw value, before unpacking. With a fill of -32767, scale 0.01 and offset
        // 273.15, raw 1500 becomes 288.15, while the fill would otherwise come out as a plausible
        // -54.52. A not-a-number fill equals nothing, itself included, so isnan has to catch it.
        if (std::isnan(raw) || missing(raw)) return nan;
        const double value = raw * m_v.scale + m_v.offset;
        // The range is checked while the value is still a double, since converting one beyond
        // float's range is undefined in C++.
        if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return nan;
        // The sign that counts is that of the unpacked value: raw 5 with scale 0.1 and offset -1
        // gives -0.5 and is missing, although the raw value is positive.
        if (m_v.amount && value < 0) return nan;
        return static_cast<float>(value);
    }

private:
    // One or two missing values (the usual case) are compared directly.
    bool missing(double raw) const {
        if (m_few) return raw == m_miss0 || raw == m_miss1;
        return std::find(m_v.missing.begin(), m_v.missing.end(), raw) != m_v.missing.end();
    }

    const FieldVariable& m_v;
    // Declared before m_miss0 and m_miss1, whose initialisers read it; members are initialised in
    // the order of declaration.
    bool m_few;
    double m_miss0, m_miss1;
};

// Places the raw values of one step (the file's order) on the ascending grid in `out`, each
// turned into its value by `value_of`.
template <typename T, typename F>
void place(const FieldVariable& v, const T* r, bool lat_descending, bool lon_descending, const F& value_of,
           std::vector<float>& out) {
    // The position of time does not matter, because a step holds a single time and only the order
    // of the other two shapes the buffer. `r` must hold nlat * nlon values and `out` must already
    // have that size.
    const bool lat_first = v.lat_dim < v.lon_dim;
    if (lat_first && !lat_descending && !lon_descending) {
        // The file's order is the grid's.
        const std::size_t n = v.nlat * v.nlon;
        for (std::size_t p = 0; p < n; ++p) out[p] = value_of(r[p]);
        return;
    }
    // The dimension that comes first in the file runs slowest, so `r` simply advances by one per
    // value and only the target index is computed. With longitude first, nlat 2 and nlon 3, the
    // third raw value has o = 1, in = 0, hence i = 0, j = 1 and out[1]; with descending latitudes
    // i becomes 1 and it goes to out[4].
    const std::size_t n_outer = lat_first ? v.nlat : v.nlon, n_inner = lat_first ? v.nlon : v.nlat;
    for (std::size_t o = 0; o < n_outer; ++o) {
        for (std::size_t in = 0; in < n_inner; ++in, ++r) {
            std::size_t i = lat_first ? o : in;
            std::size_t j = lat_first ? in : o;
            if (lat_descending) i = v.nlat - 1 - i;
            if (lon_descending) j = v.nlon - 1 - j;
            out[i * v.nlon + j] = value_of(*r);
        }
    }
}

}  // namespace

Status NetcdfFile::read_step(const FieldVariable& v, std::size_t k, std::vector<float>& out) const {
    quiet();
    if (k >= v.ntimes) return fail(::fill("Zeitschritt {} von {} fehlt", k, v.name));
    auto d = open_dataset(m_handle->file.get(), v.name);
    if (!d) return std::unexpected(d.error());
    Id type(H5Dget_type(d->get()), H5Tclose);
    if (!type.valid()) return fail(::fill("Zeitschritt {} von {} nicht lesbar: {}", k, v.name, hdf5::reason()));
    const StoredType stored = stored_type(type.get());
    // The variable's sizes were checked when it was described; the file cannot change since.
    const std::size_t n = v.nlat * v.nlon;
    // The raw values' buffer is kept from step to step (doubles: aligned for every stored type).
    std::vector<double>& raw = m_handle->raw;
    // Rounds the byte count up to whole doubles: 5 int16 values take 10 bytes, (10 + 7) / 8 = 2
    // doubles. Shrinking keeps the vector's capacity, so later steps of the same or smaller size
    // allocate nothing.
    raw.resize((n * stored_size(stored) + sizeof(double) - 1) / sizeof(double));
    Id file_space(H5Dget_space(d->get()), H5Sclose);
    std::array<hsize_t, 3> start{0, 0, 0};
    std::array<hsize_t, 3> count{};
    // The selection is one time by the full plane, in the file's own dimension order. For (time,
    // lat, lon) with a 2 x 3 plane and k = 5, start is {5, 0, 0} and count {1, 2, 3}.
    count[static_cast<std::size_t>(v.time_dim)] = 1;
    count[static_cast<std::size_t>(v.lat_dim)] = v.nlat;
    count[static_cast<std::size_t>(v.lon_dim)] = v.nlon;
    start[static_cast<std::size_t>(v.time_dim)] = k;
    // The memory space has the selection's own shape: HDF5 then copies whole rows instead of
    // walking both selections value by value.
    Id mem_space(H5Screate_simple(3, count.data(), nullptr), H5Sclose);
    // The order of the operands matters: the identifiers are tested before use, and the hyperslab
    // must be selected in the file space before H5Dread uses it.
    if (!file_space.valid() || !mem_space.valid() ||
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
        H5Dread(d->get(), memory_type(stored), mem_space.get(), file_space.get(), H5P_DEFAULT, raw.data()) < 0) {
        return fail(::fill("Zeitschritt {} von {} nicht lesbar: {}", k, v.name, hdf5::reason()));
    }

    // Resized only after the read succeeded, so on an error the caller's vector is left as it was.
    out.resize(n);
    const void* r = raw.data();
    const Unpacker unpack(v);
    // int32 and float32 values convert to double exactly, so comparing them with the missing
    // values loses nothing.
    auto direct = [&unpack](auto raw_value) { return unpack(static_cast<double>(raw_value)); };
    switch (stored) {
        case StoredType::int16: {
            // Every int16's value, once per variable: a step has far more values than int16 has.
            Handle::Int16Values& table = m_handle->int16_values;
            // The table is reused only if every input of the unpacking is unchanged; a new
            // influence on Unpacker's result must be added to this comparison and to the
            // assignments below.
            if (table.variable != v.name || table.scale != v.scale || table.offset != v.offset ||
                table.missing != v.missing || table.amount != v.amount || table.values.empty()) {
                table.values.resize(65536);
                // The counter is an int because an int16 could never exceed 32767 and so could not
                // end the loop. Raw -32768 goes to index 0, 0 to 32768 and 32767 to 65535.
                for (int raw_value = -32768; raw_value <= 32767; ++raw_value) {
                    table.values[static_cast<std::size_t>(raw_value + 32768)] = unpack(raw_value);
                }
                table.variable = v.name;
                table.scale = v.scale;
                table.offset = v.offset;
                table.missing = v.missing;
                table.amount = v.amount;
            }
            // Points at the entry for raw value 0, so that a raw value, negative ones included, is
            // the index itself: values[-32768] is the table's first element.
            const float* values = table.values.data() + 32768;
            place(v, static_cast<const std::int16_t*>(r), m_lat_descending, m_lon_descending,
                  [values](std::int16_t raw_value) { return values[raw_value]; }, out);
            break;
        }
        case StoredType::int32:
            place(v, static_cast<const std::int32_t*>(r), m_lat_descending, m_lon_descending, direct, out);
            break;
        case StoredType::float32:
            place(v, static_cast<const float*>(r), m_lat_descending, m_lon_descending, direct, out);
            break;
        case StoredType::float64:
            place(v, static_cast<const double*>(r), m_lat_descending, m_lon_descending, direct, out);
            break;
    }
    return {};
}

namespace {

// "YYYY-MM-DD" then optionally [ T]hh:mm[:ss[.fraction]] and a UTC mark; nothing otherwise.
std::optional<std::int64_t> parse_reference(std::string_view s) {
    // Takes exactly `digits` digits off the front of `s`, or returns nothing and leaves `s`
    // unchanged; a one-digit month is therefore refused.
    auto number = [&s](std::size_t digits) -> std::optional<int> {
        if (s.size() < digits) return std::nullopt;
        int v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(digits);
        return v;
    };
    // Takes `c` off the front only if it is there, so it can test for an optional part as well as
    // demand a required one.
    auto skip = [&s](char c) {
        if (s.empty() || s.front() != c) return false;
        s.remove_prefix(1);
        return true;
    };
    auto y = number(4);
    if (!y || !skip('-')) return std::nullopt;
    auto mo = number(2);
    if (!mo || !skip('-')) return std::nullopt;
    auto d = number(2);
    if (!d) return std::nullopt;
    int hh = 0, mm = 0, ss = 0;
    // Once the separator is taken, a time of day must follow: "2024-01-01Z" is accepted as
    // midnight, but "2024-01-01 UTC" fails on the hour's digits.
    if (skip(' ') || skip('T')) {
        auto h = number(2);
        if (!h || !skip(':')) return std::nullopt;
        auto m = number(2);
        if (!m) return std::nullopt;
        hh = *h;
        mm = *m;
        if (skip(':')) {
            auto sec = number(2);
            if (!sec) return std::nullopt;
            ss = *sec;
            // A fraction of a second is read past and dropped, not rounded.
            if (skip('.')) {
                while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
            }
        }
    }
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    // The whole rest must be one of these marks. An offset such as "+01:00" is refused, since
    // ignoring it would shift every time by an hour.
    if (!(s.empty() || s == "Z" || s == "UTC" || s == "+00:00" || s == "+0000" || s == "+00")) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // ok() rejects days the month does not have, such as 30 February, and must pass before the
    // conversion to sys_days. Second 60 is let through for leap seconds and counts as the first
    // second of the next minute.
    if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
    // "1970-01-02 03:00" gives 1 * 86400 + 3 * 3600 = 97200; dates before 1970 have negative days.
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace

Result<std::int64_t> cf_time(std::string_view units, double value) {
    auto bad = [&units] { return fail(::fill("Zeitangabe \"{}\" unbrauchbar", units)); };
    const std::size_t since = units.find(" since ");
    if (since == std::string_view::npos) return bad();
    const std::string_view unit = units.substr(0, since);
    std::int64_t secs = 0;
    // Matched exactly and in lower case. Months and years are refused like any unknown unit; they
    // have no fixed number of seconds.
    if (unit == "seconds" || unit == "second") secs = 1;
    else if (unit == "minutes" || unit == "minute") secs = 60;
    else if (unit == "hours" || unit == "hour") secs = 3600;
    else if (unit == "days" || unit == "day") secs = 86400;
    else return bad();
    // 7 is the length of " since " with both its spaces.
    std::string_view rest = units.substr(since + 7);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto reference = parse_reference(rest);
    if (!reference) return bad();
    const double offset = value * static_cast<double>(secs);
    // Within a few thousand years either way of the reference.
    if (!std::isfinite(offset) || std::fabs(offset) > 1e11) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return fail(::fill("Zeitwert {} unbrauchbar", text));
    }
    // Rounding rather than truncating matters for fractions: 0.7 days times 86400 comes out a hair
    // below 60480 in double, and truncation would lose a second.
    return *reference + static_cast<std::int64_t>(std::llround(offset));
}

namespace {

constexpr std::size_t MAX_MAPPING_VALUES = 4;
constexpr std::size_t MAX_MAPPING_ATTRIBUTES = 64;

// A 2-D float coordinate over (y, x) of the given sizes, rows and columns turned as the axes were.
Result<std::vector<float>> read_plane(hid_t file, const std::string& name, std::size_t ny, std::size_t nx,
                                      bool y_descending, bool x_descending) {
    auto d = open_dataset(file, name);
    if (!d) return std::unexpected(d.error());
    auto dims = hdf5::extent(d->get(), name);
    if (!dims) return std::unexpected(dims.error());
    // Unlike variable_over, this accepts only the order (y, x), so the values can be read straight
    // into row-major order. The caller has already bounded ny * nx, which makes the allocation
    // below a limited one.
    if (dims->size() != 2 || (*dims)[0] != ny || (*dims)[1] != nx) {
        return fail(::fill("Koordinate {} passt nicht zu y und x ({} x {})", name, ny, nx));
    }
    auto names = hdf5::dimension_names(d->get(), 2, name);
    if (!names) return std::unexpected(names.error());
    if ((*names)[0] != "y" || (*names)[1] != "x") {
        return fail(::fill("Koordinate {} hat die Dimensionen ({}, {}) statt y, x", name, (*names)[0], (*names)[1]));
    }
    Id type(H5Dget_type(d->get()), H5Tclose);
    if (!type.valid() || !hdf5::is_number_type(type.get())) return fail(::fill("Koordinate {} ist keine Zahl", name));
    std::vector<float> values(ny * nx);
    if (H5Dread(d->get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
        return fail(::fill("Koordinate {} nicht lesbar: {}", name, hdf5::reason()));
    }
    // Swaps row i with row ny - 1 - i up to the middle; with 5 rows, 0 and 4, then 1 and 3 change
    // places and row 2 stays.
    if (y_descending) {
        for (std::size_t i = 0; i < ny / 2; ++i) {
            std::swap_ranges(values.begin() + static_cast<std::ptrdiff_t>(i * nx),
                             values.begin() + static_cast<std::ptrdiff_t>((i + 1) * nx),
                             values.begin() + static_cast<std::ptrdiff_t>((ny - 1 - i) * nx));
        }
    }
    if (x_descending) {
        for (std::size_t i = 0; i < ny; ++i) {
            std::reverse(values.begin() + static_cast<std::ptrdiff_t>(i * nx),
                         values.begin() + static_cast<std::ptrdiff_t>((i + 1) * nx));
        }
    }
    return values;
}

}  // namespace

Result<NetcdfFile> NetcdfFile::open_projected(std::string bytes, ProjectedGrid& grid) {
    auto opened = open_on_axes(std::move(bytes), "y", "x");
    if (!opened) return std::unexpected(opened.error());
    NetcdfFile f = std::move(*opened);
    const hid_t file = f.m_handle->file.get();
    // Both refer to f's own axes, already ascending, so the planes below have to be turned by f's
    // flags to match them.
    const std::vector<double>& ys = f.m_axes.lats;
    const std::vector<double>& xs = f.m_axes.lons;
    // The division is sound because open_on_axes refuses an empty axis.
    if (ys.size() > MAX_FIELD_VALUES / xs.size()) return fail(::fill("Gitter zu groß ({} x {})", ys.size(), xs.size()));
    auto lats = read_plane(file, "lat", ys.size(), xs.size(), f.m_lat_descending, f.m_lon_descending);
    if (!lats) return std::unexpected(lats.error());
    auto lons = read_plane(file, "lon", ys.size(), xs.size(), f.m_lat_descending, f.m_lon_descending);
    if (!lons) return std::unexpected(lons.error());

    auto time = read_time_axis(file);
    if (!time) return std::unexpected(time.error());
    // The value 0 in the file's units is the reference itself: "hours since 1970-01-02 00:00"
    // gives 86400.
    auto reference = cf_time(time->units, 0.0);
    if (!reference) return std::unexpected(reference.error());
    ProjectedGrid g;
    g.reference = *reference;
    g.times = std::move(time->times);

    // The grid mapping: named by the file, else by its usual name.
    std::string mapping;
    // A failure to read this attribute is not fatal: the name stays empty and the usual one is
    // tried. The error stack is cleared next so that its description cannot surface in a later
    // message.
    if (auto global = hdf5::text_attribute(file, "grid_mapping", "Datei"); global && *global) mapping = **global;
    H5Eclear2(H5E_DEFAULT);
    if (mapping.empty() && hdf5::exists(file, "lambert_conformal_conic")) mapping = "lambert_conformal_conic";
    // A mapping that is named but not in the file is passed over, leaving mapping_name and mapping
    // empty; one that exists but cannot be read is an error.
    if (!mapping.empty() && hdf5::exists(file, mapping)) {
        auto m = open_dataset(file, mapping);
        if (!m) return std::unexpected(m.error());
        auto name = hdf5::text_attribute(m->get(), "grid_mapping_name", mapping);
        if (!name) return std::unexpected(name.error());
        if (*name) g.mapping_name = **name;
        auto attrs = hdf5::numeric_attributes(m->get(), mapping, MAX_MAPPING_VALUES, MAX_MAPPING_ATTRIBUTES);
        if (!attrs) return std::unexpected(attrs.error());
        g.mapping = std::move(*attrs);
    }

    // Copied, not moved: f keeps its axes, which variable_over checks sizes against.
    g.xs = xs;
    g.ys = ys;
    g.lats = std::move(*lats);
    g.lons = std::move(*lons);
    // Must come before g is moved away; without the times in f, variable_over would refuse any
    // variable that has time steps.
    f.m_axes.times = g.times;
    // The caller's grid is assigned only here, so it stays untouched on every error above.
    grid = std::move(g);
    return f;
}
