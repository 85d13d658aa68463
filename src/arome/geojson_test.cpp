#include "arome/geojson.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "gitter_generator.hpp"
#include "gitter_referenz.hpp"
#include "heim.hpp"
#include "gemein/json.hpp"

namespace {

// The stored reading equals the reference, element by element.
void expect_same(const GridDocument& doc, const GridReference& ref, const std::string& text) {
    ASSERT_FALSE(doc.cubes) << text;
    ASSERT_EQ(doc.timestamps, ref.timestamps) << text;
    ASSERT_EQ(doc.feature_count, ref.features.size()) << text;
    ASSERT_EQ(doc.features.size(), ref.features.size()) << text;
    for (std::size_t i = 0; i < ref.features.size(); ++i) {
        const FeatureValues& f = doc.features[i];
        const GridReference::Feature& r = ref.features[i];
        ASSERT_EQ(f.position.lon.has_value(), r.lon.has_value()) << text;
        ASSERT_EQ(f.position.lat.has_value(), r.lat.has_value()) << text;
        if (r.lon) {
            ASSERT_EQ(std::memcmp(&*f.position.lon, &*r.lon, sizeof(double)), 0) << *r.lon << " in " << text;
        }
        if (r.lat) {
            ASSERT_EQ(std::memcmp(&*f.position.lat, &*r.lat, sizeof(double)), 0) << *r.lat << " in " << text;
        }
        for (std::size_t p = 0; p < PARAMETER_COUNT; ++p) {
            ASSERT_EQ(f.data[p].present(), r.data[p].has_value()) << p << " in " << text;
            if (!r.data[p]) continue;
            auto series = f.series(static_cast<ForecastParameter>(p), doc.values);
            ASSERT_EQ(series.size(), r.data[p]->size()) << text;
            for (std::size_t k = 0; k < series.size(); ++k) {
                ASSERT_TRUE(same_bits(series[k], (*r.data[p])[k])) << series[k] << " vs " << (*r.data[p])[k] << " in " << text;
            }
        }
    }
}

void expect_same_cubes(const ForecastCubes& a, const ForecastCubes& b, const std::string& text) {
    ASSERT_EQ(a.ntimes, b.ntimes) << text;
    for (std::size_t p = 0; p < PARAMETER_COUNT; ++p) {
        ASSERT_EQ(a.cube[p].size(), b.cube[p].size()) << text;
        for (std::size_t n = 0; n < a.cube[p].size(); ++n) ASSERT_TRUE(same_bits(a.cube[p][n], b.cube[p][n])) << text;
    }
}

const ForecastGrid& small_grid() {
    static const ForecastGrid grid{Json::object(), {48.0, 48.5, 49.0}, {16.0, 16.5}};
    return grid;
}

// Reads the text the way the pass does, both without a grid and with one, and checks both
// against parsing the whole text with the system's JSON reader.
void check_against_reference(const std::string& text) {
    auto parsed = parse_json(text);
    auto stored = read_grid_document(text);
    if (!parsed) {
        ASSERT_FALSE(stored) << text;
        ASSERT_EQ(stored.error().text, parsed.error().text) << text;
        auto on_grid = read_grid_document(text, &small_grid());
        ASSERT_FALSE(on_grid) << text;
        ASSERT_EQ(on_grid.error().text, parsed.error().text) << text;
        return;
    }
    ASSERT_TRUE(stored) << stored.error().text << " in " << text;
    expect_same(*stored, reference_read(*parsed), text);

    auto expected = make_cubes(small_grid(), stored->timestamps.size());
    ASSERT_TRUE(expected);
    fill_cubes(*expected, small_grid(), *stored);
    auto on_grid = read_grid_document(text, &small_grid());
    ASSERT_TRUE(on_grid) << text;
    ASSERT_EQ(on_grid->timestamps, stored->timestamps) << text;
    ASSERT_EQ(on_grid->feature_count, stored->feature_count) << text;
    if (on_grid->cubes) {
        expect_same_cubes(*on_grid->cubes, *expected, text);
    } else {
        expect_same(*on_grid, reference_read(*parsed), text);
    }
}

TEST(GridReader, ReadsTheUpstreamShapeOfOnePoint) {
    std::string text = file_text(FIXTURES_DIR "/upstream/geosphere_nwp-v1-1h-2500m_timeseries_2026-07-15.geojson");
    auto doc = read_grid_document(text);
    ASSERT_TRUE(doc) << doc.error().text;
    ASSERT_EQ(doc->timestamps.size(), 58u);
    EXPECT_EQ(doc->timestamps.front(), "2026-07-15T15:00+00:00");
    ASSERT_EQ(doc->feature_count, 1u);
    const FeatureValues& f = doc->features[0];
    EXPECT_EQ(*f.position.lon, 16.36199999999984);
    EXPECT_EQ(*f.position.lat, 48.2190000000002);
    auto rr = f.series(RR_ACC, doc->values);
    ASSERT_EQ(rr.size(), 58u);
    EXPECT_EQ(rr[1], 0.479f);
    EXPECT_EQ(f.series(T2M, doc->values)[0], 31.1f);
    EXPECT_EQ(f.series(U10M, doc->values)[0], -0.7f);
    EXPECT_EQ(f.series(V10M, doc->values)[0], -1.5f);
    check_against_reference(text);
}

TEST(GridReader, ATimeThatIsNotATextKeepsItsPlace) {
    // The data of an hour stays with the hour's time: element k of "data" belongs to element k of
    // "timestamps", whatever the elements before it are.
    const std::string text =
        R"({"timestamps":[null,"2024-05-01T12:00+00:00",7,["x"],{"t":1},"2024-05-01T13:00+00:00"],"features":[)"
        R"({"geometry":{"coordinates":[16.0,48.0]},"properties":{"parameters":{"rr_acc":{"data":[0.2,5,6,7,8,9]}}}}]})";
    const std::vector<std::string> want{"", "2024-05-01T12:00+00:00", "", "", "", "2024-05-01T13:00+00:00"};
    auto stored = read_grid_document(text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->timestamps, want);
    auto on_grid = read_grid_document(text, &small_grid());
    ASSERT_TRUE(on_grid);
    EXPECT_EQ(on_grid->timestamps, want);
    ASSERT_TRUE(on_grid->cubes);
    EXPECT_EQ(on_grid->cubes->value(RR_ACC, 1, 0, 0), 5.0f);
    EXPECT_EQ(on_grid->cubes->value(RR_ACC, 5, 0, 0), 9.0f);
    auto slow = read_grid_document_nlohmann(text);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->timestamps, want);
}

