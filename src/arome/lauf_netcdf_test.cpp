// The nwp-v2-1h-1km pass over the hub's NetCDF answer: the request, the grid and images it makes
// (the same as the GeoJSON answer's for the same data, snow apart), and the GeoJSON fallback for an
// answer that cannot be used.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arome/netcdf_antwort.hpp"
#include "arome/lauf.hpp"
#include "arome/lauf_v2.hpp"
#include "arome/modell.hpp"
#include "arome/produkte.hpp"
#include "arome/zeitreihe.hpp"
#include "gitter_generator.hpp"
#include "heim.hpp"
#include "holen/dateien.hpp"
#include "holen/upstream.hpp"
#include "netcdf_schreiben.hpp"
#include "png_lesen.hpp"
#include "vorhersage_attrappe.hpp"

namespace {

constexpr std::int64_t BLOCK = 1714564800;  // 2024-05-01T12:00Z, Mi 14:00 in Vienna

// Packs a colour the way img->at is compared below: red in the top byte, alpha in the lowest. No
// colour becomes 0, a fully transparent pixel. The braces widen each channel to 32 bits before the
// shift.
std::uint32_t rgba(const std::optional<Rgb>& c) {
    if (!c) return 0;
    return std::uint32_t{c->red} << 24 | std::uint32_t{c->green} << 16 | std::uint32_t{c->blue} << 8 | RAIN_ALPHA;
}

// Snow on the eastern half of the small grid: sf = tp in columns 2 and 3 of hours 0 and 1, a
// third of tp in column 1 (rain), missing in hour 3.
std::optional<double> small_snow(std::string_view, int r, int c, int k) {
    // The snow is derived from the same tp the answer carries, so the ratio sf / tp per column is
    // exact: 1 in columns 2 and 3, one third in column 1. Where tp is missing, sf is missing too.
    auto tp = small_hourly_options(BLOCK).value("tp", r, c, k);
    if (!tp || k == 3) return std::nullopt;
    if (c >= 2) return *tp;
    if (c == 1) return *tp / 3.0;
    return 0.0;
}

// The hub as the pass sees it: a NetCDF answer and a GeoJSON answer for the block, time series,
// every URL recorded.
struct Hub {
    // Tests replace this field before the pass runs to serve another answer or a failed fetch; the
    // GeoJSON answer beside it stays usable for the fallback.
    Result<std::string> netcdf = make_grid_netcdf(small_hourly_options(BLOCK), small_snow);
    Result<std::string> geojson = make_grid_document(small_hourly_options(BLOCK));
    std::vector<std::string> urls;
    std::shared_ptr<BlockMemory> memory = std::make_shared<BlockMemory>();

    // The returned functions keep a pointer to this Hub, so it must outlive the ForecastSources
    // made from it. The memory is handed on as a shared pointer: passes run over the same Hub
    // share what they remember.
    ForecastSources sources() {
        return {[this](const std::string& url) -> Result<std::string> {
                    urls.push_back(url);
                    // The grid URLs are compared whole. A request that differs in a single
                    // parameter falls through to the HTTP 400 at the end and fails the pass
                    // instead of getting data it did not ask for.
                    if (url == hourly_netcdf_url(geosphere_base(), BLOCK)) return netcdf;
                    if (url == hourly_forecast_url(geosphere_base(), BLOCK)) return geojson;
                    // Matched by its path only, because the rest of a time-series URL is not fixed
                    // here. The answer holds a value for "2t" alone; every other parameter asked
                    // for has none.
                    if (url.find("/v1/timeseries/forecast/nwp-v2-1h-1km?") != std::string::npos) {
                        return make_series_answer(url, [](std::size_t, std::string_view p, int) -> std::optional<double> {
                            if (p == "2t") return 5.84;
                            return std::nullopt;
                        });
                    }
                    return fail("holen gescheitert: " + url + " (HTTP 400)");
                },
                []() -> Result<std::vector<Station>> {
                    return std::vector<Station>{{48.222, 16.3582, 1000, "11035", false}};
                },
                [] { return BLOCK - 7200; }, memory};
    }
};

// Puts each test on the nwp-v2-1h-1km model with the NetCDF format. The grid a pass builds
// outlives that pass within the process, so it is dropped before and after each test; otherwise a
// test would lay its data on its predecessor's grid.
class NetcdfPassTest : public ::testing::Test {
protected:
    void SetUp() override { forget_grid_for_tests(); }
    void TearDown() override { forget_grid_for_tests(); }

