#include "dienst/karte.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "arome/produkte.hpp"
#include "dienst/routen.hpp"
#include "dienst/server.hpp"
#include "heim.hpp"

namespace {

TEST(MapPage, RootAndPrefixServeTheEmbeddedFiles) {
    struct Case {
        const char* path;
        const char* query;
        const char* content_type;
        const char* source;  // the file the body must equal, below the source tree
    };
    const Case cases[] = {
        {"/", "", "text/html; charset=utf-8", "src/dienst/karte/index.html"},
        {"/", "z=7", "text/html; charset=utf-8", "src/dienst/karte/index.html"},
        {"/karte/index.html", "", "text/html; charset=utf-8", "src/dienst/karte/index.html"},
        {"/karte/karte.js", "", "text/javascript; charset=utf-8", "src/dienst/karte/karte.js"},
        {"/karte/karte.js", "v=2&x=%2e%2e", "text/javascript; charset=utf-8", "src/dienst/karte/karte.js"},
        {"/karte/karte.css", "", "text/css; charset=utf-8", "src/dienst/karte/karte.css"},
        {"/karte/warnungen.js", "", "text/javascript; charset=utf-8", "src/dienst/karte/warnungen.js"},
    };
    for (const Case& c : cases) {
        Response r = route_request(c.path, c.query);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_STREQ(r.content_type, c.content_type) << c.path;
        EXPECT_TRUE(r.body == file_text(std::string(SOURCE_DIR) + "/" + c.source)) << c.path;
    }
}

TEST(MapPage, LeafletIsEmbeddedAsInstalled) {
    struct Case {
        const char* path;
        const char* content_type;
        const char* installed;
    };
    const Case cases[] = {
        {"/karte/leaflet.js", "text/javascript; charset=utf-8", "leaflet.min.js"},
        {"/karte/leaflet.css", "text/css; charset=utf-8", "leaflet.css"},
        {"/karte/images/layers.png", "image/png", "images/layers.png"},
        {"/karte/images/marker-icon-2x.png", "image/png", "images/marker-icon-2x.png"},
    };
    for (const Case& c : cases) {
        Response r = route_request(c.path, "");
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_STREQ(r.content_type, c.content_type) << c.path;
        std::string installed = file_text(std::string(LEAFLET_DIR) + "/" + c.installed);
        EXPECT_FALSE(installed.empty()) << c.installed;
        EXPECT_TRUE(r.body == installed) << c.path;
    }
}

// Only the names of the table: nothing of the path reaches the file system.
TEST(MapPage, NamesOutsideTheTableAreNotFound) {
    const char* paths[] = {
        "/karte/", "/karte", "/karte//karte.js", "/karte/KARTE.JS", "/karte/karte.js/", "/karte/karte",
        "/karte/../index.json", "/karte/./karte.js", "/karte/images/../karte.js", "/karte/%2e%2e/karte.js",
        "/karte/..%2fkarte.js", "/karte/images/", "/karte/images", "/karte/leaflet.min.js",
        "/karte/leaflet.js.map", "/karte//etc/passwd", "/karte/../../../../etc/passwd",
        "/karte/../CMakeLists.txt", "//", "/index.html", "/images/layers.png",
        "/karte/index.html ", "/Karte/karte.js",
    };
    for (const char* path : paths) {
        Response r = route_request(path, "");
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "not found") << path;
        EXPECT_STREQ(r.content_type, "text/plain") << path;
    }
    // A NUL inside the path does not cut the name short.
    EXPECT_EQ(route_request(std::string_view("/karte/karte.js\0.png", 20), "").status, 404);
}

TEST(MapPage, RequestLineWithoutTargetGetsThePage) {
    Response r = answer_request_line("GET\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(answer_request_line("GET /karte/karte.css?x=/../../etc/passwd HTTP/1.0\r\n").status, 200);
    EXPECT_EQ(answer_request_line("GET /karte/nichts.js HTTP/1.0\r\n").body, "not found");
}

TEST(MapPage, EveryEmbeddedFileHasAKnownType) {
    EXPECT_GE(embedded_files().size(), 6u);
    for (const EmbeddedFile& f : embedded_files()) {
        EXPECT_STRNE(page_content_type(f.name), "application/octet-stream") << f.name;
        EXPECT_EQ(find_embedded_file(f.name), &f) << f.name;
    }
    EXPECT_STREQ(page_content_type("x.txt"), "application/octet-stream");
}

// The phone may be offline: the page's own files load nothing from an outside address. The one
// outside address they name is the link a person follows to report an error in the map.
TEST(MapPage, OwnFilesNameNoOutsideAddress) {
    const std::string report_link = "<a href=\"https://www.openstreetmap.org/fixthemap\">";
    for (const char* name : {"index.html", "karte.js", "karte.css"}) {
        const EmbeddedFile* f = find_embedded_file(name);
        ASSERT_NE(f, nullptr) << name;
        std::string bytes(f->bytes);
        if (auto link = bytes.find(report_link); link != std::string::npos) bytes.erase(link, report_link.size());
        EXPECT_EQ(bytes.find("http:"), std::string::npos) << name;
        EXPECT_EQ(bytes.find("https:"), std::string::npos) << name;
    }
    EXPECT_NE(std::string(find_embedded_file("karte.js")->bytes).find(report_link), std::string::npos);
}

// The legend shows the colours the forecast images are drawn with, rain and snow alike.
TEST(MapPage, LegendHasTheServicesColours) {
    const EmbeddedFile* script = find_embedded_file("karte.js");
    ASSERT_NE(script, nullptr);
    for (const auto* scale : {&RAIN_SCALE, &SNOW_SCALE}) {
        for (const RainClass& c : *scale) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.colour.red, c.colour.green, c.colour.blue);
            EXPECT_NE(script->bytes.find(hex), std::string_view::npos) << hex;
        }
    }
}

// Everything the browser loads before the first tile: the page, its script and style, Leaflet.
TEST(MapPage, FirstLoadFitsTheBudget) {
    std::size_t total = 0;
    for (const char* name : {"index.html", "karte.js", "warnungen.js", "karte.css", "leaflet.js", "leaflet.css"}) {
        const EmbeddedFile* f = find_embedded_file(name);
        ASSERT_NE(f, nullptr) << name;
        total += f->bytes.size();
    }
    EXPECT_LE(total, 250u * 1024u);
}

}  // namespace
