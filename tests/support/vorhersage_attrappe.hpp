// A fake GeoSphere data hub for the forecast tests: the grid forecast (answers chosen per block
// and download attempt) and the TAWES station metadata, over HTTPS with the test CA.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"

// Metadata of two stations on the small grid of small_forecast_options (gitter_generator.hpp): "11035" on its cell (0, 0),
// "11036" on its cell (2, 3); "11999" lies outside it.
extern const char* const SMALL_STATION_METADATA;

class FakeGeoSphere {
public:
    FakeGeoSphere();

    std::string base() const { return m_server.base(); }
    FakeUpstream& server() { return m_server; }

    // The answer to download attempt `attempt` (1..6) for the block; unset attempts are answered
    // by `otherwise` (by default 400, which the client does not ask again).
    void answer(std::int64_t block, int attempt, FakeReply reply);
    void otherwise(FakeReply reply);

    // The forecast requests received so far for the block, as attempt numbers in order
    // (0 for a forecast request that matches no attempt of the block).
    std::vector<int> attempts(std::int64_t block) const;
    std::size_t forecast_requests() const;

    // HOME, SSL_CERT_FILE and every upstream pointed away, GeoSphere at this server.
    ChildEnv env(const std::string& home) const;

private:
    FakeReply reply_for(const FakeRequest& request);

    FakeUpstream m_server;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::int64_t, int>, FakeReply> m_answers;
    FakeReply m_otherwise;
};

// A value of the time series at point n (0-based, in request order) of parameter p ("2t", "10u",
// "10v", ...) and hour k; std::nullopt is written as null.
using SeriesValue = std::function<std::optional<double>(std::size_t n, std::string_view p, int k)>;

// An nwp-v2-1h-1km time-series answer to a request target (its "lat_lon" points, start and end)
// in the shape of the recorded real answer (the parameters asked for, with their names and units):
// one feature per point at the grid point nearest to it. Parameters `value` gives nothing for keep the recorded
// values (cut or padded to the hours).
std::string make_series_answer(const std::string& target, const SeriesValue& value);

// The "lat_lon" points of a request target, as sent.
std::vector<std::string> lat_lon_points(const std::string& target);

// A fake hub of nwp-v2-1h-1km: grid answers chosen per block, time-series answers made by a value
// function (or a fixed reply), the TAWES station metadata of FakeGeoSphere.
class FakeHourlyGeoSphere {
public:
    explicit FakeHourlyGeoSphere(std::string station_metadata = SMALL_STATION_METADATA);

    std::string base() const { return m_server.base(); }
    FakeUpstream& server() { return m_server; }

    // The grid answer for a block (others: 400 "too large"): GeoJSON, and NetCDF.
    void grid(std::int64_t block, FakeReply reply);
    void netcdf(std::int64_t block, FakeReply reply);
    // Time-series answers from this function (default: 2t 5.8 + n, 10u 3, 10v 4); or a fixed reply.
    void series(SeriesValue value);
    void series_reply(FakeReply reply);

    std::vector<std::string> grid_targets() const;
    std::vector<std::string> series_targets() const;

    // HOME, SSL_CERT_FILE, every upstream pointed away, GeoSphere at this server, model v2 (the
    // grid format that of the test process's environment).
    ChildEnv env(const std::string& home) const;

private:
    FakeUpstream m_server;
    mutable std::mutex m_mutex;
    std::map<std::int64_t, FakeReply> m_grids;
    std::map<std::int64_t, FakeReply> m_netcdf;
    SeriesValue m_value;
    std::optional<FakeReply> m_series_reply;
};

// The target (path and query) of download attempt `attempt` (1..6) for the block.
std::string forecast_target(std::int64_t block, int attempt);


// A test with a fake GeoSphere and a temporary HOME for the service, with TZ set to
// Europe/Vienna in the test process as well.
class ForecastServiceTest : public testing::Test {
protected:
    ForecastServiceTest();
    std::string cache(const std::string& name) const { return cache_file_of(home.path(), name); }

    ScopedTimeZone time_zone{"Europe/Vienna"};
    TempDir home;
    FakeGeoSphere geo;
    ChildEnv env;
};