    // Returns what the pass wrote to stderr, since the tests compare log lines; the outcome goes
    // to *status, which must not be null.
    std::string run(Hub& hub, Status* status) {
        testing::internal::CaptureStderr();
        *status = prepare_forecast_block(BLOCK, hub.sources());
        return testing::internal::GetCapturedStderr();
    }

    // As fixture members these are set before SetUp and stay for the whole test body. A test that
    // needs the other format sets its own ScopedEnv in an inner scope.
    ScopedEnv model{"TROPFBLICK_GEOSPHERE_MODEL", std::string(MODEL_V2_NAME)};
    ScopedEnv format{"TROPFBLICK_GEOSPHERE_FORMAT", std::string(FORMAT_NETCDF_NAME)};
};

// The files of one pass: grid file and images by name, station files by name.
std::map<std::string, std::string> pass_files(const std::string& home) {
    // Keyed by bare file name and not by path, so that the results of passes in different
    // temporary homes can be compared directly.
    std::map<std::string, std::string> out;
    for (const std::string& name : cache_files(home)) out[name] = file_text(cache_file_of(home, name));
    return out;
}

// The end is the start of the last hour: 12:00 to 15:00 covers the four hours 12, 13, 14 and 15.
// The NetCDF request names sf besides tp.
TEST(NetcdfRequest, AsksForRainAndSnowOfTheBlock) {
    EXPECT_EQ(hourly_netcdf_url("https://hub", BLOCK),
              "https://hub/v1/grid/forecast/nwp-v2-1h-1km?parameters=tp&parameters=sf&"
              "bbox=46.30,12.80,49.30,19.00&output_format=netcdf&start=2024-05-01T12:00&end=2024-05-01T15:00");
}

TEST(GridFormatSetting, NetcdfByDefaultGeojsonOnRequestNothingElse) {
    EXPECT_EQ(grid_format_from_name("netcdf"), GridFormat::netcdf);
    EXPECT_EQ(grid_format_from_name("geojson"), GridFormat::geojson);
    // Names are matched exactly: neither other capitals nor a leading blank are forgiven, and the
    // error quotes the name as it was given.
    for (const char* bad : {"NetCDF", "json", " netcdf"}) {
        auto r = grid_format_from_name(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().text, std::string("unbekanntes Gitterformat \"") + bad + "\" (bekannt: netcdf, geojson)");
    }
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv env("TROPFBLICK_GEOSPHERE_FORMAT", unset);
        EXPECT_EQ(grid_format(), GridFormat::netcdf);  // the build's default
    }
    ScopedEnv env("TROPFBLICK_GEOSPHERE_FORMAT", "geojson");
    EXPECT_EQ(grid_format(), GridFormat::geojson);
}

