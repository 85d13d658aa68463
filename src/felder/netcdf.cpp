#include "felder/netcdf.hpp"

#include <hdf5.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "gemein/text.hpp"

namespace {

// The most values of a "missing_value" attribute.
constexpr std::size_t MAX_MISSING_VALUES = 8;
constexpr std::string_view HDF5_MAGIC{"\x89HDF\r\n\x1a\n", 8};
constexpr std::size_t MAX_TEXT_ATTRIBUTE = 1024;

// HDF5 prints every error on standard error unless told not to; the setting is per thread. A file
// that names a filter HDF5 does not have built in (zlib, shuffle and the like are) would make it
// look for a plugin library to load: an answer from outside never loads code.
void quiet() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    static const bool no_plugins = H5PLset_loading_state(0) >= 0;
    (void)no_plugins;
}

// The innermost description of HDF5's error stack of this thread, and the stack cleared.
std::string hdf5_reason() {
    std::string reason;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
            auto* out = static_cast<std::string*>(data);
            if (n == 0 && e != nullptr && e->desc != nullptr) *out = e->desc;
            return 0;
        },
        &reason);
    H5Eclear2(H5E_DEFAULT);
    if (reason.empty()) reason = "unbekannter Fehler";
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    return reason;
}

// An HDF5 identifier closed with its own close function.
class Id {
public:
    using Closer = herr_t (*)(hid_t);
    Id() = default;
    Id(hid_t id, Closer close) : m_id(id), m_close(close) {}
    Id(Id&& o) noexcept : m_id(o.m_id), m_close(o.m_close) { o.m_id = H5I_INVALID_HID; }
    Id& operator=(Id&& o) noexcept {
        std::swap(m_id, o.m_id);
        std::swap(m_close, o.m_close);
        return *this;
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    ~Id() {
        if (m_id >= 0 && m_close != nullptr) m_close(m_id);
    }
    hid_t get() const { return m_id; }
    bool valid() const { return m_id >= 0; }

private:
    hid_t m_id = H5I_INVALID_HID;
    Closer m_close = nullptr;
};

bool is_number_type(hid_t type) {
    const H5T_class_t c = H5Tget_class(type);
    return (c == H5T_INTEGER || c == H5T_FLOAT) && H5Tget_size(type) <= 8;
}

bool exists(hid_t file, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return false;
    const htri_t link = H5Lexists(file, name.c_str(), H5P_DEFAULT);
    if (link <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    const htri_t object = H5Oexists_by_name(file, name.c_str(), H5P_DEFAULT);
    H5Eclear2(H5E_DEFAULT);
    return object > 0;
}

Result<Id> open_dataset(hid_t file, const std::string& name) {
    if (!exists(file, name)) return fail(::fill("Variable {} fehlt", name));
    Id d(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!d.valid()) return fail(::fill("Variable {} nicht lesbar: {}", name, hdf5_reason()));
    return d;
}

// The extent of a dataset; at most 3 dimensions.
Result<std::vector<hsize_t>> extent(hid_t dataset, const std::string& name) {
    Id space(H5Dget_space(dataset), H5Sclose);
    if (!space.valid()) return fail(::fill("Variable {} nicht lesbar: {}", name, hdf5_reason()));
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0 || rank > 3) return fail(::fill("Variable {} hat {} Dimensionen", name, rank));
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) {
        return fail(::fill("Variable {} nicht lesbar: {}", name, hdf5_reason()));
    }
    return dims;
}

