#include "felder/netcdf.hpp"
#include "felder/getrennt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "netcdf_schreiben.hpp"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// 2026-10-28 09:00:00 UTC
constexpr std::int64_t REF = 1793178000;

NcVariable axis(const std::string& name, std::vector<double> values, const std::string& units = "") {
    return nc_axis(name, std::move(values), units);
}

NcVariable packed(const std::string& name, NcType type, std::vector<double> values, double fill, double scale) {
    NcVariable v = nc_data(name, type, {"time", "lat", "lon"}, std::move(values));
    v.fill = fill;
    v.missing = fill;
    v.scale = scale;
    return v;
}

// time 2 x lat 2 x lon 3, tp packed as the hub writes it.
NcFile hub_layout() {
    NcFile f;
    f.variables = {axis("time", {1, 2}, "hours since 2026-10-28 09:00:00"), axis("lat", {47.0, 47.5}),
                   axis("lon", {13.0, 13.5, 14.0}),
                   packed("tp", NcType::i32, {0, 100, 2500, -999, -1000, 7, 1, 2, 3, 4, 5, 6}, -999, 0.001)};
    return f;
}

struct Layout {
    const char* what;
    std::function<void(NcFile&)> change;
    const char* variable;
    bool amount;
    std::vector<std::int64_t> times;
    std::vector<double> lats;
    std::vector<float> step0;  // row 0 south, NaN missing
};

class Layouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Layouts, ReadsAxesAndFirstStep) {
    const Layout& c = GetParam();
    NcFile nc = hub_layout();
    c.change(nc);
    auto f = NetcdfFile::open(write_netcdf(nc));
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->axes().times, c.times);
    EXPECT_EQ(f->axes().lats, c.lats);
    auto v = f->variable(c.variable, c.amount);
    ASSERT_TRUE(v) << v.error().text;
    std::vector<float> out;
    ASSERT_TRUE(f->read_step(*v, 0, out));
    ASSERT_EQ(out.size(), c.step0.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::isnan(c.step0[i])) EXPECT_TRUE(std::isnan(out[i])) << i << ": " << out[i];
        else EXPECT_FLOAT_EQ(out[i], c.step0[i]) << i;
    }
}