// One data set through both paths: the same grid file byte for byte, the same station files, and
// the same images except where snow falls, which takes the snow colours.
TEST_F(NetcdfPassTest, SameGridAndImagesAsTheGeojsonPathSnowApart) {
    // Three passes over the same precipitation, each in a home of its own and with the grid
    // forgotten in between. Each pass therefore builds its grid from its own answer, which is what
    // makes comparing the grid files meaningful.
    std::map<std::string, std::string> via_geojson, via_netcdf, via_netcdf_no_snow;
    {
        TempHome home;
        ScopedEnv geojson("TROPFBLICK_GEOSPHERE_FORMAT", std::string(FORMAT_GEOJSON_NAME));
        Hub hub;
        Status status;
        run(hub, &status);
        ASSERT_TRUE(status) << status.error().text;
        ASSERT_EQ(hub.urls[0], hourly_forecast_url(geosphere_base(), BLOCK));
        via_geojson = pass_files(home.path());
    }
    forget_grid_for_tests();
    {
        TempHome home;
        Hub hub;
        Status status;
        const std::string log = run(hub, &status);
        ASSERT_TRUE(status) << status.error().text;
        // One grid request and one time-series request; a third would mean that the GeoJSON
        // fallback was taken.
        ASSERT_EQ(hub.urls.size(), 2u);
        EXPECT_EQ(hub.urls[0], hourly_netcdf_url(geosphere_base(), BLOCK));
        // The whole log is compared, so the order counts as well. There is no line for 16:00: of
        // the block's four hours only BLOCK, BLOCK + 3600 and BLOCK + 10800 get an image from this
        // data.
        EXPECT_EQ(log,
                  "gitter: 4 x 3 Punkte, 12 Merkmale\n"
                  "geosphere: Abschnitt 1714564800 geholt (Temperatur ja, Wind nein)\n"
                  "fcst Mi 14:00 gerendert\nfcst Mi 15:00 gerendert\nfcst Mi 17:00 gerendert\n");
        via_netcdf = pass_files(home.path());
    }
    forget_grid_for_tests();
    {
        TempHome home;
        Hub hub;
        hub.netcdf = make_grid_netcdf(small_hourly_options(BLOCK));  // no sf
        Status status;
        run(hub, &status);
        ASSERT_TRUE(status) << status.error().text;
        via_netcdf_no_snow = pass_files(home.path());
    }

    const std::string last_hour = forecast_image_name(BLOCK + 10800);
    // Compares names and bytes of the complete caches. Without sf the NetCDF path must not differ
    // from the GeoJSON path in any file.
    EXPECT_EQ(via_netcdf_no_snow, via_geojson);
    ASSERT_EQ(via_netcdf.size(), via_geojson.size());
    for (const auto& [name, bytes] : via_geojson) {
        // Checked before via_netcdf[name] is used, because operator[] would insert an empty entry
        // for a missing name.
        ASSERT_TRUE(via_netcdf.contains(name)) << name;
        if (!name.ends_with(".png") || name == last_hour) {
            EXPECT_EQ(via_netcdf[name], bytes) << name;  // grid, station files, and the hour without snow values
        }
    }
    // Hours 0 and 1: columns 2 and 3 snow (sf = tp), column 1 rain (sf a third of tp); hour 3 has
    // no snow values and keeps the rain colours.
    for (const auto& [name, bytes] : via_netcdf) {
        if (!name.ends_with(".png")) continue;
        auto img = decode_rgba_png(bytes);
        auto rain = decode_rgba_png(via_geojson[name]);
        ASSERT_TRUE(img && rain) << name;
        for (std::uint32_t y = 0; y < 3; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                // Image rows run from north to south, grid rows from south to north. With three
                // rows, y = 0 is r = 2 and y = 2 is r = 0; columns need no change.
                const int r = 2 - static_cast<int>(y), c = static_cast<int>(x);
                const bool snowing = name != last_hour && c >= 2 && r * 4 + c > 0;
                if (snowing) {
                    // Holds only while the data reach the lowest class at these points: below it
                    // neither scale has a colour and the two pixels would be equal.
                    EXPECT_NE(img->at(x, y), rain->at(x, y)) << name << " " << x << "," << y;
                    const std::uint32_t px = img->at(x, y);
                    bool on_snow_scale = false;
                    for (const RainClass& s : SNOW_SCALE) on_snow_scale |= px == rgba(s.colour);
                    EXPECT_TRUE(on_snow_scale) << name << " " << x << "," << y;
                } else {
                    // Column 1 does carry snowfall, but a third of the amount is under the half
                    // that switches the colours, so it must match the rain image exactly.
                    EXPECT_EQ(img->at(x, y), rain->at(x, y)) << name << " " << x << "," << y;
                }
            }
        }
    }
}