// A numeric attribute of 1 to `most` values: none when absent.
Result<std::vector<double>> numbers_attribute(hid_t object, const char* attr, const std::string& owner,
                                              std::size_t most) {
    const htri_t has = H5Aexists(object, attr);
    if (has < 0) return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
    if (has == 0) return std::vector<double>{};
    Id a(H5Aopen(object, attr, H5P_DEFAULT), H5Aclose);
    if (!a.valid()) return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
    Id type(H5Aget_type(a.get()), H5Tclose);
    Id space(H5Aget_space(a.get()), H5Sclose);
    if (!type.valid() || !space.valid()) {
        return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
    }
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (!is_number_type(type.get()) || n < 1 || static_cast<std::size_t>(n) > most) {
        return fail(::fill("Attribut {} von {} hat falschen Typ", attr, owner));
    }
    std::vector<double> values(static_cast<std::size_t>(n));
    if (H5Aread(a.get(), H5T_NATIVE_DOUBLE, values.data()) < 0) {
        return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
    }
    return values;
}

// A numeric attribute of one value: nothing when absent. Error for another type or count.
Result<std::optional<double>> number_attribute(hid_t object, const char* attr, const std::string& owner) {
    auto values = numbers_attribute(object, attr, owner, 1);
    if (!values) return std::unexpected(values.error());
    if (values->empty()) return std::optional<double>{};
    return std::optional<double>{values->front()};
}

// Times strictly ascending, as a time axis must be. Error: "Zeitachse nicht aufsteigend".
Status ascending_times(const std::vector<std::int64_t>& times) {
    if (std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) != times.end()) {
        return fail("Zeitachse nicht aufsteigend");
    }
    return {};
}

// A text attribute (fixed or variable length): nothing when absent.
Result<std::optional<std::string>> text_attribute(hid_t object, const char* attr, const std::string& owner) {
    const htri_t has = H5Aexists(object, attr);
    if (has < 0) return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
    if (has == 0) return std::optional<std::string>{};
    Id a(H5Aopen(object, attr, H5P_DEFAULT), H5Aclose);
    if (!a.valid()) return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
    Id type(H5Aget_type(a.get()), H5Tclose);
    Id space(H5Aget_space(a.get()), H5Sclose);
    if (!type.valid() || !space.valid()) {
        return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
    }
    if (H5Tget_class(type.get()) != H5T_STRING || H5Sget_simple_extent_npoints(space.get()) != 1) {
        return fail(::fill("Attribut {} von {} hat falschen Typ", attr, owner));
    }
    std::string text;
    if (H5Tis_variable_str(type.get()) > 0) {
        Id mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mem.get(), H5T_VARIABLE);
        char* p = nullptr;
        if (H5Aread(a.get(), mem.get(), &p) < 0) {
            return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
        }
        if (p != nullptr) {
            text.assign(p, strnlen(p, MAX_TEXT_ATTRIBUTE + 1));
            H5free_memory(p);
        }
    } else {
        const std::size_t size = H5Tget_size(type.get());
        if (size == 0 || size > MAX_TEXT_ATTRIBUTE) return fail(::fill("Attribut {} von {} zu lang", attr, owner));
        Id mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mem.get(), size + 1);
        H5Tset_strpad(mem.get(), H5T_STR_NULLTERM);
        std::string buf(size + 1, '\0');
        if (H5Aread(a.get(), mem.get(), buf.data()) < 0) {
            return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
        }
        text.assign(buf.c_str());
    }
    if (text.size() > MAX_TEXT_ATTRIBUTE) return fail(::fill("Attribut {} von {} zu lang", attr, owner));
    return std::optional<std::string>{std::move(text)};
}