const float fNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    NetcdfReader, Layouts,
    ::testing::Values(
        // -999 is the fill, -1000 (seen at a run's start hour) is a negative amount.
        Layout{"int32 packed as the hub writes it", [](NcFile&) {}, "tp", true,
               {REF + 3600, REF + 7200}, {47.0, 47.5}, {0, 0.1f, 2.5f, fNaN, fNaN, 0.007f}},
        Layout{"a negative value of a non-amount is a value", [](NcFile&) {}, "tp", false,
               {REF + 3600, REF + 7200}, {47.0, 47.5}, {0, 0.1f, 2.5f, fNaN, -1.0f, 0.007f}},
        Layout{"int16 x 0.1 with add_offset and fill -9999",
               [](NcFile& f) {
                   f.variables[3] = packed("2t", NcType::i16, {10, 20, -9999, 0, 1, 2, 0, 0, 0, 0, 0, 0}, -9999, 0.1);
                   f.variables[3].offset = 273.15;
               },
               "2t", false, {REF + 3600, REF + 7200}, {47.0, 47.5}, {274.15f, 275.15f, fNaN, 273.15f, 273.25f, 273.35f}},
        Layout{"float with NaN fill, no packing",
               [](NcFile& f) {
                   f.variables[3] = nc_data("rr", NcType::f32, {"time", "lat", "lon"},
                                            {0.5, NaN, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0});
                   f.variables[3].fill = NaN;
               },
               "rr", true, {REF + 3600, REF + 7200}, {47.0, 47.5}, {0.5f, fNaN, 1, 2, 3, 4}},
        Layout{"no _FillValue: the NetCDF default fill of int32",
               [](NcFile& f) {
                   f.variables[3].fill.reset();
                   f.variables[3].missing.reset();
                   f.variables[3].values[0] = -2147483647;
               },
               "tp", false, {REF + 3600, REF + 7200}, {47.0, 47.5}, {fNaN, 0.1f, 2.5f, -0.999f, -1.0f, 0.007f}},
        Layout{"minutes since, with a T and Z",
               [](NcFile& f) { f.variables[0] = axis("time", {0, 15}, "minutes since 2026-10-28T09:00:00Z"); },
               "tp", true, {REF, REF + 900}, {47.0, 47.5}, {0, 0.1f, 2.5f, fNaN, fNaN, 0.007f}},
        Layout{"days since a date alone",
               [](NcFile& f) { f.variables[0] = axis("time", {0.5, 1}, "days since 2026-10-28"); },
               "tp", true, {REF - 9 * 3600 + 43200, REF - 9 * 3600 + 86400}, {47.0, 47.5},
               {0, 0.1f, 2.5f, fNaN, fNaN, 0.007f}},
        Layout{"descending lat: rows turned so that row 0 is the south",
               [](NcFile& f) { f.variables[1] = axis("lat", {47.5, 47.0}); },
               "tp", true, {REF + 3600, REF + 7200}, {47.0, 47.5}, {fNaN, fNaN, 0.007f, 0, 0.1f, 2.5f}},
        // CF allows several missing values: each counts (a non-amount, so that -1000 shows).
        Layout{"missing_value with two values",
               [](NcFile& f) {
                   f.variables[3].missing.reset();
                   f.variables[3].number_attributes.push_back({"missing_value", {-999, 7}});
               },
               "tp", false, {REF + 3600, REF + 7200}, {47.0, 47.5}, {0, 0.1f, 2.5f, fNaN, -1.0f, fNaN}},
        Layout{"extra variables such as leadtime",
               [](NcFile& f) {
                   f.variables.push_back(nc_data("leadtime", NcType::f64, {"time"}, {1, 2}));
               },
               "tp", true, {REF + 3600, REF + 7200}, {47.0, 47.5}, {0, 0.1f, 2.5f, fNaN, fNaN, 0.007f}},
        Layout{"dimensions found by name: (lon, lat, time)",
               [](NcFile& f) {
                   // value(t, i, j) of the hub layout at ((j * 2 + i) * 2 + t)
                   const std::vector<double> hub = f.variables[3].values;
                   std::vector<double> v(12);
                   for (int t = 0; t < 2; ++t)
                       for (int i = 0; i < 2; ++i)
                           for (int j = 0; j < 3; ++j) v[(j * 2 + i) * 2 + t] = hub[(t * 2 + i) * 3 + j];
                   f.variables[3].dims = {"lon", "lat", "time"};
                   f.variables[3].values = v;
                   f.variables[3].chunked = false;
               },
               "tp", true, {REF + 3600, REF + 7200}, {47.0, 47.5}, {0, 0.1f, 2.5f, fNaN, fNaN, 0.007f}}),
    [](const auto& info) { return "Layout" + std::to_string(info.index); });

TEST(NetcdfReader, ReadsEveryStep) {
    auto f = NetcdfFile::open(write_netcdf(hub_layout()));
    ASSERT_TRUE(f) << f.error().text;
    auto v = f->variable("tp", true);
    ASSERT_TRUE(v);
    std::vector<float> out;
    ASSERT_TRUE(f->read_step(*v, 1, out));
    EXPECT_FLOAT_EQ(out[5], 0.006f);
    EXPECT_FALSE(f->read_step(*v, 2, out));
    EXPECT_FALSE(f->has_variable("sf"));
    EXPECT_TRUE(f->has_variable("tp"));
}