TEST_F(NetcdfPassTest, AnAnswerThatCannotBeUsedIsFetchedOnceMoreAsGeojson) {
    // Builds a usable file of 4 hours x 3 rows x 4 columns (48 values) and applies one change to
    // it, so that each case fails for that change alone. The changes address variables by
    // position: 0 time, 1 lat, 2 lon, 3 tp. The times 3 to 6 count from 09:00, which gives 12:00
    // to 15:00, the hours of BLOCK.
    auto hub_file = [](const std::function<void(NcFile&)>& change) {
        NcFile nc;
        nc.variables = {nc_axis("time", {3, 4, 5, 6}, "hours since 2024-05-01 09:00:00"),
                        nc_axis("lat", {48.222, 48.231, 48.24}), nc_axis("lon", {16.3582, 16.3717, 16.3852, 16.3987})};
        NcVariable tp = nc_data("tp", NcType::i32, {"time", "lat", "lon"}, std::vector<double>(48, 100));
        tp.fill = -999;
        tp.scale = 0.001;
        nc.variables.push_back(tp);
        change(nc);
        return write_netcdf(nc);
    };
    std::string garbled = hub_file([](NcFile&) {});
    // Leaves each pair 0x78 0x5e, a valid zlib stream header, in place and alters up to ten bytes
    // after it. XOR with a constant other than zero changes every byte it touches.
    for (std::size_t at = garbled.find("\x78\x5e"); at != std::string::npos; at = garbled.find("\x78\x5e", at + 2)) {
        for (std::size_t i = at + 2; i < std::min(garbled.size(), at + 12); ++i) garbled[i] ^= 0x5a;
    }
    struct Case {
        std::string answer;
        // Text that must appear in the first log line, so a case cannot pass by being rejected for
        // a different reason.
        std::string why;
    };
    const Case cases[] = {
        {make_grid_document(small_hourly_options(BLOCK)), "keine HDF5-Datei"},
        {hub_file([](NcFile& f) { f.variables[3].name = "sf"; }), "Variable tp fehlt"},
        {hub_file([](NcFile& f) {
             // The insertion moves tp from position 3 to 4. The new axis has four values like lon,
             // so the sizes still fit and only the dimension's name is wrong.
             f.variables.insert(f.variables.begin() + 3, nc_axis("x", {1, 2, 3, 4}));
             f.variables[4].dims = {"time", "lat", "x"};
         }),
         "statt time, lat, lon"},
        {hub_file([](NcFile& f) {
             // 5 x 3 x 4 = 60 values agree with the variable's own shape but not with the four
             // times of the axis.
             f.variables[3].shape = {5, 3, 4};
             f.variables[3].values.resize(60, 0);
         }),
         "passt nicht zu den Koordinaten"},
        {garbled, "nicht lesbar"},
        {hub_file([](NcFile& f) { f.variables[0].units = "fortnights since 2024-05-01"; }), "fortnights"},
        // A damaged file on which the HDF5 library crashes (in the reader's child process).
        {file_text(FIXTURES_DIR "/netcdf/hdf5_absturz.nc"), "NetCDF-Leser"},
    };
    for (const Case& c : cases) {
        // Grid, files and memory all start empty in each round; fresh images left by the previous
        // case would let the pass skip its requests.
        forget_grid_for_tests();
        TempHome home;
        Hub hub;
        hub.netcdf = c.answer;
        Status status;
        const std::string log = run(hub, &status);
        ASSERT_TRUE(status) << c.why << ": " << status.error().text;
        // At least two, since time-series requests may follow the two grid requests checked here.
        ASSERT_GE(hub.urls.size(), 2u) << c.why;
        EXPECT_EQ(hub.urls[0], hourly_netcdf_url(geosphere_base(), BLOCK));
        EXPECT_EQ(hub.urls[1], hourly_forecast_url(geosphere_base(), BLOCK));
        EXPECT_TRUE(log.starts_with("geosphere: NetCDF unbrauchbar: ")) << log;
        EXPECT_NE(log.substr(0, log.find('\n')).find(c.why), std::string::npos) << log;
        // The pass did not merely ask for GeoJSON: it rendered an image from it.
        EXPECT_TRUE(file_present(forecast_image_path(BLOCK + 3600))) << c.why;
    }
}