// A 1-D numeric coordinate of at most MAX_FIELD_VALUES values, as doubles.
Result<std::vector<double>> read_coordinate(hid_t file, const std::string& name) {
    auto d = open_dataset(file, name);
    if (!d) return std::unexpected(d.error());
    auto dims = extent(d->get(), name);
    if (!dims) return std::unexpected(dims.error());
    if (dims->size() != 1) return fail(::fill("Koordinate {} ist nicht eindimensional", name));
    const hsize_t n = (*dims)[0];
    if (n > MAX_FIELD_VALUES) return fail(::fill("Koordinate {} zu lang ({} Werte)", name, n));
    Id type(H5Dget_type(d->get()), H5Tclose);
    if (!type.valid() || !is_number_type(type.get())) return fail(::fill("Koordinate {} ist keine Zahl", name));
    std::vector<double> values(static_cast<std::size_t>(n));
    if (n > 0 && H5Dread(d->get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
        return fail(::fill("Koordinate {} nicht lesbar: {}", name, hdf5_reason()));
    }
    return values;
}

// Strictly ascending or strictly descending finite values (at least one); descending ones are
// turned around. Returns whether they were descending.
Result<bool> monotone_axis(std::vector<double>& axis, const std::string& name) {
    if (axis.empty()) return fail(::fill("Koordinate {} ist leer", name));
    for (double v : axis) {
        if (!std::isfinite(v)) return fail(::fill("Koordinate {} hat ungültige Werte", name));
    }
    const bool ascending = std::adjacent_find(axis.begin(), axis.end(), std::greater_equal<>()) == axis.end();
    if (ascending) return false;
    const bool descending = std::adjacent_find(axis.begin(), axis.end(), std::less_equal<>()) == axis.end();
    if (!descending) return fail(::fill("Koordinate {} ist nicht monoton", name));
    std::reverse(axis.begin(), axis.end());
    return true;
}

// The names of the dimension scales attached to each dimension of a dataset.
Result<std::vector<std::string>> dimension_names(hid_t dataset, std::size_t rank, const std::string& name) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < rank; ++i) {
        std::string dim;
        const herr_t r = H5DSiterate_scales(
            dataset, static_cast<unsigned>(i), nullptr,
            [](hid_t, unsigned, hid_t scale, void* data) -> herr_t {
                std::array<char, 256> buf{};
                const ssize_t n = H5Iget_name(scale, buf.data(), buf.size());
                if (n <= 0) return -1;
                std::string path(buf.data());
                const auto slash = path.rfind('/');
                *static_cast<std::string*>(data) = slash == std::string::npos ? path : path.substr(slash + 1);
                return 1;  // the first scale names the dimension
            },
            &dim);
        if (r < 0 || dim.empty()) {
            H5Eclear2(H5E_DEFAULT);
            return fail(::fill("Variable {}: Dimension {} ohne Namen", name, i));
        }
        names.push_back(std::move(dim));
    }
    return names;
}

// The NetCDF default fill value of a variable's type, for a variable without "_FillValue".
double default_fill(hid_t type) {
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

}  // namespace

struct NetcdfFile::Handle {
    Id file;
    std::vector<double> raw;  // read_step's raw values, kept from step to step
    // The values of every int16 for the variable last read (and how it was packed).
    struct Int16Values {
        std::string variable;
        double scale = 1.0, offset = 0.0;
        std::vector<double> missing;
        bool amount = false;
        std::vector<float> values;
    };
    Int16Values int16_values;
};

NetcdfFile::NetcdfFile(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
NetcdfFile::NetcdfFile(NetcdfFile&&) noexcept = default;
NetcdfFile& NetcdfFile::operator=(NetcdfFile&&) noexcept = default;
NetcdfFile::~NetcdfFile() {
    if (m_handle) {
        quiet();
        m_handle->file = Id();
    }
}

Result<NetcdfFile> NetcdfFile::open_image(std::string bytes) {
    quiet();
    if (bytes.size() < HDF5_MAGIC.size() || std::string_view(bytes).substr(0, HDF5_MAGIC.size()) != HDF5_MAGIC) {
        return fail("keine HDF5-Datei");
    }
    // The core driver opens the image as a file in memory. (The high-level library's
    // H5LTopen_file_image, which could read the bytes in place, leaks a little per file.)
    auto handle = std::make_unique<Handle>();
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.valid() || H5Pset_fapl_core(fapl.get(), 1 << 16, 0) < 0 ||
        H5Pset_file_image(fapl.get(), bytes.data(), bytes.size()) < 0) {
        return fail(::fill("HDF5-Datei nicht lesbar: {}", hdf5_reason()));
    }
    std::string().swap(bytes);  // the library holds its own copy now
    const hid_t id = H5Fopen("antwort.nc", H5F_ACC_RDONLY, fapl.get());
    if (id < 0) return fail(::fill("HDF5-Datei nicht lesbar: {}", hdf5_reason()));
    handle->file = Id(id, H5Fclose);
    return NetcdfFile(std::move(handle));
}

