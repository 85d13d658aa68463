/*
 * Builds NetCDF-4 files in memory for tests through the HDF5 C library and hands them back as byte
 * strings. A file is first described as a list of variables, each with its values as doubles;
 * write_netcdf then turns the list into HDF5 datasets, and HDF5 converts the doubles to the file
 * types. The two answer builders put their lists together with nc_axis and nc_data and end in
 * write_netcdf. An axis must stand in the list before the variables that use it. Spoiling one time
 * step works afterwards, on the finished bytes.
 */
#include "netcdf_schreiben.hpp"

#include <hdf5.h>
#include <hdf5_hl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <map>

#include <stdexcept>

namespace {

// The types are little-endian by definition, so the file has the same layout on every machine.
hid_t file_type(NcType t) {
    switch (t) {
        case NcType::i16: return H5T_STD_I16LE;
        case NcType::i32: return H5T_STD_I32LE;
        case NcType::f32: return H5T_IEEE_F32LE;
        case NcType::f64: return H5T_IEEE_F64LE;
    }
    return H5T_STD_I32LE;
}

// HDF5 reports failure with a negative number. Callers turn a handle into -1 or 0 first, because
// hid_t can be wider than herr_t and lose its sign when narrowed.
void check(herr_t r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string("netcdf schreiben: ") + what);
}

// The value goes in as a double and HDF5 converts it to `type`: -999 for an i32 variable is stored
// as an int32, so a fill attribute has the type of its variable, as NetCDF expects.
void number_attribute(hid_t object, const char* name, NcType type, double value) {
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t a = H5Acreate2(object, name, file_type(type), space, H5P_DEFAULT, H5P_DEFAULT);
    check(H5Awrite(a, H5T_NATIVE_DOUBLE, &value), name);
    H5Aclose(a);
    H5Sclose(space);
}

// Stores a string of fixed length. HDF5 refuses a size of 0, so an empty text takes one byte, the
// terminator of c_str(). Memory and file type are the same, so the bytes are copied unconverted
// and the last character survives although the size leaves no room for a terminator.
void text_attribute(hid_t object, const char* name, const std::string& text) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, text.empty() ? 1 : text.size());
    H5Tset_strpad(type, H5T_STR_NULLTERM);
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t a = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    check(H5Awrite(a, type, text.c_str()), name);
    H5Aclose(a);
    H5Sclose(space);
    H5Tclose(type);
}

}  // namespace