// The fallback is for answers that arrived but cannot be used. A fetch that failed ends the pass
// after one request, with nothing written.
TEST_F(NetcdfPassTest, ARefusedRequestIsNotAskedForAgainAsGeojson) {
    TempHome home;
    Hub hub;
    hub.netcdf = fail("holen gescheitert: https://hub/... (HTTP 400)");
    Status status;
    const std::string log = run(hub, &status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "GeoSphere-Abschnitt 1714564800 nicht ladbar");
    EXPECT_EQ(hub.urls.size(), 1u);
    EXPECT_EQ(log, "geosphere: holen gescheitert: https://hub/... (HTTP 400)\n");
    EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{});
}

TEST_F(NetcdfPassTest, AnAnswerWithoutStepsHasNoData) {
    TempHome home;
    Hub hub;
    auto options = small_hourly_options(BLOCK);
    // A file with no hours is readable, so it is no reason for the GeoJSON request: the pass ends
    // with its "ohne Daten" error.
    options.hours = 0;
    hub.netcdf = make_grid_netcdf(options);
    Status status;
    run(hub, &status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text, "GeoSphere-Antwort ohne Daten");
    EXPECT_EQ(hub.urls.size(), 1u);
}

namespace {

// A grid of 3 x 4 cells 0.009° x 0.0135° apart, as the forecast's.
ForecastGrid small_grid() {
    ForecastGrid g;
    g.lats = {48.222, 48.231, 48.24};
    g.lons = {16.3582, 16.3717, 16.3852, 16.3987};
    g.bounds = Json{{"lat_bot", 48.2175}, {"lat_top", 48.2445}, {"lon0", 16.35145}, {"lon1", 16.40545}};
    return g;
}

// The hub's answer of tp at the given points with `hours` hours from six hours before the block
// (hour h: h + 1 mm everywhere).
std::string answer_of(std::size_t hours, const std::vector<double>& lats, const std::vector<double>& lons) {
    std::vector<double> times, mm;
    for (std::size_t h = 0; h < hours; ++h) {
        times.push_back(static_cast<double>(h));
        for (std::size_t k = 0; k < lats.size() * lons.size(); ++k) mm.push_back(static_cast<double>(h) + 1);
    }
    return hub_netcdf(times, "2024-05-01 06:00:00", lats, lons, {{"tp", mm}});
}

}  // namespace