Result<NetcdfFile> NetcdfFile::open(std::string bytes) {
    auto opened = open_image(std::move(bytes));
    if (!opened) return std::unexpected(opened.error());
    NetcdfFile f = std::move(*opened);
    const hid_t file = f.m_handle->file.get();

    auto lats = read_coordinate(file, "lat");
    if (!lats) return std::unexpected(lats.error());
    auto lons = read_coordinate(file, "lon");
    if (!lons) return std::unexpected(lons.error());
    auto lat_desc = monotone_axis(*lats, "lat");
    if (!lat_desc) return std::unexpected(lat_desc.error());
    auto lon_desc = monotone_axis(*lons, "lon");
    if (!lon_desc) return std::unexpected(lon_desc.error());
    f.m_axes.lats = std::move(*lats);
    f.m_axes.lons = std::move(*lons);
    f.m_lat_descending = *lat_desc;
    f.m_lon_descending = *lon_desc;

    auto times = read_coordinate(file, "time");
    if (!times) return std::unexpected(times.error());
    auto time_ds = open_dataset(file, "time");
    if (!time_ds) return std::unexpected(time_ds.error());
    auto units = text_attribute(time_ds->get(), "units", "time");
    if (!units) return std::unexpected(units.error());
    if (!*units) return fail("Variable time ohne Einheit");
    f.m_axes.times.reserve(times->size());
    for (double v : *times) {
        auto t = cf_time(**units, v);
        if (!t) return std::unexpected(t.error());
        f.m_axes.times.push_back(*t);
    }
    if (auto ascending = ascending_times(f.m_axes.times); !ascending) return std::unexpected(ascending.error());
    return f;
}

bool NetcdfFile::has_variable(std::string_view name) const {
    quiet();
    return exists(m_handle->file.get(), std::string(name));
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
    auto dims = extent(d->get(), name);
    if (!dims) return std::unexpected(dims.error());
    if (dims->size() != 3) return fail(::fill("Variable {} hat {} statt 3 Dimensionen", name, dims->size()));
    auto names = dimension_names(d->get(), 3, name);
    if (!names) return std::unexpected(names.error());

    FieldVariable v;
    v.name = name;
    v.amount = amount;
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
    if (v.nlat != m_axes.lats.size() || v.nlon != m_axes.lons.size() || v.ntimes != m_axes.times.size()) {
        return fail(::fill("Variable {} ({} x {} x {}) passt nicht zu den Koordinaten ({} x {} x {})", name, v.ntimes,
                         v.nlat, v.nlon, m_axes.times.size(), m_axes.lats.size(), m_axes.lons.size()));
    }
    if (v.nlat == 0 || v.nlon == 0 || v.nlat > MAX_FIELD_VALUES / v.nlon ||
        (v.ntimes > 0 && v.nlat * v.nlon > MAX_FIELD_VALUES / v.ntimes)) {
        return fail(::fill("Variable {} zu groß ({} x {} x {})", name, v.ntimes, v.nlat, v.nlon));
    }

    Id type(H5Dget_type(d->get()), H5Tclose);
    if (!type.valid() || !is_number_type(type.get())) return fail(::fill("Variable {} ist keine Zahl", name));
    for (const char* attr : {"scale_factor", "add_offset"}) {
        auto a = number_attribute(d->get(), attr, name);
        if (!a) return std::unexpected(a.error());
        if (!*a) continue;
        const double x = **a;
        const bool scale = std::strcmp(attr, "scale_factor") == 0;
        if (!std::isfinite(x) || (scale && x == 0.0)) return fail(::fill("Attribut {} von {} ungültig", attr, name));
        (scale ? v.scale : v.offset) = x;
    }
    auto fill = number_attribute(d->get(), "_FillValue", name);
    if (!fill) return std::unexpected(fill.error());
    v.missing.push_back(*fill ? **fill : default_fill(type.get()));
    // CF allows missing_value to be a vector: every value of it is missing.
    auto missing = numbers_attribute(d->get(), "missing_value", name, MAX_MISSING_VALUES);
    if (!missing) return std::unexpected(missing.error());
    v.missing.insert(v.missing.end(), missing->begin(), missing->end());
    return v;
}