// int16 values are unpacked through a table of every int16's value: it must follow the variable,
// its packing and whether it is an amount, from one read to the next.
TEST(NetcdfReader, Int16VariablesReadInTurnKeepTheirOwnPacking) {
    NcFile nc = hub_layout();
    nc.variables[3] = packed("tp", NcType::i16, {0, 100, -5, -999, 250, 7, 1, 2, 3, 4, 5, 6}, -999, 0.01);
    nc.variables.push_back(packed("2t", NcType::i16, {10, 20, -9999, 0, 1, 2, 30, 0, 0, 0, 0, 0}, -9999, 0.1));
    nc.variables.back().offset = 273.15;
    auto f = NetcdfFile::open(write_netcdf(nc));
    ASSERT_TRUE(f) << f.error().text;
    auto tp = f->variable("tp", true);
    auto tp_signed = f->variable("tp", false);
    auto t2 = f->variable("2t", false);
    ASSERT_TRUE(tp && tp_signed && t2);
    std::vector<float> out;
    ASSERT_TRUE(f->read_step(*t2, 0, out));
    EXPECT_FLOAT_EQ(out[0], 274.15f);
    EXPECT_TRUE(std::isnan(out[2]));
    ASSERT_TRUE(f->read_step(*tp, 0, out));
    EXPECT_FLOAT_EQ(out[1], 1.0f);
    EXPECT_TRUE(std::isnan(out[2]));  // a negative amount
    EXPECT_TRUE(std::isnan(out[3]));
    ASSERT_TRUE(f->read_step(*tp_signed, 0, out));
    EXPECT_FLOAT_EQ(out[2], -0.05f);
    EXPECT_TRUE(std::isnan(out[3]));
    ASSERT_TRUE(f->read_step(*t2, 1, out));
    EXPECT_FLOAT_EQ(out[0], 276.15f);
}

struct Fault {
    const char* what;
    std::function<std::string()> bytes;
    const char* error_part;  // a part of the error text
};

class Faults : public ::testing::TestWithParam<Fault> {};

// Each ends in an error for the answer, never a value.
TEST_P(Faults, EndInAnError) {
    const Fault& c = GetParam();
    Status read = [&]() -> Status {
        auto f = NetcdfFile::open(c.bytes());
        if (!f) return std::unexpected(f.error());
        auto v = f->variable("tp", true);
        if (!v) return std::unexpected(v.error());
        std::vector<float> out;
        for (std::size_t k = 0; k < v->ntimes; ++k) {
            if (auto r = f->read_step(*v, k, out); !r) return r;
        }
        return {};
    }();
    ASSERT_FALSE(read) << c.what;
    EXPECT_NE(read.error().text.find(c.error_part), std::string::npos) << read.error().text;
    EXPECT_EQ(read.error().text.find('\n'), std::string::npos);
}

std::string with(const std::function<void(NcFile&)>& change) {
    NcFile nc = hub_layout();
    change(nc);
    return write_netcdf(nc);
}