// An answer of far more hours than the block's four keeps only those: cubes of four hours, not of
// a thousand. A grid so large that even four hours' cubes would pass the limit is refused before
// they are made.
TEST(NetcdfBlock, OnlyTheBlocksHoursAreKeptAndTheCubesAreBounded) {
    for (const std::size_t hours : {std::size_t{10}, std::size_t{200}, std::size_t{1000}}) {
        SCOPED_TRACE(hours);
        ForecastGrid grid = small_grid();
        auto block = read_netcdf_block(answer_of(hours, {48.222, 48.231, 48.24}, {16.3582, 16.3717, 16.3852}), BLOCK, grid);
        ASSERT_TRUE(block) << block.error().text;
        EXPECT_EQ(block->cubes.ntimes, 4u);
        EXPECT_EQ(block->cubes.cube[RR_ACC].size(), 4u * 12u);
        EXPECT_EQ(block->timestamps, (std::vector<std::string>{"2024-05-01T12:00+00:00", "2024-05-01T13:00+00:00",
                                                                "2024-05-01T14:00+00:00", "2024-05-01T15:00+00:00"}));
        EXPECT_FLOAT_EQ(block->cubes.value(RR_ACC, 0, 1, 1), 7.0f);  // hour 6 after 06:00
        EXPECT_FLOAT_EQ(block->cubes.value(RR_ACC, 3, 2, 2), 10.0f);
        EXPECT_TRUE(std::isnan(block->cubes.value(RR_ACC, 3, 2, 3)));  // a column the answer lacks
    }
    ForecastGrid huge;
    for (int i = 0; i < 1600; ++i) {
        huge.lats.push_back(48.222 + 0.009 * i);
        huge.lons.push_back(16.3582 + 0.0135 * i);
    }
    auto refused = read_netcdf_block(answer_of(24, {48.222, 48.231}, {16.3582, 16.3717}), BLOCK, huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Abschnitt zu gross");
}

// Points of the answer beyond half a cell from the grid are dropped rather than laid on its edge;
// an answer with none on the grid is of no use.
TEST(NetcdfBlock, PointsOutsideTheGridAreDroppedNotLaidOnItsEdge) {
    ForecastGrid grid = small_grid();
    // North of the grid altogether.
    auto north = read_netcdf_block(answer_of(10, {52.0, 52.01, 52.02}, {16.3582, 16.3717}), BLOCK, grid);
    ASSERT_FALSE(north);
    EXPECT_EQ(north.error().text, "keine Werte im Vorhersagegebiet");
    // East of it.
    auto east = read_netcdf_block(answer_of(10, {48.222}, {17.5, 17.6}), BLOCK, grid);
    ASSERT_FALSE(east);
    // Two rows on the grid's northern row and beyond it: only the one within half a cell is laid.
    auto half = read_netcdf_block(answer_of(10, {48.2444, 48.26}, {16.3582}), BLOCK, grid);
    ASSERT_TRUE(half) << half.error().text;
    EXPECT_FLOAT_EQ(half->cubes.value(RR_ACC, 0, 2, 0), 7.0f);
    std::size_t laid = 0;
    for (float v : half->cubes.cube[RR_ACC]) laid += !std::isnan(v);
    EXPECT_EQ(laid, 4u);  // one cell, four hours
}

// Through the pass: an answer north of the box is logged as unusable and the block fetched as GeoJSON.
TEST_F(NetcdfPassTest, AnAnswerOutsideTheBoxIsFetchedAsGeojson) {
    TempHome home;
    Hub hub;
    Status status;
    ASSERT_TRUE(run(hub, &status).empty() || status);  // the grid learnt from a good answer
    ASSERT_TRUE(status) << status.error().text;
    std::filesystem::remove_all(cache_dir());
    hub.urls.clear();
    hub.netcdf = answer_of(10, {52.0, 52.01, 52.02}, {16.3582, 16.3717});
    hub.memory = std::make_shared<BlockMemory>();
    const std::string log = run(hub, &status);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_TRUE(log.starts_with("geosphere: NetCDF unbrauchbar: keine Werte im Vorhersagegebiet")) << log;
    ASSERT_GE(hub.urls.size(), 2u);
    EXPECT_EQ(hub.urls[1], hourly_forecast_url(geosphere_base(), BLOCK));
}

TEST(PrecipitationColour, SnowWhereSnowfallIsAtLeastHalfTheAmount) {
    const double NaN = std::nan("");
    struct Case {
        double tp, sf;
        std::optional<Rgb> want;
    };
    const Case cases[] = {
        {1.0, 0.5, SNOW_SCALE[2].colour}, {1.0, 0.49, RAIN_SCALE[2].colour}, {1.0, NaN, RAIN_SCALE[2].colour},
        {0.09, 0.09, std::nullopt},       {40.0, 40.0, SNOW_SCALE[7].colour}, {NaN, 1.0, std::nullopt},
        {0.1, 0.05, SNOW_SCALE[0].colour},
    };
    for (const Case& c : cases) EXPECT_EQ(precipitation_colour(c.tp, c.sf), c.want) << c.tp << " " << c.sf;
}

TEST(PrecipitationColour, EverySnowColourIsFarFromEveryRainColour) {
    for (const RainClass& s : SNOW_SCALE) {
        for (const RainClass& r : RAIN_SCALE) {
            // Straight-line distance in RGB space, taken for every pair and not just for equal
            // classes, so that a pixel can be told apart without knowing its amount.
            const double d = std::hypot(double(s.colour.red) - r.colour.red, double(s.colour.green) - r.colour.green,
                                        double(s.colour.blue) - r.colour.blue);
            EXPECT_GE(d, 60.0) << s.threshold_mm << " / " << r.threshold_mm;
        }
    }
    // Equal thresholds at equal positions mean that switching from rain to snow changes the colour
    // but not the class. RAIN_SCALE must have at least as many entries as SNOW_SCALE for this
    // loop.
    for (std::size_t i = 0; i < SNOW_SCALE.size(); ++i) EXPECT_EQ(SNOW_SCALE[i].threshold_mm, RAIN_SCALE[i].threshold_mm);
}

}  // namespace