// Throws std::runtime_error when a checked HDF5 call fails, and std::out_of_range (from the map
// lookups) when a variable names a dimension whose axis has not come earlier in the list.
std::string write_netcdf(const NcFile& nc) {
    // Stops HDF5 from printing its error stack; failures are reported through check() instead.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Written in memory and kept in a temporary file when closed: an image taken from a file still
    // open would carry the marks of an open file (and a superblock checksum that no longer fits).
    static std::atomic<unsigned> counter{0};
    // The process id keeps parallel test programs apart, the atomic counter the threads and calls
    // within one.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("netcdf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".nc"))
                                 .string();
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    // The memory image grows in steps of 1 MiB; the last argument makes HDF5 write it to `path` on
    // closing.
    check(H5Pset_fapl_core(fapl, 1 << 20, 1), "core");
    // NetCDF-4 keeps track of creation order; new-style groups need the 1.8 format.
    check(H5Pset_libver_bounds(fapl, H5F_LIBVER_V18, H5F_LIBVER_LATEST), "libver");
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    check(file < 0 ? -1 : 0, "create");

    // Handle and length of each axis written so far, by name. The datasets stay open until all
    // variables are done, because later ones attach to these handles.
    std::map<std::string, hid_t> scales;
    std::map<std::string, hsize_t> sizes;
    std::vector<hid_t> open;
    for (const NcVariable& v : nc.variables) {
        std::vector<hsize_t> dims;
        for (const std::string& d : v.dims) {
            // A variable named like its only dimension defines that dimension: "lat" with 3 values
            // makes it 3 long. Others look the length up.
            if (d == v.name && v.dims.size() == 1) dims.push_back(v.values.size());
            else dims.push_back(sizes.at(d));
        }
        // An explicit shape replaces the lengths found above, but the names must still be known:
        // they were looked up already and are attached below.
        if (!v.shape.empty()) dims.assign(v.shape.begin(), v.shape.end());
        const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                         : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        if (v.chunked && !dims.empty()) {
            // One chunk holds one step of the first dimension and all of the others: 5 x 3 x 4
            // values give chunks of 1 x 3 x 4. with_step_damaged relies on this. A single
            // dimension would get one value per chunk that way, so it takes up to 65,536 instead.
            std::vector<hsize_t> chunk = dims;
            chunk[0] = 1;
            if (dims.size() == 1) chunk[0] = std::min<hsize_t>(dims[0], 1 << 16);
            check(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()), "chunk");
            // Filters run in the order they are added: shuffle groups bytes of equal rank first,
            // which lets deflate pack them better.
            check(H5Pset_shuffle(dcpl), "shuffle");
            check(H5Pset_deflate(dcpl, 4), "deflate");
        }
        // This is the value HDF5 itself gives for elements never written; the _FillValue attribute
        // below is what NetCDF readers look for.
        if (v.fill) {
            const double f = *v.fill;
            check(H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &f), "fill");
        }
        const hid_t ds = H5Dcreate2(file, v.name.c_str(), file_type(v.type), space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        check(ds < 0 ? -1 : 0, v.name.c_str());
        // Writes the whole dataset at once, so `values` must hold exactly the product of the
        // dimensions, the last one running fastest.
        if (!v.values.empty()) {
            check(H5Dwrite(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.values.data()), v.name.c_str());
        }
        if (v.fill) number_attribute(ds, "_FillValue", v.type, *v.fill);
        if (v.missing) number_attribute(ds, "missing_value", v.type, *v.missing);
        // Takes precedence over `scale` and writes a string where a reader expects a number.
        if (v.scale_as_text) text_attribute(ds, "scale_factor", "0.001");
        else if (v.scale) number_attribute(ds, "scale_factor", NcType::f64, *v.scale);
        if (v.offset) number_attribute(ds, "add_offset", NcType::f64, *v.offset);
        if (v.units) text_attribute(ds, "units", *v.units);
        // Written as one-dimensional arrays even for a single value, unlike the scalars of
        // number_attribute.
        for (const auto& [name, values] : v.number_attributes) {
            const hsize_t n = values.size();
            const hid_t aspace = H5Screate_simple(1, &n, nullptr);
            const hid_t a = H5Acreate2(ds, name.c_str(), H5T_IEEE_F64LE, aspace, H5P_DEFAULT, H5P_DEFAULT);
            check(H5Awrite(a, H5T_NATIVE_DOUBLE, values.data()), name.c_str());
            H5Aclose(a);
            H5Sclose(aspace);
        }
        for (const auto& [name, text] : v.text_attributes) text_attribute(ds, name.c_str(), text);
        if (v.dims.size() == 1 && v.dims[0] == v.name) {
            check(H5DSset_scale(ds, v.name.c_str()), "scale");
            scales[v.name] = ds;
            sizes[v.name] = dims[0];
        } else {
            for (std::size_t i = 0; i < v.dims.size(); ++i) {
                check(H5DSattach_scale(ds, scales.at(v.dims[i]), static_cast<unsigned>(i)), "attach");
            }
        }
        open.push_back(ds);
        H5Pclose(dcpl);
        H5Sclose(space);
    }
    for (const auto& [name, text] : nc.global_text_attributes) text_attribute(file, name.c_str(), text);
    // Datasets go before the file: HDF5 puts off the real closing while one is open, and the bytes
    // read below would not be complete.
    for (hid_t ds : open) H5Dclose(ds);
    check(H5Fclose(file), "close");
    H5Pclose(fapl);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    if (bytes.empty()) throw std::runtime_error("netcdf schreiben: leere Datei");
    return bytes;
}

// Naming the variable after its own dimension is what makes write_netcdf treat it as an axis.
// Without chunks it may also be empty. Empty `units` leave the attribute out.
NcVariable nc_axis(const std::string& name, std::vector<double> values, const std::string& units) {
    NcVariable v;
    v.name = name;
    v.type = NcType::f64;
    v.dims = {name};
    v.values = std::move(values);
    if (!units.empty()) v.units = units;
    v.chunked = false;
    return v;
}

NcVariable nc_data(const std::string& name, NcType type, std::vector<std::string> dims, std::vector<double> values) {
    NcVariable v;
    v.name = name;
    v.type = type;
    v.dims = std::move(dims);
    v.values = std::move(values);
    return v;
}