// The hub's file with the bytes of its compressed chunks garbled (zlib streams begin 78 5e at
// level 4).
std::string garbled_chunks() {
    NcFile nc = hub_layout();
    nc.variables[3].values.assign(12, 1234);
    std::string b = write_netcdf(nc);
    for (std::size_t at = b.find("\x78\x5e"); at != std::string::npos; at = b.find("\x78\x5e", at + 2)) {
        for (std::size_t i = at + 2; i < std::min(b.size(), at + 12); ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
    }
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    NetcdfReader, Faults,
    ::testing::Values(
        Fault{"GeoJSON instead", [] { return std::string(R"({"type":"FeatureCollection"})"); }, "keine HDF5-Datei"},
        Fault{"truncated", [] { return write_netcdf(hub_layout()).substr(0, 600); }, "nicht lesbar"},
        Fault{"no tp", [] { return with([](NcFile& f) { f.variables[3].name = "sf"; }); }, "Variable tp fehlt"},
        Fault{"other dimensions",
              [] {
                  return with([](NcFile& f) {
                      f.variables.insert(f.variables.begin() + 3, axis("x", {1, 2, 3}));
                      f.variables[4].dims = {"time", "lat", "x"};
                  });
              },
              "statt time, lat, lon"},
        Fault{"two dimensions",
              [] {
                  return with([](NcFile& f) {
                      f.variables[3].dims = {"lat", "lon"};
                      f.variables[3].values.resize(6);
                  });
              },
              "statt 3 Dimensionen"},
        Fault{"time with fewer entries than the variable's dimension",
              [] { return with([](NcFile& f) {
                      f.variables[3].shape = {3, 2, 3};
                      f.variables[3].values.resize(18, 0);
                  }); }, "passt nicht"},
        Fault{"a dimension of 10^9",
              [] {
                  return with([](NcFile& f) {
                      f.variables[0].values.clear();
                      f.variables[0].shape = {1'000'000'000};
                      f.variables[0].chunked = true;
                      f.variables[3].shape = {2, 2, 3};
                  });
              },
              "zu lang"},
        Fault{"a dimension of 0",
              [] { return with([](NcFile& f) {
                      f.variables[2].values.clear();
                      f.variables[2].shape = {0};
                      f.variables[3].values.clear();
                      f.variables[3].chunked = false;
                  }); },
              "leer"},
        Fault{"scale_factor 0", [] { return with([](NcFile& f) { f.variables[3].scale = 0.0; }); },
              "scale_factor von tp ungültig"},
        Fault{"scale_factor infinite",
              [] { return with([](NcFile& f) { f.variables[3].scale = std::numeric_limits<double>::infinity(); }); },
              "scale_factor von tp ungültig"},
        Fault{"scale_factor NaN", [] { return with([](NcFile& f) { f.variables[3].offset = NaN; }); },
              "add_offset von tp ungültig"},
        Fault{"scale_factor as a text", [] { return with([](NcFile& f) { f.variables[3].scale_as_text = true; }); },
              "falschen Typ"},
        Fault{"lat not monotone", [] { return with([](NcFile& f) { f.variables[1] = axis("lat", {47, 47}); }); },
              "nicht monoton"},
        Fault{"lon with NaN",
              [] { return with([](NcFile& f) { f.variables[2] = axis("lon", {13, NaN, 14}); }); }, "ungültige"},
        Fault{"fortnights",
              [] {
                  return with([](NcFile& f) { f.variables[0].units = "fortnights since 2026-10-28 09:00:00"; });
              },
              "fortnights since"},
        Fault{"time without units", [] { return with([](NcFile& f) { f.variables[0].units.reset(); }); },
              "ohne Einheit"},
        Fault{"time value infinite",
              [] { return with([](NcFile& f) { f.variables[0].values[1] = std::numeric_limits<double>::infinity(); }); },
              "Zeitwert"},
        Fault{"time repeated", [] { return with([](NcFile& f) { f.variables[0].values = {1, 1}; }); },
              "Zeitachse nicht aufsteigend"},
        Fault{"time descending", [] { return with([](NcFile& f) { f.variables[0].values = {2, 1}; }); },
              "Zeitachse nicht aufsteigend"},
        Fault{"missing_value of twenty values",
              [] {
                  return with([](NcFile& f) {
                      f.variables[3].missing.reset();
                      f.variables[3].number_attributes.push_back({"missing_value", std::vector<double>(20, -999)});
                  });
              },
              "missing_value von tp hat falschen Typ"},
        Fault{"garbled chunks", garbled_chunks, "Zeitschritt 0 von tp nicht lesbar"}),
    [](const auto& info) { return "Fault" + std::to_string(info.index); });

TEST(NetcdfReader, ValuesBeyondTheLimitAreRefusedBeforeReading) {
    // 4 x 2000 x 2000 = 16,000,000 values, none of them written.
    NcFile nc;
    nc.variables = {axis("time", {1, 2, 3, 4}, "hours since 2026-10-28 09:00:00"), axis("lat", std::vector<double>(2000)),
                    axis("lon", std::vector<double>(2000))};
    for (int i = 0; i < 2000; ++i) nc.variables[1].values[i] = nc.variables[2].values[i] = i;
    nc.variables.push_back(packed("tp", NcType::i32, {}, -999, 0.001));
    auto f = NetcdfFile::open(write_netcdf(nc));
    ASSERT_TRUE(f) << f.error().text;
    auto v = f->variable("tp", true);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().text.find("zu groß"), std::string::npos) << v.error().text;
}

TEST(CfTime, Units) {
    EXPECT_EQ(cf_time("seconds since 1970-01-01 00:00:00", 12), 12);
    EXPECT_EQ(cf_time("hours since 2026-10-28 09:00", 1), REF + 3600);
    EXPECT_EQ(cf_time("hour since 2026-10-28 09:00:00 UTC", -1), REF - 3600);
    for (const char* bad : {"hours", "hours since", "hours since 2026-13-01", "weeks since 2026-10-28",
                            "hours since 2026-10-28 09:00:00+01:00", "hours since 28.10.2026"}) {
        EXPECT_FALSE(cf_time(bad, 1)) << bad;
    }
}

}  // namespace