TEST(GridReader, FollowsTheRulesOfAParsedDocument) {
    const std::string cases[] = {
        // Members in any order; the features ahead of the time axis.
        R"({"features":[{"properties":{"parameters":{"rr_acc":{"data":[1,2]}}},"geometry":{"coordinates":[16,48]}}],"timestamps":["a","b"]})",
        // A later duplicate key wins, at every level.
        R"({"timestamps":["a"],"timestamps":["b","c"],"features":[{"geometry":{"coordinates":[16,48]},"geometry":{"coordinates":[17,49]},)"
        R"("properties":{"parameters":{"rr_acc":{"data":[1]},"rr_acc":{"data":[5,6]},"t2m":{"data":[1],"data":"x"}}}}]})",
        R"({"timestamps":["a"],"features":[{"geometry":{"coordinates":[16,48]}}],"features":[]})",
        R"({"timestamps":["a"],"features":[{"geometry":{"coordinates":[16,48]},"properties":{"parameters":{"u10m":{"data":[1]}},"parameters":{"v10m":{"data":[2]}}}}]})",
        R"({"timestamps":["a"],"features":[{"geometry":{"coordinates":[16,48],"coordinates":{"0":1}},"properties":{"parameters":{"rr_acc":{"data":[1]}},"parameters":5}}]})",
        // Wrong types count as absent (a time that is not a text keeps its place as an empty
        // text); non-number data elements are not-a-number.
        R"({"timestamps":["a",1,null,["b"],{"c":"d"},"e"],"features":[1,"x",null,[],{},{"geometry":[16,48]},)"
        R"({"geometry":{"coordinates":["16",48]}},{"geometry":{"coordinates":[[16],{"a":1},48]}},)"
        R"({"geometry":{"coordinates":[16]},"properties":{"parameters":{"rr_acc":{"data":[null,true,"1",[1],{"a":[2]},3.5,-0,-0.0]}}}},)"
        R"({"geometry":{"coordinates":[16,48,1000]},"properties":{"parameters":{"rr_acc":{"data":{"0":1}},"t2m":[1],"u10m":{"data":null}}}}]})",
        // Numbers beyond the 32-bit range are missing; small ones keep their float value.
        R"({"timestamps":["a"],"features":[{"geometry":{"coordinates":[1e300,-1e-300]},"properties":{"parameters":{"rr_acc":{"data":[3.5e38,-3.5e38,1e-50,1e-400,123456789012345678901234567890,1.7976931348623157e308]}}}}]})",
        // Keys with escapes, non-ASCII text, a byte order mark.
        R"({"timest\u0061mps":["\u00e4"],"features":[{"geometry":{"coordinates":[16,48]},"properties":{"parameters":{"rr_\u0061cc":{"d\u0061ta":[2]},"name":"Niederschlag ä"}}}]})",
        "\xEF\xBB\xBF{\"timestamps\":[\"a\"],\"features\":[{\"geometry\":{\"coordinates\":[16,48]}}]}",
        // Not objects at the top.
        "[]", "5", "\"features\"", "null", " {} ",
        // Nesting up to the limit.
        std::string(127, '[') + std::string(127, ']'),
        "{\"timestamps\":" + std::string(127, '[') + std::string(127, ']') + "}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        check_against_reference(text);
    }
}

