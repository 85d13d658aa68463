#include "dienst/index.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "heim.hpp"
#include "zeit/zeit.hpp"

namespace {

class IndexDocument : public testing::Test {
protected:
    ScopedTimeZone time_zone{"Europe/Vienna"};
};

std::vector<std::int64_t> times_of(const Json& doc, const char* kind) {
    std::vector<std::int64_t> out;
    for (const auto& f : doc["frames"]) {
        if (f["kind"] == kind) out.push_back(f["t"].get<std::int64_t>());
    }
    return out;
}

TEST_F(IndexDocument, FortyEightForecastFramesFromTheNextFullHourOrFortySevenOnTheHour) {
    struct Case {
        std::int64_t now;
        std::size_t count;
        std::int64_t first, last;
    };
    for (const Case& c : {Case{1700000000, 48, 1700002800, 1700172000}, Case{1699999200, 47, 1700002800, 1700168400},
                          Case{1699999201, 48, 1700002800, 1700168400 + 3600}}) {
        SCOPED_TRACE(c.now);
        auto fcst = times_of(index_document(c.now, {}, Json::object()), "fcst");
        ASSERT_EQ(fcst.size(), c.count);
        EXPECT_EQ(fcst.front(), c.first);
        EXPECT_EQ(fcst.back(), c.last);
        for (std::size_t i = 1; i < fcst.size(); ++i) EXPECT_EQ(fcst[i] - fcst[i - 1], 3600);
    }
}

TEST_F(IndexDocument, RadarFramesOfTheLast3900SecondsComeFirst) {
    const std::int64_t now = 1700000000;
    Json doc = index_document(now, {now - 7200, now - 3901, now - 3900, now - 600, now, now + 300}, Json::object());
    EXPECT_EQ(times_of(doc, "past"), (std::vector<std::int64_t>{now - 3900, now - 600, now, now + 300}));
    ASSERT_EQ(doc["frames"].size(), 4u + 48u);
    EXPECT_EQ(doc["frames"][3]["kind"], "past");
    EXPECT_EQ(doc["frames"][4]["kind"], "fcst");
}

TEST_F(IndexDocument, ExactBytesWithoutRadarFramesAndGrid) {
    const std::int64_t now = 1699999200;  // Tue 14 Nov 2023 22:00 UTC, 23:00 in Vienna
    std::string text = write_json(index_document(now, {}, Json::object()));
    std::string frames;
    for (std::int64_t h = now + 3600; h < now + 172800; h += 3600) {
        if (!frames.empty()) frames += ",";
        frames += R"({"kind":"fcst","label":")" + local_label(h) + R"(","t":)" + std::to_string(h) + "}";
    }
    EXPECT_EQ(text, R"({"bounds":{},"frames":[)" + frames + R"(],"generated":1699999200,"vienna":[48.2082,16.3738]})");
    EXPECT_TRUE(text.starts_with(R"({"bounds":{},"frames":[{"kind":"fcst","label":"Mi 00:00","t":1700002800},)"))
        << text.substr(0, 120);
}

TEST_F(IndexDocument, ARadarFrameSerializesKindLabelTimeAndBoundsPassThrough) {
    Json bounds = {{"lat_top", 49.3}, {"lon0", 12.8}, {"lat_bot", 46.3}, {"lon1", 19.0}};
    std::string text = write_json(index_document(1700000000, {1700000000}, bounds));
    EXPECT_TRUE(text.starts_with(R"({"bounds":{"lat_bot":46.3,"lat_top":49.3,"lon0":12.8,"lon1":19.0},)"
                                 R"("frames":[{"kind":"past","label":"Di 23:13","t":1700000000},)"))
        << text.substr(0, 160);
    EXPECT_TRUE(text.ends_with(R"(],"generated":1700000000,"vienna":[48.2082,16.3738]})"));
}

}  // namespace