namespace {

// The memory type a dataset's values are read in: their own where unpacking them to double is
// exact (HDF5's conversion to double costs more than the reading), else double.
enum class StoredType { int16, int32, float32, float64 };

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
    explicit Unpacker(const FieldVariable& v)
        : m_v(v), m_few(!v.missing.empty() && v.missing.size() <= 2),
          m_miss0(m_few ? v.missing.front() : 0.0), m_miss1(m_few ? v.missing.back() : 0.0) {}

    float operator()(double raw) const {
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        if (std::isnan(raw) || missing(raw)) return nan;
        const double value = raw * m_v.scale + m_v.offset;
        if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return nan;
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
    bool m_few;
    double m_miss0, m_miss1;
};

// Places the raw values of one step (the file's order) on the ascending grid in `out`, each
// turned into its value by `value_of`.
template <typename T, typename F>
void place(const FieldVariable& v, const T* r, bool lat_descending, bool lon_descending, const F& value_of,
           std::vector<float>& out) {
    const bool lat_first = v.lat_dim < v.lon_dim;
    if (lat_first && !lat_descending && !lon_descending) {
        // The file's order is the grid's.
        const std::size_t n = v.nlat * v.nlon;
        for (std::size_t p = 0; p < n; ++p) out[p] = value_of(r[p]);
        return;
    }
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
    if (!type.valid()) return fail(::fill("Zeitschritt {} von {} nicht lesbar: {}", k, v.name, hdf5_reason()));
    const StoredType stored = stored_type(type.get());
    // The variable's sizes were checked when it was described; the file cannot change since.
    const std::size_t n = v.nlat * v.nlon;
    // The raw values' buffer is kept from step to step (doubles: aligned for every stored type).
    std::vector<double>& raw = m_handle->raw;
    raw.resize((n * stored_size(stored) + sizeof(double) - 1) / sizeof(double));
    Id file_space(H5Dget_space(d->get()), H5Sclose);
    std::array<hsize_t, 3> start{0, 0, 0};
    std::array<hsize_t, 3> count{};
    count[static_cast<std::size_t>(v.time_dim)] = 1;
    count[static_cast<std::size_t>(v.lat_dim)] = v.nlat;
    count[static_cast<std::size_t>(v.lon_dim)] = v.nlon;
    start[static_cast<std::size_t>(v.time_dim)] = k;
    // The memory space has the selection's own shape: HDF5 then copies whole rows instead of
    // walking both selections value by value.
    Id mem_space(H5Screate_simple(3, count.data(), nullptr), H5Sclose);
    if (!file_space.valid() || !mem_space.valid() ||
        H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
        H5Dread(d->get(), memory_type(stored), mem_space.get(), file_space.get(), H5P_DEFAULT, raw.data()) < 0) {
        return fail(::fill("Zeitschritt {} von {} nicht lesbar: {}", k, v.name, hdf5_reason()));
    }

    out.resize(n);
    const void* r = raw.data();
    const Unpacker unpack(v);
    auto direct = [&unpack](auto raw_value) { return unpack(static_cast<double>(raw_value)); };
    switch (stored) {
        case StoredType::int16: {
            // Every int16's value, once per variable: a step has far more values than int16 has.
            Handle::Int16Values& table = m_handle->int16_values;
            if (table.variable != v.name || table.scale != v.scale || table.offset != v.offset ||
                table.missing != v.missing || table.amount != v.amount || table.values.empty()) {
                table.values.resize(65536);
                for (int raw_value = -32768; raw_value <= 32767; ++raw_value) {
                    table.values[static_cast<std::size_t>(raw_value + 32768)] = unpack(raw_value);
                }
                table.variable = v.name;
                table.scale = v.scale;
                table.offset = v.offset;
                table.missing = v.missing;
                table.amount = v.amount;
            }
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
            if (skip('.')) {
                while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
            }
        }
    }
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (!(s.empty() || s == "Z" || s == "UTC" || s == "+00:00" || s == "+0000" || s == "+00")) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace

Result<std::int64_t> cf_time(std::string_view units, double value) {
    auto bad = [&units] { return fail(::fill("Zeitangabe \"{}\" unbrauchbar", units)); };
    const std::size_t since = units.find(" since ");
    if (since == std::string_view::npos) return bad();
    const std::string_view unit = units.substr(0, since);
    std::int64_t secs = 0;
    if (unit == "seconds" || unit == "second") secs = 1;
    else if (unit == "minutes" || unit == "minute") secs = 60;
    else if (unit == "hours" || unit == "hour") secs = 3600;
    else if (unit == "days" || unit == "day") secs = 86400;
    else return bad();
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
    return *reference + static_cast<std::int64_t>(std::llround(offset));
}

namespace {

constexpr std::size_t MAX_MAPPING_VALUES = 4;
constexpr std::size_t MAX_MAPPING_ATTRIBUTES = 64;

// Every numeric attribute of a dataset with 1 to MAX_MAPPING_VALUES values, by name; others are
// passed over.
Result<std::map<std::string, std::vector<double>>> numeric_attributes(hid_t dataset, const std::string& owner) {
    std::vector<std::string> names;
    const herr_t r = H5Aiterate2(
        dataset, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
        [](hid_t, const char* attr, const H5A_info_t*, void* data) -> herr_t {
            auto* out = static_cast<std::vector<std::string>*>(data);
            if (out->size() >= MAX_MAPPING_ATTRIBUTES) return 1;
            out->emplace_back(attr, strnlen(attr, MAX_TEXT_ATTRIBUTE));
            return 0;
        },
        &names);
    if (r < 0) return fail(::fill("Attribute von {} nicht lesbar: {}", owner, hdf5_reason()));
    std::map<std::string, std::vector<double>> out;
    for (const std::string& attr : names) {
        Id a(H5Aopen(dataset, attr.c_str(), H5P_DEFAULT), H5Aclose);
        if (!a.valid()) return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
        Id type(H5Aget_type(a.get()), H5Tclose);
        Id space(H5Aget_space(a.get()), H5Sclose);
        if (!type.valid() || !space.valid()) {
            return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
        }
        const hssize_t n = H5Sget_simple_extent_npoints(space.get());
        if (!is_number_type(type.get()) || n < 1 || n > static_cast<hssize_t>(MAX_MAPPING_VALUES)) continue;
        std::vector<double> values(static_cast<std::size_t>(n));
        if (H5Aread(a.get(), H5T_NATIVE_DOUBLE, values.data()) < 0) {
            return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, hdf5_reason()));
        }
        out.emplace(attr, std::move(values));
    }
    return out;
}

// A 2-D float coordinate over (y, x) of the given sizes, rows and columns turned as the axes were.
Result<std::vector<float>> read_plane(hid_t file, const std::string& name, std::size_t ny, std::size_t nx,
                                      bool y_descending, bool x_descending) {
    auto d = open_dataset(file, name);
    if (!d) return std::unexpected(d.error());
    auto dims = extent(d->get(), name);
    if (!dims) return std::unexpected(dims.error());
    if (dims->size() != 2 || (*dims)[0] != ny || (*dims)[1] != nx) {
        return fail(::fill("Koordinate {} passt nicht zu y und x ({} x {})", name, ny, nx));
    }
    auto names = dimension_names(d->get(), 2, name);
    if (!names) return std::unexpected(names.error());
    if ((*names)[0] != "y" || (*names)[1] != "x") {
        return fail(::fill("Koordinate {} hat die Dimensionen ({}, {}) statt y, x", name, (*names)[0], (*names)[1]));
    }
    Id type(H5Dget_type(d->get()), H5Tclose);
    if (!type.valid() || !is_number_type(type.get())) return fail(::fill("Koordinate {} ist keine Zahl", name));
    std::vector<float> values(ny * nx);
    if (H5Dread(d->get(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
        return fail(::fill("Koordinate {} nicht lesbar: {}", name, hdf5_reason()));
    }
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
    auto opened = open_image(std::move(bytes));
    if (!opened) return std::unexpected(opened.error());
    NetcdfFile f = std::move(*opened);
    const hid_t file = f.m_handle->file.get();

    auto ys = read_coordinate(file, "y");
    if (!ys) return std::unexpected(ys.error());
    auto xs = read_coordinate(file, "x");
    if (!xs) return std::unexpected(xs.error());
    auto y_desc = monotone_axis(*ys, "y");
    if (!y_desc) return std::unexpected(y_desc.error());
    auto x_desc = monotone_axis(*xs, "x");
    if (!x_desc) return std::unexpected(x_desc.error());
    if (ys->size() > MAX_FIELD_VALUES / xs->size()) {
        return fail(::fill("Gitter zu groß ({} x {})", ys->size(), xs->size()));
    }
    auto lats = read_plane(file, "lat", ys->size(), xs->size(), *y_desc, *x_desc);
    if (!lats) return std::unexpected(lats.error());
    auto lons = read_plane(file, "lon", ys->size(), xs->size(), *y_desc, *x_desc);
    if (!lons) return std::unexpected(lons.error());

    auto times = read_coordinate(file, "time");
    if (!times) return std::unexpected(times.error());
    auto time_ds = open_dataset(file, "time");
    if (!time_ds) return std::unexpected(time_ds.error());
    auto units = text_attribute(time_ds->get(), "units", "time");
    if (!units) return std::unexpected(units.error());
    if (!*units) return fail("Variable time ohne Einheit");
    auto reference = cf_time(**units, 0.0);
    if (!reference) return std::unexpected(reference.error());
    ProjectedGrid g;
    g.reference = *reference;
    for (double v : *times) {
        auto t = cf_time(**units, v);
        if (!t) return std::unexpected(t.error());
        g.times.push_back(*t);
    }
    if (auto ascending = ascending_times(g.times); !ascending) return std::unexpected(ascending.error());

    // The grid mapping: named by the file, else by its usual name.
    std::string mapping;
    if (auto global = text_attribute(file, "grid_mapping", "Datei"); global && *global) mapping = **global;
    H5Eclear2(H5E_DEFAULT);
    if (mapping.empty() && exists(file, "lambert_conformal_conic")) mapping = "lambert_conformal_conic";
    if (!mapping.empty() && exists(file, mapping)) {
        auto m = open_dataset(file, mapping);
        if (!m) return std::unexpected(m.error());
        auto name = text_attribute(m->get(), "grid_mapping_name", mapping);
        if (!name) return std::unexpected(name.error());
        if (*name) g.mapping_name = **name;
        auto attrs = numeric_attributes(m->get(), mapping);
        if (!attrs) return std::unexpected(attrs.error());
        g.mapping = std::move(*attrs);
    }

    g.xs = *xs;
    g.ys = *ys;
    g.lats = std::move(*lats);
    g.lons = std::move(*lons);
    f.m_axes.lats = std::move(*ys);
    f.m_axes.lons = std::move(*xs);
    f.m_axes.times = g.times;
    f.m_lat_descending = *y_desc;
    f.m_lon_descending = *x_desc;
    grid = std::move(g);
    return f;
}
