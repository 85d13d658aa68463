// Radar tiles and the index document through the real service, with the RainViewer API and tile
// host played by fake servers (HTTPS, trusted through SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"
#include "bild/png.hpp"
#include "gemein/json.hpp"
#include "png_lesen.hpp"
#include "png_schreiben.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "zeit/zeit.hpp"

namespace {

using namespace std::chrono_literals;

// Checks a running service from outside through its replies, its cache files, its error output and
// the requests that reach two fakes, one for the frame list and one for tile images. The fixture
// points the service at both fakes through its environment, so a test may still change env until
// it constructs the Service. Replies on the fakes can be replaced while the service runs, which is
// how a test turns a working upstream into a failing one. Request counts are the main evidence for
// caching, sharing and retries, so the order of requests within a test matters.
constexpr const char* LIST = "/public/weather-maps.json";

class Radar : public testing::Test {
protected:
    // Both fakes are constructed before this body runs, so their base addresses are known when
    // they are written into the environment.
    Radar() : api(Tls::trusted), tiles(Tls::trusted) {
        env = upstream_env(home.path());
        env["TROPFBLICK_RAINVIEWER_API_BASE"] = api.base();
        env["TROPFBLICK_RAINVIEWER_TILE_BASE"] = tiles.base();
    }

    // The expected labels are computed in the test process by local_label, so this process needs
    // the zone the service is expected to use.
    ScopedTimeZone time_zone{"Europe/Vienna"};
    TempDir home;
    FakeUpstream api;
    FakeUpstream tiles;
    ChildEnv env;
};

// No index request comes first: a tile request alone makes the service load the frame list. The
// list maps the time in the URL to a path, so /rv/1794774600/5/17/11.png becomes that path
// followed by /512/5/17/11/2/1_1.png on the tile host.
TEST_F(Radar, TilesOfAKnownFrameComeFromTheTileHostUnderTheFramePath) {
    api.on(LIST, FakeReply::gzipped(file_text(std::string(FIXTURES_DIR) + "/upstream/rainviewer_weather-maps_2026-11-15.json"),
                                    "application/json"));
    tiles.on("/v2/radar/cb00e8204239/512/5/17/11/2/1_1.png", FakeReply::png("radar 5/17/11"));
    tiles.on("/v2/radar/75f24b3e052e/512/6/35/22/2/1_1.png", FakeReply::png("radar 6/35/22"));
    Service service(home.path(), free_port(), env);

    HttpReply first = http_get(service.port(), "/rv/1794774600/5/17/11.png");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.headers["Content-Type"], "image/png");
    EXPECT_EQ(first.body, "radar 5/17/11");
    EXPECT_EQ(file_text(cache_file_of(home.path(), "rv_1794774600_5_17_11.png")), "radar 5/17/11");
    // An assertion that stops the test, because the next line reads the first recorded request.
    ASSERT_EQ(api.count(LIST), 1u);
    EXPECT_EQ(api.requests()[0].header("User-Agent"), "tropfblick-n950/2.0 (personal use)");

    // Within 180 s of the refresh: no new frame list; the cached tile needs no radar request.
    EXPECT_EQ(http_get(service.port(), "/rv/1794781800/6/35/22.png").body, "radar 6/35/22");
    EXPECT_EQ(http_get(service.port(), "/rv/1794774600/5/17/11.png").body, "radar 5/17/11");
    EXPECT_EQ(api.count(LIST), 1u);
    // Three tile requests were answered but only two tiles are distinct; the repeated one came
    // from the cache file.
    EXPECT_EQ(tiles.request_count(), 2u);

    // A time that is no frame: the transparent 1x1 tile, nothing fetched or stored.
    HttpReply unknown = http_get(service.port(), "/rv/1794774601/5/17/11.png");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.headers["Content-Type"], "image/png");
    EXPECT_EQ(unknown.body, transparent_tile_png());
    EXPECT_EQ(tiles.request_count(), 2u);
    // A stored placeholder would go on hiding the radar image if that time became a frame later.
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), "rv_1794774601_5_17_11.png")));

    EXPECT_EQ(service.err(), "");
}