TEST(GridReader, GivesTheErrorOfTheSystemsJsonReader) {
    const std::string valid = R"({"timestamps":["2024-05-01T12:00+00:00"],"features":[{"geometry":{"coordinates":[16.0,48.0]},"properties":{"parameters":{"rr_acc":{"data":[1.5,null]}}}}]})";
    const std::string cases[] = {
        "",
        " ",
        valid.substr(0, valid.size() - 1),  // the very last byte missing
        valid + "x",
        valid + "]",
        valid + " {}",
        valid.substr(0, 40),
        R"({"timestamps":["\udc00"]})",            // lone low surrogate (RapidJSON lets it pass)
        R"({"timestamps":["\ud800"]})",
        "{\"timestamps\":[\"\xED\xA0\x80\"]}",     // a surrogate in UTF-8
        "{\"timestamps\":[\"\xC0\xAF\"]}",         // overlong
        "{\"timestamps\":[\"\xFF\"]}",
        "{\"timestamps\":[\"\xF0",                // ends inside a four-byte sequence
        "[\"\xE2\x82",
        "{\"timestamps\":[\"a\x01\"]}",            // control character
        R"({"timestamps":[01]})",
        R"({"timestamps":[1.]})",
        R"({"timestamps":[NaN]})",
        R"({"features":[1e400]})",                 // beyond the double range
        R"({"features":[-1e309]})",
        R"({"features":[10e308]})",
        R"({"a":1,})",
        R"({"a" 1})",
        R"([1,2,,3])",
        R"({"a":tru})",
        "{\"a\":\"\\x\"}",
        "{\"features\":" + std::string(128, '[') + std::string(128, ']') + "}",  // 129 levels
        std::string(200, '{'),
        "[\"a\x01\"" + std::string(200, '['),      // a fault before the nesting limit is reported first
        std::string(130, '[') + "\x01",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        check_against_reference(text);
    }
    std::string nul("{\"a\":\"b\0\"}", 10);
    check_against_reference(nul);
}