namespace {

TEST(IsolatedReader, GivesWhatTheReaderGivesInOneGo) {
    NcFile nc = hub_layout();
    NcVariable sf = nc.variables[3];
    sf.name = "sf";
    sf.values = {0, 50, 2500, -999, 0, 0, 1, 1, 1, 1, 1, 1};
    nc.variables.push_back(sf);
    const std::string bytes = write_netcdf(nc);
    auto fields = read_amounts_isolated(bytes, {"tp", "sf", "rain"});
    ASSERT_TRUE(fields) << fields.error().text;
    EXPECT_EQ(fields->axes.times, (std::vector<std::int64_t>{REF + 3600, REF + 7200}));
    EXPECT_EQ(fields->axes.lons, (std::vector<double>{13.0, 13.5, 14.0}));
    ASSERT_EQ(fields->values.size(), 3u);
    EXPECT_TRUE(fields->values[2].empty());  // no "rain" in the file

    auto file = NetcdfFile::open(bytes);
    ASSERT_TRUE(file);
    for (std::size_t n = 0; n < 2; ++n) {
        auto v = file->variable(n == 0 ? "tp" : "sf", true);
        ASSERT_TRUE(v);
        ASSERT_EQ(fields->values[n].size(), 12u);
        std::vector<float> step;
        for (std::size_t k = 0; k < 2; ++k) {
            ASSERT_TRUE(file->read_step(*v, k, step));
            for (std::size_t i = 0; i < 6; ++i) {
                const float got = fields->values[n][k * 6 + i];
                if (std::isnan(step[i])) EXPECT_TRUE(std::isnan(got));
                else EXPECT_EQ(got, step[i]) << n << " " << k << " " << i;
            }
        }
    }
}

TEST(IsolatedReader, TheAnswersErrorsComeBackAsTheyAre) {
    NcFile nc = hub_layout();
    nc.variables[3].name = "sf";
    auto no_tp = read_amounts_isolated(write_netcdf(nc), {"tp", "sf"});
    ASSERT_FALSE(no_tp);
    EXPECT_EQ(no_tp.error().text, "Variable tp fehlt");
    auto not_hdf5 = read_amounts_isolated("{}", {"tp"});
    ASSERT_FALSE(not_hdf5);
    EXPECT_EQ(not_hdf5.error().text, "keine HDF5-Datei");
}

// A damaged file on which the HDF5 library itself crashes (a reference into its global heap
// that copies beyond every buffer): the child dies, the caller gets an error.
TEST(IsolatedReader, ACrashOfTheLibraryEndsInAnError) {
    std::ifstream in(FIXTURES_DIR "/netcdf/hdf5_absturz.nc", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    auto fields = read_amounts_isolated(bytes, {"tp", "sf"});
    ASSERT_FALSE(fields);
    // Where the library's fault ends in a crash (here: a segmentation fault; under
    // AddressSanitizer its report), the child's end is named; elsewhere its error.
    EXPECT_FALSE(fields.error().text.empty());
    RecordProperty("error", fields.error().text);
}

}  // namespace

namespace {

// A projected grid of 2 rows and 3 columns: y and x as given, lat = 100 y + x (in km) and
// lon = -(that), rr over (time, y, x) with fill -999 and scale 0.01.
std::string projected(std::vector<double> ys, std::vector<double> xs, std::vector<std::string> rr_dims,
                      bool mapping) {
    NcFile nc;
    nc.variables.push_back(axis("time", {0, 15}, "minutes since 2026-10-28 09:00:00"));
    nc.variables.push_back(axis("y", ys, "m"));
    nc.variables.push_back(axis("x", xs, "m"));
    std::vector<double> lat, lon, rr;
    for (double y : ys) {
        for (double x : xs) {
            lat.push_back(100 * y / 1000 + x / 1000);
            lon.push_back(-(100 * y / 1000 + x / 1000));
        }
    }
    for (int k = 0; k < 2; ++k) {
        for (double y : ys) {
            for (double x : xs) rr.push_back(k == 1 && x == xs[0] ? -999 : 1000 * k + 100 * y / 1000 + x / 1000);
        }
    }
    NcVariable la = nc_data("lat", NcType::f32, {"y", "x"}, lat);
    NcVariable lo = nc_data("lon", NcType::f32, {"y", "x"}, lon);
    la.chunked = lo.chunked = false;
    nc.variables.push_back(std::move(la));
    nc.variables.push_back(std::move(lo));
    if (mapping) {
        NcVariable m = nc_data("lambert_conformal_conic", NcType::i32, {}, {0});
        m.chunked = false;
        m.text_attributes = {{"grid_mapping_name", "lambert_conformal_conic"}};
        m.number_attributes = {{"standard_parallel", {46.0, 49.0}}, {"false_easting", {400000.0}},
                               {"too_long", {1, 2, 3, 4, 5}}};
        nc.variables.push_back(std::move(m));
    }
    NcVariable v = nc_data("rr", NcType::i16, rr_dims, rr);
    v.fill = -999;
    v.scale = 0.01;
    nc.variables.push_back(std::move(v));
    return write_netcdf(nc);
}

}  // namespace

// Rows come out with the smallest y first whatever the file's order, lat/lon turned with them.
TEST(ProjectedGrid, AxesPlanesAndStepsAscendingWithTheMapping) {
    for (bool descending : {false, true}) {
        std::vector<double> ys = descending ? std::vector<double>{2000, 1000} : std::vector<double>{1000, 2000};
        ProjectedGrid grid;
        std::vector<std::vector<float>> steps;
        Status s = read_projected_isolated(
            projected(ys, {0, 1000, 2000}, {"time", "y", "x"}, descending),
            "rr",
            [&](const ProjectedGrid& g) -> Status {
                grid = g;
                return {};
            },
            [&](std::size_t, const std::vector<float>& step) -> Status {
                steps.push_back(step);
                return {};
            });
        ASSERT_TRUE(s) << s.error().text;
        EXPECT_EQ(grid.reference, REF);
        EXPECT_EQ(grid.times, (std::vector<std::int64_t>{REF, REF + 900}));
        EXPECT_EQ(grid.ys, (std::vector<double>{1000, 2000}));
        EXPECT_EQ(grid.xs, (std::vector<double>{0, 1000, 2000}));
        EXPECT_EQ(grid.lats, (std::vector<float>{100, 101, 102, 200, 201, 202}));
        EXPECT_EQ(grid.lons[5], -202.0f);
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_FLOAT_EQ(steps[0][4], 2.01f);
        EXPECT_TRUE(std::isnan(steps[1][3]));
        EXPECT_FLOAT_EQ(steps[1][5], 12.02f);
        if (descending) {
            EXPECT_EQ(grid.mapping_name, "lambert_conformal_conic");
            EXPECT_EQ(grid.mapping.at("standard_parallel"), (std::vector<double>{46.0, 49.0}));
            EXPECT_EQ(grid.mapping.count("too_long"), 0u);
        } else {
            EXPECT_TRUE(grid.mapping.empty());
        }
    }
}

TEST(ProjectedGrid, RefusedLayoutsAndCallbackErrors) {
    const std::string transposed = projected({1000, 2000}, {0, 1000, 2000}, {"time", "x", "y"}, false);
    auto ignore_grid = [](const ProjectedGrid&) -> Status { return {}; };
    auto ignore_step = [](std::size_t, const std::vector<float>&) -> Status { return {}; };
    // (time, x, y) is read as well, laid as (time, y, x).
    EXPECT_TRUE(read_projected_isolated(transposed, "rr", ignore_grid, ignore_step));
    Status missing = read_projected_isolated(transposed, "tp", ignore_grid, ignore_step);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Variable tp fehlt");
    Status latlon = read_projected_isolated(projected({1000, 2000}, {0, 1000, 2000}, {"time", "y", "x"}, false)
                                                .replace(0, 1, "x"),
                                            "rr", ignore_grid, ignore_step);
    EXPECT_FALSE(latlon);
    int steps = 0;
    Status refused = read_projected_isolated(
        projected({1000, 2000}, {0, 1000, 2000}, {"time", "y", "x"}, false), "rr", ignore_grid,
        [&](std::size_t, const std::vector<float>&) -> Status {
            ++steps;
            return fail("genug");
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "genug");
    EXPECT_EQ(steps, 1);
}