TEST_F(Radar, EveryIndexRequestRefreshesTheFramesAndListsTheRecentOnes) {
    std::int64_t now = now_unix();
    // One frame is 10 minutes old and one is 2 hours old, so the age limit of the index has to
    // fall between them.
    std::int64_t recent = now - 600, old = now - 7200;
    std::string list = R"({"version":"2.0","radar":{"past":[{"time":)" + std::to_string(old) +
                       R"(,"path":"/v2/radar/old"},{"time":)" + std::to_string(recent) + R"(,"path":"/v2/radar/recent"}]}})";
    api.on(LIST, FakeReply::json(list));
    Service service(home.path(), free_port(), env);

    HttpReply index = http_get(service.port(), "/index.json");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.headers["Content-Type"], "application/json");
    auto doc = parse_json(index.body);
    ASSERT_TRUE(doc) << index.body;
    // The service takes its own clock reading, at or after the one above, so the exact value
    // cannot be predicted. The forecast checks below are built from this value and not from the
    // test's clock.
    std::int64_t generated = (*doc)["generated"].get<std::int64_t>();
    EXPECT_GE(generated, now);
    EXPECT_LE(generated, now + 60);

    const Json& frames = (*doc)["frames"];
    ASSERT_GE(frames.size(), 1u);
    // Comparing the written JSON and not single fields also pins that the object has these three
    // members and no others.
    EXPECT_EQ(write_json(frames[0]), R"({"kind":"past","label":")" + local_label(recent) + R"(","t":)" +
                                         std::to_string(recent) + "}");
    // Forecast hours lie strictly between generated and generated + 48 h. For generated = 7201 the
    // first is 10800 and the 48th is 180000, just inside the end at 180001. For generated = 7200
    // the 48th would fall exactly on the end and drops out, leaving 47.
    std::size_t expected_forecasts = generated % 3600 == 0 ? 47 : 48;
    ASSERT_EQ(frames.size(), 1 + expected_forecasts);
    // Rounded down to the full hour; the loop adds 3600 before each comparison, so the first
    // expected forecast is the next full hour even when generated is itself a full hour.
    std::int64_t hour = generated - generated % 3600;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        hour += 3600;
        EXPECT_EQ(write_json(frames[i]),
                  R"({"kind":"fcst","label":")" + local_label(hour) + R"(","t":)" + std::to_string(hour) + "}");
    }
    // The raw text is checked as well, since parsing would hide the order of the keys and the
    // number format of the coordinates.
    EXPECT_TRUE(index.body.starts_with(R"({"bounds":{},"frames":[{"kind":"past",)")) << index.body.substr(0, 80);
    EXPECT_TRUE(index.body.ends_with(R"(],"generated":)" + std::to_string(generated) + R"(,"vienna":[48.2082,16.3738]})"));

    // Each index request fetches the frame list again, with or without a query.
    http_get(service.port(), "/index.json");
    http_get(service.port(), "/index.json?x=1");
    EXPECT_EQ(api.count(LIST), 3u);

    // The old frame is still in the table: its tiles are served, only the index leaves it out.
    tiles.on("/v2/radar/old/512/3/4/2/2/1_1.png", FakeReply::png("old frame"));
    EXPECT_EQ(http_get(service.port(), "/rv/" + std::to_string(old) + "/3/4/2.png").body, "old frame");
    // Serving the tile used the table loaded by the last index request, so the count stays at
    // three.
    EXPECT_EQ(api.count(LIST), 3u);
    EXPECT_EQ(service.err(), "");
}