// The library's reader takes a NUL byte for the end of the text; both readers refuse it instead,
// with the same error, also when what follows it would be a fault of its own.
TEST(GridReader, NothingMayFollowTheDocument) {
    const std::string valid = R"({"timestamps":["2024-05-01T12:00+00:00"],"features":[{"geometry":{"coordinates":[16.0,48.0]},"properties":{"parameters":{"rr_acc":{"data":[1.5,null]}}}}]})";
    const std::string nul(1, '\0');
    const std::string cases[] = {
        valid + nul,
        valid + nul + "{",
        valid + " \n" + nul + "x",
        valid + nul + std::string(200, '['),               // too deep after the NUL
        valid + nul + std::string(200, '[') + "\xFF",
        "{\"timestamps\":[\"\xC3\xA4\"]}" + nul,         // the reader's path for bytes outside ASCII
        "{\"a\":\"b" + nul + "\"}",                       // inside a string
        "[1," + nul + "2]",                                // inside the document
        nul,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed);
        check_against_reference(text);
        if (HasFatalFailure()) return;
    }
    auto after = parse_json(valid + nul + std::string(200, '['));
    EXPECT_NE(after.error().text.find("NUL"), std::string::npos) << after.error().text;
    EXPECT_NE(after.error().text.find("column " + std::to_string(valid.size() + 1)), std::string::npos)
        << after.error().text;
    // Whitespace after the document is no fault.
    check_against_reference(valid + " \r\n\t ");
    EXPECT_TRUE(read_grid_document(valid + " \r\n\t ", &small_grid()));
}

// Inputs that once made the fuzzer stop (fuzz/regressions/vorhersage/): a byte outside ASCII sends
// the text through the reader's second path, whose first string or number touched RapidJSON's
// internal stack with undefined behaviour.
TEST(GridReader, DocumentsWithBytesOutsideAscii) {
    const std::string head =
        R"({"type":"FeatureCollection","timestamps":["2024-05-01T11:00+00:00","2024-05-01T12:00+00:00"],)"
        R"("features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[16.0,48.0]},)"
        R"("properties":{"parameters":{"rr_acc":{"name":"x","unit":"kg m-2","data":[0.0,1.1]},"t2m":{"data":[293.15,)";
    const std::string cases[] = {
        head + "-3.2\xa0]}}}}]}",                          // the fuzzer's input: a stray byte in a number
        head + "-3.2]}}}}],\"name\":\"Niederschlag \xc3\xa4\"}",  // well-formed text with an umlaut
        "\xc3\xa4",
        "[\"\xc3\xa4\",1.5e3,-0]",
        // A sequence cut short by the end of the text: the UTF-8 check read on beyond it.
        R"({"timestamps":["2024-05-01T12:00+00:00","Niederschlag )" "\xe2",
        R"({"timestamps":["2024-05-01T12:00+00:00","Niederschlag )" "\xf0\x9f",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        check_against_reference(text);
    }
}

// Random documents of the answer's vocabulary: members in any order, duplicates, wrong types,
// nested junk, numbers of every form, escapes and non-ASCII text now and then.
class RandomDocument {
public:
    explicit RandomDocument(std::uint32_t seed) : m_rng(seed) {}