// Each parameter's `mm` must hold hours x lats x lons values, with longitude running fastest.
std::string hub_netcdf(const std::vector<double>& hours, const std::string& reference, const std::vector<double>& lats,
                       const std::vector<double>& lons, const std::vector<HubParameter>& parameters) {
    NcFile nc;
    nc.variables.push_back(nc_axis("time", hours, "hours since " + reference));
    nc.variables.push_back(nc_axis("lat", lats, "degrees_north"));
    nc.variables.push_back(nc_axis("lon", lons, "degrees_east"));
    for (const HubParameter& p : parameters) {
        NcVariable v = nc_data(p.name, NcType::i32, {"time", "lat", "lon"}, {});
        v.fill = -999;
        v.missing = -999;
        v.scale = 0.001;
        v.units = "kg m-2";
        v.values.reserve(p.mm.size());
        // Packed in thousandths: 1.2 mm becomes 1200, and NaN the fill value -999.
        for (double mm : p.mm) v.values.push_back(std::isnan(mm) ? -999.0 : std::round(mm * 1000.0));
        nc.variables.push_back(std::move(v));
    }
    return write_netcdf(nc);
}

// The lat/lon fields always come from AUSTRIA_LAMBERT_WGS84, while the mapping attributes come
// from `a.mapping`, so the two can be made to disagree; `lat_shift` moves the latitudes alone.
std::string nowcast_netcdf(const NowcastAnswer& a) {
    NcFile nc;
    nc.variables.push_back(nc_axis("time", a.minutes, "minutes since " + a.reference));
    std::vector<double> xs(a.nx), ys(a.ny);
    for (std::size_t j = 0; j < a.nx; ++j) xs[j] = a.x0 + a.cell * static_cast<double>(j);
    for (std::size_t i = 0; i < a.ny; ++i) ys[i] = a.y0 + a.cell * static_cast<double>(i);
    NcVariable y = nc_axis("y", ys, "m");
    // Positions are stored as whole metres; HDF5 cuts off a fraction when converting.
    y.type = NcType::i32;
    y.text_attributes = {{"axis", "Y"}, {"standard_name", "projection_y_coordinate"}};
    NcVariable x = nc_axis("x", xs, "m");
    x.type = NcType::i32;
    x.text_attributes = {{"axis", "X"}, {"standard_name", "projection_x_coordinate"}};
    nc.variables.push_back(std::move(y));
    nc.variables.push_back(std::move(x));
    std::vector<double> lead;
    // The lead time is in hours: 15 minutes give 0.25. Its name differs from its dimension "time",
    // so it is attached to that axis and is none itself.
    for (double m : a.minutes) lead.push_back(m / 60.0);
    NcVariable leadtime = nc_data("leadtime", NcType::f64, {"time"}, lead);
    leadtime.chunked = false;
    nc.variables.push_back(std::move(leadtime));

    const LambertConic projection(AUSTRIA_LAMBERT_WGS84);
    std::vector<double> lats(a.nx * a.ny), lons(a.nx * a.ny);
    for (std::size_t i = 0; i < a.ny; ++i) {
        for (std::size_t j = 0; j < a.nx; ++j) {
            auto [lat, lon] = projection.inverse(xs[j], ys[i]);
            lats[i * a.nx + j] = lat + a.lat_shift;
            lons[i * a.nx + j] = lon;
        }
    }
    // Compressed in chunks of one row, as the hub's answers come (about 720 KB for the full grid).
    NcVariable lat = nc_data("lat", NcType::f32, {"y", "x"}, std::move(lats));
    lat.units = "degrees_north";
    NcVariable lon = nc_data("lon", NcType::f32, {"y", "x"}, std::move(lons));
    lon.units = "degrees_east";
    nc.variables.push_back(std::move(lat));
    nc.variables.push_back(std::move(lon));

    // A scalar whose value 0 carries nothing; readers take the projection from its attributes.
    // Without `a.mapping` the variable remains, but bare.
    NcVariable mapping = nc_data("lambert_conformal_conic", NcType::i32, {}, {0});
    mapping.chunked = false;
    if (a.mapping) {
        const LambertParameters& p = *a.mapping;
        mapping.text_attributes = {{"grid_mapping_name", "lambert_conformal_conic"}};
        mapping.number_attributes = {{"standard_parallel", {p.parallel1, p.parallel2}},
                                     {"latitude_of_projection_origin", {p.origin_lat}},
                                     {"longitude_of_central_meridian", {p.origin_lon}},
                                     {"false_easting", {p.false_easting}},
                                     {"false_northing", {p.false_northing}},
                                     {"semi_major_axis", {p.semi_major}},
                                     {"inverse_flattening", {p.inverse_flattening}}};
    }
    nc.variables.push_back(std::move(mapping));

    NcVariable rr = nc_data("rr", NcType::i16, {"time", "y", "x"}, {});
    rr.fill = -999;
    rr.missing = -999;
    rr.scale = 0.01;
    rr.units = "kg m-2";
    rr.text_attributes = {{"standard_name", "precipitation_amount"}, {"long_name", "precipitation sum"}};
    rr.shape = {a.minutes.size(), a.ny, a.nx};
    rr.chunked = !a.minutes.empty();  // no chunk fits an empty dimension
    rr.values.reserve(a.minutes.size() * a.ny * a.nx);
    for (std::size_t k = 0; k < a.minutes.size(); ++k) {
        for (std::size_t i = 0; i < a.ny; ++i) {
            for (std::size_t j = 0; j < a.nx; ++j) {
                // The function gets the step number and projected metres, not degrees; without one
                // the field is dry.
                const double mm = a.rr ? a.rr(k, xs[j], ys[i]) : 0.0;
                // Packed in hundredths here: 0.3 mm becomes 30.
                rr.values.push_back(std::isnan(mm) ? -999.0 : std::round(mm * 100.0));
            }
        }
    }
    nc.variables.push_back(std::move(rr));
    nc.global_text_attributes = {{"crs", "EPSG:31287"}, {"grid_mapping", "lambert_conformal_conic"}};
    return write_netcdf(nc);
}