// The table and the cache are filled while the API still works; only then does it start to fail,
// so whatever is served afterwards must come from what the service already holds.
TEST_F(Radar, AnUnreachableApiIsLoggedAndTheLastTableKeepsServing) {
    std::int64_t recent = now_unix() - 300;
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":)" + std::to_string(recent) + R"(,"path":"/r/a"}]}})"));
    tiles.on("/r/a/512/5/17/11/2/1_1.png", FakeReply::png("cached radar"));
    Service service(home.path(), free_port(), env);
    // This request does two things the later checks rely on: it loads the frame table and stores
    // the tile.
    EXPECT_EQ(http_get(service.port(), "/rv/" + std::to_string(recent) + "/5/17/11.png").body, "cached radar");

    api.on(LIST, FakeReply::error(503));
    std::string url = api.base() + LIST;
    HttpReply index = http_get(service.port(), "/index.json");
    EXPECT_EQ(index.status, 200);
    // The three attempts take longer than the index waits: the failure is logged when they end.
    EXPECT_TRUE(service.wait_for_err("rv index: "));
    // Equality, not a search, shows that three failed attempts leave a single line, with the
    // address and the HTTP status in it.
    EXPECT_EQ(service.err(), "rv index: holen gescheitert: " + url + " (HTTP-Status 503 von " + url + ")\n");
    auto doc = parse_json(index.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["frames"][0]["t"], recent);
    EXPECT_EQ((*doc)["frames"][0]["kind"], "past");

    HttpReply tile = http_get(service.port(), "/rv/" + std::to_string(recent) + "/5/17/11.png");
    EXPECT_EQ(tile.status, 200);
    EXPECT_EQ(tile.body, "cached radar");
    // The second tile request was answered from the cache file, so the tile host saw only the
    // first.
    EXPECT_EQ(tiles.request_count(), 1u);
}

TEST_F(Radar, WithTzUnsetOrEmptyTheLabelsAreViennaTime) {
    const std::int64_t recent = now_unix() - 600;
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":)" + std::to_string(recent) + R"(,"path":"/r/a"}]}})"));
    // An optional without a value stands for an unset variable, one holding an empty string for a
    // variable that is set but empty.
    for (std::optional<std::string> tz : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(tz ? "TZ empty" : "TZ unset");
        // The environment is changed before the Service of this round is built, so each round runs
        // a new service with its own setting.
        env["TZ"] = tz;
        Service service(home.path(), free_port(), env);
        HttpReply index = http_get(service.port(), "/index.json");
        ASSERT_EQ(index.status, 200);
        auto doc = parse_json(index.body);
        ASSERT_TRUE(doc);
        const Json& frames = (*doc)["frames"];
        // One radar frame plus 47 or 48 forecast hours, depending on whether the index was
        // generated exactly on a full hour.
        ASSERT_GE(frames.size(), 48u);
        EXPECT_EQ(frames[0]["t"], recent);
        std::vector<std::string> utc_labels;
        {
            // The zone applies to the whole test process, so it is confined to this block. The
            // comparison loop below needs Vienna time back for its own calls to local_label.
            ScopedTimeZone utc("UTC");
            for (const Json& f : frames) utc_labels.push_back(local_label(f["t"].get<std::int64_t>()));
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::int64_t t = frames[i]["t"].get<std::int64_t>();
            EXPECT_EQ(frames[i]["label"], local_label(t)) << t;
            // Without this check a service writing UTC labels would only be caught by the line
            // above, and not at all if local_label itself ignored the zone.
            EXPECT_NE(frames[i]["label"], utc_labels[i]) << t;  // Vienna is never on UTC
        }
    }
}

TEST_F(Radar, WithoutAnyFrameListTheIndexStillListsTheForecastHours) {
    // The reply has a success status and an HTML body, so the fetch succeeds and the failure
    // arises only when the text is parsed as JSON.
    api.on(LIST, FakeReply::ok("<html><body>502 Bad Gateway</body></html>", "text/html"));
    Service service(home.path(), free_port(), env);
    HttpReply index = http_get(service.port(), "/index.json");
    EXPECT_EQ(index.status, 200);
    auto doc = parse_json(index.body);
    ASSERT_TRUE(doc);
    std::int64_t generated = (*doc)["generated"].get<std::int64_t>();
    // With no radar frame, the forecast hours are the whole list and the first entry is already a
    // forecast.
    EXPECT_EQ((*doc)["frames"].size(), generated % 3600 == 0 ? 47u : 48u);
    EXPECT_EQ((*doc)["frames"][0]["kind"], "fcst");
    EXPECT_TRUE(service.wait_for_err("rv index: " + api.base() + LIST + ": "));
    EXPECT_EQ(api.count(LIST), 1u);  // a parse failure is not retried

    // No frame at all: every radar tile is the transparent one.
    EXPECT_EQ(http_get(service.port(), "/rv/1794774600/5/17/11.png").body, transparent_tile_png());
    EXPECT_EQ(tiles.request_count(), 0u);
}