    std::string make() {
        m_out.clear();
        object(0, {"timestamps", "features", "type", "reference_time", "timestamps", "features"});
        return m_out;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_rng) < p; }

    void space() {
        if (chance(0.1)) m_out += " \n\t\r"[pick(4)];
    }

    void key(const std::string& k) {
        space();
        m_out += '"';
        if (chance(0.05) && k.size() > 1) {
            m_out += k.substr(0, 1) + "\\u00" + "0123456789abcdef"[static_cast<unsigned char>(k[1]) >> 4] +
                     "0123456789abcdef"[static_cast<unsigned char>(k[1]) & 15] + k.substr(2);
        } else {
            m_out += k;
        }
        m_out += "\":";
        space();
    }

    void number() {
        static const char* const forms[] = {
            "0", "-0", "-0.0", "1", "-17", "3.25", "0.479", "18.04", "293.15", "-5.8", "1e2", "1E-2", "2.5e+3",
            "16.36199999999984", "48.2190000000002", "1e39", "-3.5e38", "3.4028234e38", "1e-46", "1e-400",
            "9007199254740993", "18446744073709551616", "123456789012345678901234567890", "0.1", "1.1", "1.2",
            "5e-324", "2.2250738585072011e-308", "4503599627370497.5",
        };
        if (chance(0.5)) {
            m_out += forms[pick(static_cast<int>(std::size(forms)))];
        } else {
            std::uniform_int_distribution<int> digits(1, 19);
            if (chance(0.3)) m_out += '-';
            int n = digits(m_rng);
            m_out += static_cast<char>('1' + pick(9));
            for (int i = 1; i < n; ++i) m_out += static_cast<char>('0' + pick(10));
            if (chance(0.6)) {
                m_out += '.';
                int f = digits(m_rng);
                for (int i = 0; i < f; ++i) m_out += static_cast<char>('0' + pick(10));
            }
            if (chance(0.2)) m_out += "e" + std::to_string(pick(80) - 40);
        }
    }

    void text() {
        static const char* const forms[] = {"2024-05-01T12:00+00:00", "", "a", "\\u00e4\\n", "Niederschlag \xc3\xa4",
                                            "\\ud83d\\ude00", "x\\\"y", "\xf0\x9f\x98\x80"};
        m_out += '"';
        m_out += forms[pick(static_cast<int>(std::size(forms)))];
        m_out += '"';
    }

    void junk(int depth) {
        switch (depth > 6 ? pick(4) : pick(6)) {
        case 0: number(); break;
        case 1: text(); break;
        case 2: m_out += chance(0.5) ? "null" : (chance(0.5) ? "true" : "false"); break;
        case 3: number(); break;
        case 4:
            m_out += '[';
            for (int i = 0, n = pick(3); i < n; ++i) {
                if (i) m_out += ',';
                junk(depth + 1);
            }
            m_out += ']';
            break;
        default:
            object(depth + 1, {"data", "coordinates", "rr_acc", "x"});
            break;
        }
    }

    void array_of(int depth, void (RandomDocument::*element)(int), int max) {
        m_out += '[';
        for (int i = 0, n = pick(max); i < n; ++i) {
            if (i) m_out += ',';
            space();
            if (chance(0.1)) {
                junk(depth + 1);
            } else {
                (this->*element)(depth + 1);
            }
        }
        m_out += ']';
    }

    void timestamp(int) { text(); }
    void data_element(int depth) {
        if (chance(0.8)) {
            number();
        } else {
            junk(depth);
        }
    }
    void coordinate(int) { number(); }
    void feature(int depth) { object(depth, {"type", "geometry", "properties", "geometry", "properties"}); }

    // An object with some of the given keys (in random order, some twice) and values that fit
    // the key most of the time.
    void object(int depth, std::vector<std::string> keys) {
        m_out += '{';
        bool first = true;
        for (int i = 0, n = pick(static_cast<int>(keys.size()) + 2); i < n; ++i) {
            const std::string& k = keys[static_cast<std::size_t>(pick(static_cast<int>(keys.size())))];
            if (!first) m_out += ',';
            first = false;
            key(k);
            if (chance(0.1) || depth > 8) {
                junk(depth + 1);
            } else {
                value_for(k, depth);
            }
        }
        m_out += '}';
    }

    void value_for(const std::string& k, int depth) {
        if (k == "timestamps") {
            array_of(depth, &RandomDocument::timestamp, 4);
        } else if (k == "features") {
            array_of(depth, &RandomDocument::feature, 5);
        } else if (k == "geometry") {
            object(depth + 1, {"type", "coordinates", "coordinates"});
        } else if (k == "coordinates") {
            array_of(depth, &RandomDocument::coordinate, 4);
        } else if (k == "properties") {
            object(depth + 1, {"parameters", "parameters", "x"});
        } else if (k == "parameters") {
            object(depth + 1, {"rr_acc", "t2m", "u10m", "v10m", "rr_acc", "sy"});
        } else if (k == "rr_acc" || k == "t2m" || k == "u10m" || k == "v10m" || k == "sy") {
            object(depth + 1, {"data", "name", "unit", "data"});
        } else if (k == "data") {
            array_of(depth, &RandomDocument::data_element, 6);
        } else {
            junk(depth + 1);
        }
    }

    std::mt19937 m_rng;
    std::string m_out;
};

