// The HDF5 C library as the NetCDF reader uses it: identifiers owned, the library's own error
// text, a file image opened in memory, datasets, coordinates and attributes read by name. None
// of it knows the CF conventions (felder/netcdf.cpp applies them). Errors are German, one line,
// with HDF5's description of the fault; the library prints nothing itself once quiet() ran on
// the calling thread.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gemein/ergebnis.hpp"

namespace hdf5 {

// The longest text attribute read.
inline constexpr std::size_t MAX_TEXT_ATTRIBUTE = 1024;

// No automatic error printing on this thread, and no filter plugins loaded.
void quiet();

// The innermost description of HDF5's error stack of this thread, and the stack cleared.
std::string reason();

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

// An integer or floating-point type of at most 8 bytes.
bool is_number_type(hid_t type);

// Whether `name` (no path) is an object in the file.
bool exists(hid_t file, const std::string& name);

// The bytes of an HDF5 file opened read-only in memory (no temporary file); they are freed.
// Errors: "keine HDF5-Datei", "HDF5-Datei nicht lesbar: ...".
Result<Id> open_image(std::string bytes);

// Errors: "Variable {} fehlt", "Variable {} nicht lesbar: ...".
Result<Id> open_dataset(hid_t file, const std::string& name);

// The extent of a dataset; at most 3 dimensions.
Result<std::vector<hsize_t>> extent(hid_t dataset, const std::string& name);

// The names of the dimension scales attached to each dimension of a dataset.
Result<std::vector<std::string>> dimension_names(hid_t dataset, std::size_t rank, const std::string& name);

// A 1-D numeric coordinate of at most `most` values, as doubles.
Result<std::vector<double>> read_coordinate(hid_t file, const std::string& name, std::size_t most);

// A numeric attribute of 1 to `most` values: none when absent.
Result<std::vector<double>> numbers_attribute(hid_t object, const char* attr, const std::string& owner,
                                              std::size_t most);

// A numeric attribute of one value: nothing when absent. Error for another type or count.
Result<std::optional<double>> number_attribute(hid_t object, const char* attr, const std::string& owner);

// A text attribute (fixed or variable length) of at most MAX_TEXT_ATTRIBUTE bytes: nothing when
// absent.
Result<std::optional<std::string>> text_attribute(hid_t object, const char* attr, const std::string& owner);

// Of the first `most_attributes` attributes of an object, those that are numeric with 1 to
// `most_values` values, by name; others are passed over.
Result<std::map<std::string, std::vector<double>>> numeric_attributes(hid_t object, const std::string& owner,
                                                                      std::size_t most_values,
                                                                      std::size_t most_attributes);

}  // namespace hdf5