TEST_F(Radar, OfflineTheIndexAnswersAtOnceFromTheTableHeld) {
    // The API cannot be reached (nothing listens): the first index pays for the attempts; the
    // next ones within a minute answer without waiting for them again.
    env["TROPFBLICK_RAINVIEWER_API_BASE"] = "http://127.0.0.1:" + std::to_string(free_port());
    Service service(home.path(), free_port(), env);
    EXPECT_EQ(http_get(service.port(), "/index.json").status, 200);
    // The log line appears when the first round of attempts has ended. Without this wait the timed
    // requests could meet a fetch still running and would measure something else.
    EXPECT_TRUE(service.wait_for_err("rv index: "));
    for (int i = 0; i < 3; ++i) {
        // The steady clock is unaffected by changes to the system time, which could otherwise
        // falsify the measured duration.
        const auto start = std::chrono::steady_clock::now();
        HttpReply index = http_get(service.port(), "/index.json");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(index.status, 200);
        auto doc = parse_json(index.body);
        ASSERT_TRUE(doc);
        EXPECT_EQ((*doc)["frames"][0]["kind"], "fcst");
        EXPECT_LT(took, std::chrono::milliseconds(1000)) << "waited for the unreachable API again";
    }
    // One failure episode, one log line.
    const std::string err = service.err();
    std::size_t lines = 0;
    // Searching on from one character past the last match counts every occurrence, however many
    // lines the output holds.
    for (std::size_t at = err.find("rv index: "); at != std::string::npos; at = err.find("rv index: ", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << err;
}

// The ancestor images of the zoom tests: every pixel tells its column and row apart.
Rgba ancestor_colour(std::uint32_t col, std::uint32_t row) {
    // Packed as red, green, blue, alpha from the top byte down. Red and green hold the low 8 bits
    // of column and row, and blue holds their higher bits, column in the low half and row in the
    // high half. Column 300, row 200 gives red 44, green 200, blue 1 and alpha 155. Alpha stays
    // between 128 and 255, so no pixel is fully transparent.
    return (col & 255) << 24 | (row & 255) << 16 | ((col >> 8) | (row >> 8) << 4) << 8 | (255 - ((col ^ row) & 127));
}

// Writes the pixels row by row, four bytes each in the order red, green, blue, alpha.
// expected_tile relies on this layout when it computes byte offsets.
std::string ancestor_rgba(std::uint32_t width, std::uint32_t height) {
    std::string pixels;
    for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t col = 0; col < width; ++col) {
            Rgba c = ancestor_colour(col, row);
            // The cast keeps only the lowest 8 bits of the shifted value, so no mask is needed.
            for (int shift : {24, 16, 8, 0}) pixels += static_cast<char>(c >> shift);
        }
    }
    return pixels;
}

// The 512 x 512 tile (z, x, y) cut from an ancestor image at zoom 7, by the rule of the route:
// nearest neighbour, the ancestor's own pixels.
std::string expected_tile(const std::string& ancestor, std::uint32_t width, std::uint32_t height, std::int64_t z,
                          std::int64_t x, std::int64_t y) {
    // The ancestor covers n by n tiles at zoom z: 2 by 2 at zoom 8, 512 by 512 at zoom 16. A zoom
    // below 7 would make the shift count negative, so callers must pass 7 or more.
    const std::int64_t d = z - 7, n = std::int64_t{1} << d;
    std::string out;
    for (std::int64_t py = 0; py < 512; ++py) {
        for (std::int64_t px = 0; px < 512; ++px) {
            // x % n is the tile's place within the ancestor. For zoom 8, x = 137 and px = 0 this
            // gives 512 * 512 / 1024 = column 256, or column 150 in an ancestor 300 wide.
            // Multiplying before the division, which rounds down, keeps the precision that odd
            // sizes need.
            std::int64_t col = ((x % n) * 512 + px) * width / (512 * n);
            std::int64_t row = ((y % n) * 512 + py) * height / (512 * n);
            out += ancestor.substr(static_cast<std::size_t>((row * width + col) * 4), 4);
        }
    }
    return out;
}