// Missing values in the north-west corner, and a band with y from 300,000 up to 450,000 that holds
// rain growing with the step: at x = 500,000, y = 400,000 step 2 gives 0.55 mm, packed as 55. East
// of the rain lies a strip of -1.0, packed as -100 and so distinct from the fill value.
double nowcast_test_pattern(std::size_t k, double x, double y) {
    if (x < 420000 && y >= 520000) return std::nan("");
    if (y < 300000 || y >= 450000) return 0.0;
    if (x >= 450000 && x < 650000) return static_cast<double>(k) * 0.25 + 0.05;
    if (x >= 650000 && x < 700000) return -1.0;
    return 0.0;
}

// HDF5 is used only to find where the step's chunk lies; the change is made in `bytes`, and the
// rest of the file stays as it was. The variable must be chunked with one step per chunk, as
// write_netcdf does for more than one dimension.
std::string with_step_damaged(std::string bytes, const std::string& variable, std::size_t step) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    static std::atomic<unsigned> counter{0};
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("beschaedigt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".nc"))
                                 .string();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    // On POSIX systems the open handle keeps the contents readable after the name is gone, so
    // nothing is left behind if a later check throws.
    std::filesystem::remove(path);
    check(file < 0 ? -1 : 0, "open");
    const hid_t ds = H5Dopen2(file, variable.c_str(), H5P_DEFAULT);
    check(ds < 0 ? -1 : 0, "dataset");
    const hid_t space = H5Dget_space(ds);
    hsize_t chunks = 0;
    check(H5Dget_num_chunks(ds, space, &chunks), "chunks");
    bool found = false;
    for (hsize_t c = 0; c < chunks && !found; ++c) {
        // HDF5 fills in one offset per dimension, so there is room for eight.
        hsize_t offset[8] = {};
        unsigned mask = 0;
        haddr_t address = 0;
        hsize_t size = 0;
        check(H5Dget_chunk_info(ds, space, c, offset, &mask, &address, &size), "chunk info");
        // Offsets count elements, not chunks; with chunks one step long the first offset is the
        // step itself, as in {2, 0, 0} for step 2.
        if (offset[0] != step) continue;
        // Every byte turned over: the stream's header no longer reads as one.
        for (hsize_t b = 0; b < size && address + b < bytes.size(); ++b) bytes[address + b] = static_cast<char>(~bytes[address + b]);
        found = true;
    }
    H5Sclose(space);
    H5Dclose(ds);
    H5Fclose(file);
    // A step the variable does not have throws, so a test cannot go on with undamaged bytes.
    check(found ? 0 : -1, "no such step");
    return bytes;
}
