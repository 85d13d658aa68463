#include "felder/hdf5.hpp"

#include <hdf5_hl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "gemein/text.hpp"

namespace hdf5 {

namespace {

constexpr std::string_view HDF5_MAGIC{"\x89HDF\r\n\x1a\n", 8};

// An attribute opened with its type and extent.
struct OpenAttribute {
    Id attribute, type, space;
};

// The attribute `attr`; nothing when the object has none.
Result<std::optional<OpenAttribute>> open_attribute(hid_t object, const char* attr, const std::string& owner) {
    auto unreadable = [&] { return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, reason())); };
    const htri_t has = H5Aexists(object, attr);
    if (has < 0) return unreadable();
    if (has == 0) return std::optional<OpenAttribute>{};
    OpenAttribute a;
    a.attribute = Id(H5Aopen(object, attr, H5P_DEFAULT), H5Aclose);
    if (!a.attribute.valid()) return unreadable();
    a.type = Id(H5Aget_type(a.attribute.get()), H5Tclose);
    a.space = Id(H5Aget_space(a.attribute.get()), H5Sclose);
    if (!a.type.valid() || !a.space.valid()) return unreadable();
    return std::optional<OpenAttribute>{std::move(a)};
}

// The values of a numeric attribute with 1 to `most` values; nothing for another type or count.
Result<std::optional<std::vector<double>>> numbers_of(const OpenAttribute& a, const char* attr,
                                                      const std::string& owner, std::size_t most) {
    const hssize_t n = H5Sget_simple_extent_npoints(a.space.get());
    if (!is_number_type(a.type.get()) || n < 1 || static_cast<std::size_t>(n) > most) {
        return std::optional<std::vector<double>>{};
    }
    std::vector<double> values(static_cast<std::size_t>(n));
    if (H5Aread(a.attribute.get(), H5T_NATIVE_DOUBLE, values.data()) < 0) {
        return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, reason()));
    }
    return std::optional<std::vector<double>>{std::move(values)};
}

}  // namespace

// HDF5 prints every error on standard error unless told not to; the setting is per thread. A file
// that names a filter HDF5 does not have built in (zlib, shuffle and the like are) would make it
// look for a plugin library to load: an answer from outside never loads code.
void quiet() {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    static const bool no_plugins = H5PLset_loading_state(0) >= 0;
    (void)no_plugins;
}

std::string reason() {
    std::string text;
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
            auto* out = static_cast<std::string*>(data);
            if (n == 0 && e != nullptr && e->desc != nullptr) *out = e->desc;
            return 0;
        },
        &text);
    H5Eclear2(H5E_DEFAULT);
    if (text.empty()) text = "unbekannter Fehler";
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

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

Result<Id> open_image(std::string bytes) {
    if (bytes.size() < HDF5_MAGIC.size() || std::string_view(bytes).substr(0, HDF5_MAGIC.size()) != HDF5_MAGIC) {
        return fail("keine HDF5-Datei");
    }
    // The core driver opens the image as a file in memory. (The high-level library's
    // H5LTopen_file_image, which could read the bytes in place, leaks a little per file.)
    Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    if (!fapl.valid() || H5Pset_fapl_core(fapl.get(), 1 << 16, 0) < 0 ||
        H5Pset_file_image(fapl.get(), bytes.data(), bytes.size()) < 0) {
        return fail(::fill("HDF5-Datei nicht lesbar: {}", reason()));
    }
    std::string().swap(bytes);  // the library holds its own copy now
    const hid_t id = H5Fopen("antwort.nc", H5F_ACC_RDONLY, fapl.get());
    if (id < 0) return fail(::fill("HDF5-Datei nicht lesbar: {}", reason()));
    return Id(id, H5Fclose);
}

Result<Id> open_dataset(hid_t file, const std::string& name) {
    if (!exists(file, name)) return fail(::fill("Variable {} fehlt", name));
    Id d(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!d.valid()) return fail(::fill("Variable {} nicht lesbar: {}", name, reason()));
    return d;
}

Result<std::vector<hsize_t>> extent(hid_t dataset, const std::string& name) {
    Id space(H5Dget_space(dataset), H5Sclose);
    if (!space.valid()) return fail(::fill("Variable {} nicht lesbar: {}", name, reason()));
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0 || rank > 3) return fail(::fill("Variable {} hat {} Dimensionen", name, rank));
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) {
        return fail(::fill("Variable {} nicht lesbar: {}", name, reason()));
    }
    return dims;
}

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