TEST_F(Radar, TilesDeeperThanZoom7AreCutPixelExactFromTheirZoom7Ancestor) {
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":1794774600,"path":"/v2/radar/pal"},)"
                                 R"({"time":1794775200,"path":"/v2/radar/rgba"},{"time":1794775800,"path":"/v2/radar/odd"}]}})"));
    // Whatever the tile host is asked deeper than zoom 7, it answers with its grey board.
    tiles.otherwise([](const FakeRequest&) { return FakeReply::png("Zoom Level Not Supported"); });

    // A palette ancestor (with transparency), an RGBA one, and a 16-bit interlaced one of another size.
    std::vector<Rgba> palette;
    // Red equals the index, so all 256 entries differ and a wrong index shows up as a wrong
    // colour. Entry 100 is red 100, green 155, blue 44, alpha 244.
    for (std::uint32_t i = 0; i < 256; ++i) palette.push_back(i << 24 | (255 - i) << 16 | ((i * 3) & 255) << 8 | ((i * 5) & 255));
    std::string indices, palette_pixels;
    for (std::uint32_t row = 0; row < 512; ++row) {
        for (std::uint32_t col = 0; col < 512; ++col) {
            // The cast wraps the sum to 0..255. Neighbouring columns differ by 7 and neighbouring
            // rows by 13, so a cut that is off by one pixel picks another palette entry.
            unsigned char index = static_cast<unsigned char>(col * 7 + row * 13);
            indices += static_cast<char>(index);
            // The same image is built a second time as plain RGBA, because expected_tile reads
            // four bytes per pixel and not palette indices.
            for (int shift : {24, 16, 8, 0}) palette_pixels += static_cast<char>(palette[index] >> shift);
        }
    }
    struct Frame {
        std::int64_t t;
        std::string path;
        std::string png;
        std::string pixels;
        std::uint32_t width, height;
    };
    const std::string rgba = ancestor_rgba(512, 512), odd = ancestor_rgba(300, 200);
    const Frame frames[] = {
        {1794774600, "/v2/radar/pal", palette_png(512, 512, palette, indices), palette_pixels, 512, 512},
        {1794775200, "/v2/radar/rgba", rgba_png(512, 512, rgba), rgba, 512, 512},
        {1794775800, "/v2/radar/odd", rgba_png(300, 200, odd, 16, true), odd, 300, 200},
    };
    // Only the zoom-7 ancestor of each frame has a real image; a request for another tile gets the
    // grey board, which is no PNG and would fail the decoding below.
    for (const auto& f : frames) tiles.on(f.path + "/512/7/68/44/2/1_1.png", FakeReply::png(f.png));
    Service service(home.path(), free_port(), env);

    // Zoom 8, 10 and 16 (1, 3 and 9 levels deeper), all inside the ancestor 7/68/44.
    const std::int64_t tiles_asked[][3] = {{8, 2 * 68 + 1, 2 * 44}, {10, 8 * 68 + 5, 8 * 44 + 3}, {16, 512 * 68 + 300, 512 * 44 + 77}};
    for (const auto& f : frames) {
        for (const auto& [z, x, y] : tiles_asked) {
            SCOPED_TRACE(f.path + " " + std::to_string(z));
            const std::string name = "rv_" + std::to_string(f.t) + "_" + std::to_string(z) + "_" + std::to_string(x) + "_" +
                                     std::to_string(y) + ".png";
            HttpReply reply = http_get(service.port(), "/rv/" + std::to_string(f.t) + "/" + std::to_string(z) + "/" +
                                                           std::to_string(x) + "/" + std::to_string(y) + ".png");
            ASSERT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(reply.headers["Content-Type"], "image/png");
            auto image = decode_rgba_png(reply.body);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->width, 512u);
            EXPECT_EQ(image->height, 512u);
            // A plain truth check, because a failed comparison of two strings would print both,
            // about a megabyte each.
            EXPECT_TRUE(image->pixels == expected_tile(f.pixels, f.width, f.height, z, x, y));
            EXPECT_EQ(file_text(cache_file_of(home.path(), name)), reply.body);
        }
        // The three tiles shared one ancestor fetch, kept like a zoom-7 tile.
        EXPECT_EQ(tiles.count(f.path + "/512/7/68/44/2/1_1.png"), 1u);
        EXPECT_EQ(file_text(cache_file_of(home.path(), "rv_" + std::to_string(f.t) + "_7_68_44.png")), f.png);
    }
    // A tile asked again comes from its own cache file.
    std::size_t before = tiles.request_count();
    // The zoom-10 tile from the list above: 8 * 68 + 5 = 549 and 8 * 44 + 3 = 355.
    HttpReply again = http_get(service.port(), "/rv/1794775200/10/549/355.png");
    EXPECT_EQ(again.body, file_text(cache_file_of(home.path(), "rv_1794775200_10_549_355.png")));
    EXPECT_EQ(tiles.request_count(), before);

    // Not one request deeper than zoom 7 left the service.
    for (const auto& request : tiles.requests()) {
        EXPECT_NE(request.target.find("/512/7/"), std::string::npos) << request.target;
    }
    // One request for each of the three frames, although nine deeper tiles were served.
    EXPECT_EQ(tiles.request_count(), 3u);
    EXPECT_EQ(service.err(), "");
}