TEST(GridReader, AgreesWithTheParsedDocumentOnRandomDocuments) {
    RandomDocument random(20240501);
    std::size_t with_values = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = random.make();
        check_against_reference(text);
        if (HasFatalFailure()) return;
        auto doc = read_grid_document(text);
        with_values += doc && !doc->values.empty() && !doc->timestamps.empty();
    }
    // The documents reach the values often enough to mean something.
    EXPECT_GT(with_values, 300u);
}

TEST(GridReader, AgreesWithTheSystemsJsonReaderOnDamagedDocuments) {
    RandomDocument random(7);
    std::mt19937 rng(11);
    const std::string inserts[] = {",", "]", "}", "[", "{", "\"", ":", "\\", "\x01", "\xC3", "\xFF", " ", "0", "-", "e", std::string(1, '\0')};
    for (int i = 0; i < 3000; ++i) {
        std::string text = random.make();
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
        switch (i % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, inserts[rng() % std::size(inserts)]); break;
        default: text.resize(at); break;
        }
        check_against_reference(text);
        if (HasFatalFailure()) return;
    }
}

TEST(GridReader, ReadsAFullBlockOfTheRealGrid) {
    GridDocumentOptions options;
    options.null_share = 0.01;
    options.kelvin = true;
    const std::string text = make_grid_document(options);
    auto doc = read_grid_document(text);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->feature_count, 37074u);
    ASSERT_EQ(doc->timestamps.size(), 5u);

    std::vector<GridPoint> points;
    for (const FeatureValues& f : doc->features) points.push_back(f.position);
    // The grid as build_grid makes it, without touching the cache directory.
    std::vector<double> lats, lons;
    for (const GridPoint& p : points) {
        lats.push_back(round_to(*p.lat, 4));
        lons.push_back(round_to(*p.lon, 4));
    }
    std::sort(lats.begin(), lats.end());
    lats.erase(std::unique(lats.begin(), lats.end()), lats.end());
    std::sort(lons.begin(), lons.end());
    lons.erase(std::unique(lons.begin(), lons.end()), lons.end());
    ASSERT_EQ(lats.size(), 167u);
    ASSERT_EQ(lons.size(), 222u);
    EXPECT_EQ(lats.front(), 46.311);
    EXPECT_EQ(lons.back(), 18.994);

    // On that grid every cell gets exactly one feature, whether laid on while reading or after.
    const ForecastGrid grid{Json::object(), lats, lons};
    auto expected = make_cubes(grid, 5);
    fill_cubes(*expected, grid, *doc);
    auto direct = read_grid_document(text, &grid);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(direct->cubes);
    EXPECT_TRUE(direct->features.empty());
    expect_same_cubes(*direct->cubes, *expected, "full block");
    std::size_t known = 0;
    for (float v : expected->cube[RR_ACC]) known += !std::isnan(v);
    EXPECT_GT(known, 37074u * 5 * 95 / 100);

    // With the time axis after the features the answer is kept per feature, for the caller to
    // lay on the grid.
    options.features_first = true;
    options.shuffled = true;
    auto reordered = read_grid_document(make_grid_document(options), &grid);
    ASSERT_TRUE(reordered);
    EXPECT_FALSE(reordered->cubes);
    EXPECT_EQ(reordered->features.size(), 37074u);
    EXPECT_EQ(reordered->timestamps.size(), 5u);
}

}  // namespace