Result<std::vector<double>> read_coordinate(hid_t file, const std::string& name, std::size_t most) {
    auto d = open_dataset(file, name);
    if (!d) return std::unexpected(d.error());
    auto dims = extent(d->get(), name);
    if (!dims) return std::unexpected(dims.error());
    if (dims->size() != 1) return fail(::fill("Koordinate {} ist nicht eindimensional", name));
    const hsize_t n = (*dims)[0];
    if (n > most) return fail(::fill("Koordinate {} zu lang ({} Werte)", name, n));
    Id type(H5Dget_type(d->get()), H5Tclose);
    if (!type.valid() || !is_number_type(type.get())) return fail(::fill("Koordinate {} ist keine Zahl", name));
    std::vector<double> values(static_cast<std::size_t>(n));
    if (n > 0 && H5Dread(d->get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
        return fail(::fill("Koordinate {} nicht lesbar: {}", name, reason()));
    }
    return values;
}

Result<std::vector<double>> numbers_attribute(hid_t object, const char* attr, const std::string& owner,
                                              std::size_t most) {
    auto a = open_attribute(object, attr, owner);
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::vector<double>{};
    auto values = numbers_of(**a, attr, owner, most);
    if (!values) return std::unexpected(values.error());
    if (!*values) return fail(::fill("Attribut {} von {} hat falschen Typ", attr, owner));
    return std::move(**values);
}

Result<std::optional<double>> number_attribute(hid_t object, const char* attr, const std::string& owner) {
    auto values = numbers_attribute(object, attr, owner, 1);
    if (!values) return std::unexpected(values.error());
    if (values->empty()) return std::optional<double>{};
    return std::optional<double>{values->front()};
}

Result<std::optional<std::string>> text_attribute(hid_t object, const char* attr, const std::string& owner) {
    auto opened = open_attribute(object, attr, owner);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<std::string>{};
    const OpenAttribute& a = **opened;
    if (H5Tget_class(a.type.get()) != H5T_STRING || H5Sget_simple_extent_npoints(a.space.get()) != 1) {
        return fail(::fill("Attribut {} von {} hat falschen Typ", attr, owner));
    }
    std::string text;
    if (H5Tis_variable_str(a.type.get()) > 0) {
        Id mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mem.get(), H5T_VARIABLE);
        char* p = nullptr;
        if (H5Aread(a.attribute.get(), mem.get(), &p) < 0) {
            return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, reason()));
        }
        if (p != nullptr) {
            text.assign(p, strnlen(p, MAX_TEXT_ATTRIBUTE + 1));
            H5free_memory(p);
        }
    } else {
        const std::size_t size = H5Tget_size(a.type.get());
        if (size == 0 || size > MAX_TEXT_ATTRIBUTE) return fail(::fill("Attribut {} von {} zu lang", attr, owner));
        Id mem(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(mem.get(), size + 1);
        H5Tset_strpad(mem.get(), H5T_STR_NULLTERM);
        std::string buf(size + 1, '\0');
        if (H5Aread(a.attribute.get(), mem.get(), buf.data()) < 0) {
            return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, reason()));
        }
        text.assign(buf.c_str());
    }
    if (text.size() > MAX_TEXT_ATTRIBUTE) return fail(::fill("Attribut {} von {} zu lang", attr, owner));
    return std::optional<std::string>{std::move(text)};
}

Result<std::map<std::string, std::vector<double>>> numeric_attributes(hid_t object, const std::string& owner,
                                                                      std::size_t most_values,
                                                                      std::size_t most_attributes) {
    struct Names {
        std::vector<std::string> names;
        std::size_t most;
    } found{{}, most_attributes};
    const herr_t r = H5Aiterate2(
        object, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
        [](hid_t, const char* attr, const H5A_info_t*, void* data) -> herr_t {
            auto* out = static_cast<Names*>(data);
            if (out->names.size() >= out->most) return 1;
            out->names.emplace_back(attr, strnlen(attr, MAX_TEXT_ATTRIBUTE));
            return 0;
        },
        &found);
    if (r < 0) return fail(::fill("Attribute von {} nicht lesbar: {}", owner, reason()));
    std::map<std::string, std::vector<double>> out;
    for (const std::string& attr : found.names) {
        auto a = open_attribute(object, attr.c_str(), owner);
        if (!a) return std::unexpected(a.error());
        if (!*a) return fail(::fill("Attribut {} von {} nicht lesbar: {}", attr, owner, reason()));
        auto values = numbers_of(**a, attr.c_str(), owner, most_values);
        if (!values) return std::unexpected(values.error());
        if (*values) out.emplace(attr, std::move(**values));
    }
    return out;
}

}  // namespace hdf5