TEST_F(Radar, AnAncestorThatIsNoUsablePngAnswers502AndNothingIsKept) {
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":1794774600,"path":"/r/a"}]}})"));
    const std::string good = rgba_png(512, 512, ancestor_rgba(512, 512));
    tiles.on("/r/a/512/7/68/44/2/1_1.png", FakeReply::png("<html>not a tile</html>"));
    // Half of a valid PNG: it begins correctly but its image data breaks off, so a look at the
    // first bytes alone would accept it.
    tiles.on("/r/a/512/7/69/44/2/1_1.png", FakeReply::png(good.substr(0, good.size() / 2)));
    Service service(home.path(), free_port(), env);

    // Zoom 9 is two levels below the ancestor, so the coordinates are divided by 4: 273 and 177
    // give 68 and 44, while 277 and 178 give 69 and 44.
    for (const auto& [target, ancestor] : std::vector<std::pair<std::string, std::string>>{
             {"/rv/1794774600/9/273/177.png", "/r/a/512/7/68/44/2/1_1.png"},
             {"/rv/1794774600/9/277/178.png", "/r/a/512/7/69/44/2/1_1.png"}}) {
        SCOPED_TRACE(target);
        HttpReply reply = http_get(service.port(), target);
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.headers["Content-Type"], "text/plain");
        EXPECT_TRUE(reply.body.starts_with("Radarkachel unlesbar: " + tiles.base() + ancestor + " (PNG unlesbar: "))
            << reply.body;
    }
    // Neither the deeper tiles nor the unreadable ancestors were stored, so a later request can
    // fetch a good ancestor instead of failing on the kept file.
    EXPECT_EQ(cache_files(home.path()), std::vector<std::string>{});

    // Zoom 7 itself is served as the tile host sent it, as ever.
    HttpReply raw = http_get(service.port(), "/rv/1794774600/7/68/44.png");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, "<html>not a tile</html>");
}

TEST_F(Radar, WhileTheApiHangsCachedTilesAreAnsweredAtOnceAndIndexRequestsShareOneFetch) {
    std::atomic<int> served{0};
    const std::string t = std::to_string(now_unix() - 300);
    Gate gate;
    // The first request gets a valid list, so the service starts with a table. Every later one
    // blocks until the gate opens and then fails. The counter is atomic because requests may be
    // handled on different threads.
    api.on(LIST, [&](const FakeRequest&) {
        if (served++ == 0) return FakeReply::json(R"({"radar":{"past":[{"time":)" + t + R"(,"path":"/r/a"}]}})");
        gate.wait();
        return FakeReply::error(503);
    });
    tiles.on("/r/a/512/5/17/11/2/1_1.png", FakeReply::png("cached radar"));
    Service service(home.path(), free_port(), env);
    ASSERT_EQ(http_get(service.port(), "/index.json").status, 200);
    ASSERT_EQ(http_get(service.port(), "/rv/" + t + "/5/17/11.png").body, "cached radar");

    // Ten index requests and ten tile requests at once while the frame list hangs.
    std::vector<std::thread> index_clients, tile_clients;
    std::vector<HttpReply> index_replies(10);
    for (int i = 0; i < 10; ++i) {
        // Each thread writes only its own element of a vector that already has its full size, so
        // no lock is needed. The index is captured by value because the loop variable changes on.
        index_clients.emplace_back([&, i] { index_replies[i] = http_get(service.port(), "/index.json"); });
    }
    // The second API request is the hanging one. Tile clients start only once it has arrived, so
    // their times are taken while the fetch is blocked.
    ASSERT_TRUE(api.wait_for_requests(2, 10s));
    std::atomic<int> wrong{0};
    std::atomic<std::int64_t> slowest_ms{0};
    for (int i = 0; i < 10; ++i) {
        tile_clients.emplace_back([&] {
            auto begin = std::chrono::steady_clock::now();
            HttpReply r = http_get(service.port(), "/rv/" + t + "/5/17/11.png");
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
            if (r.status != 200 || r.body != "cached radar") ++wrong;
            std::int64_t seen = slowest_ms;
            // Keeps the maximum over all threads. If another thread changed the value in between,
            // the failed exchange reloads seen and the loop compares again.
            while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
            }
        });
    }
    for (auto& t : tile_clients) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(slowest_ms, 1000);
    std::this_thread::sleep_for(300ms);  // every index request has long joined the fetch
    // The setup request and one hanging fetch; index requests that did not share it would have
    // raised the count.
    EXPECT_EQ(api.count(LIST), 2u);

    gate.open();
    for (auto& t : index_clients) t.join();
    for (const auto& reply : index_replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find(R"("t":)" + t), std::string::npos);  // the table is kept
    }
    // The index requests answered without waiting for its end; the fetch goes on to its third attempt.
    EXPECT_TRUE(service.wait_for_err("rv index: "));
    // The setup request plus three attempts make four.
    EXPECT_EQ(api.count(LIST), 4u);  // one fetch of three attempts for all ten
    EXPECT_EQ(tiles.request_count(), 1u);
}

TEST_F(Radar, ASpentRainViewerBudgetAnswersTilesWith503AndRetryAfterWhileTheIndexKeepsItsSlots) {
    const std::string t = std::to_string(now_unix() - 300);
    api.on(LIST, FakeReply::json(R"({"radar":{"past":[{"time":)" + t + R"(,"path":"/r/a"}]}})"));
    // The body repeats the requested path, so a reply shows which tile it belongs to.
    tiles.otherwise([](const FakeRequest& r) { return FakeReply::png("radar " + r.target); });
    Service service(home.path(), free_port(), env);
    ASSERT_EQ(http_get(service.port(), "/index.json").status, 200);

    // 99 requests a minute, the last five of them left to the frame list: 93 tiles besides it.
    for (int x = 0; x < 93; ++x) {
        HttpReply tile = http_get(service.port(), "/rv/" + t + "/7/" + std::to_string(x) + "/44.png");
        ASSERT_EQ(tile.status, 200) << x << " " << tile.body;
    }
    HttpReply busy = http_get(service.port(), "/rv/" + t + "/7/93/44.png");
    EXPECT_EQ(busy.status, 503);
    EXPECT_TRUE(busy.status_line.starts_with("HTTP/1.0 503 Error")) << busy.status_line;
    EXPECT_EQ(busy.headers["Content-Type"], "text/plain");
    // A missing header yields an empty string, which atoi turns into 0, so the lower bound below
    // also catches its absence.
    const int retry_after = std::atoi(busy.headers["Retry-After"].c_str());
    EXPECT_GE(retry_after, 1) << busy.raw.substr(0, 200);
    EXPECT_LE(retry_after, 60);
    EXPECT_NE(busy.body.find("RainViewer-Anfragegrenze"), std::string::npos) << busy.body;
    EXPECT_FALSE(std::filesystem::exists(cache_file_of(home.path(), "rv_" + t + "_7_93_44.png")));
    // The refused tile never reached the tile host.
    EXPECT_EQ(tiles.request_count(), 93u);

    // The frame list still gets through; a cached tile is still served.
    ASSERT_EQ(http_get(service.port(), "/index.json").status, 200);
    // The second list request went out after tiles had already been refused, so it used one of the
    // reserved slots.
    EXPECT_EQ(api.count(LIST), 2u);
    EXPECT_EQ(http_get(service.port(), "/rv/" + t + "/7/5/44.png").body, "radar /r/a/512/7/5/44/2/1_1.png");
    // A refusal for lack of budget is reported to the client only and leaves nothing in the error
    // output.
    EXPECT_EQ(service.err(), "");
}

}  // namespace
