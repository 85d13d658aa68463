// The official warnings' figures: the time to read and reproject a getWarnstatus answer of the
// real size against parsing the same answer's JSON alone (same run, same machine), the size of
// the served /warnings.json, and the bytes of the HEAD polling while the warnings stay unchanged.
//
//   warnungen_bench [ROUNDS] [TARGET_BYTES]      (defaults: 20 rounds, 300000 bytes)
//
// The answer is written in the recorded shape (one feature per warning, MultiPolygon rings of
// integer EPSG:31287 metres, clockwise, closed): 10 warnings over Austria (303 KB for 10 warnings
// were recorded in 2026-08) whose bytes are nearly all coordinates, about 19,000 pairs in 300 KB.
// Live answers carry fewer points for their size (about 9,800 pairs in 214 KB, the rest being
// municipality lists), so this is the harder case. Output lines are key=value pairs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attrappe.hpp"
#include "gemein/json.hpp"
#include "prozess.hpp"
#include "warnungen/lesen.hpp"
#include "warnungen/warnungen.hpp"

namespace {

constexpr std::int64_t NOW = 1784037600;

// A ring of n points around (e, n0) with a wobbling radius, clockwise, closed, integer metres.
std::string ring(double e, double n0, double radius, int points) {
    std::string out = "[";
    std::vector<std::pair<long, long>> ps;
    for (int k = 0; k < points; ++k) {
        const double a = -2.0 * 3.14159265358979 * k / points;  // clockwise
        const double r = radius * (1.0 + 0.15 * std::sin(7.0 * a) + 0.05 * std::cos(23.0 * a));
        ps.emplace_back(std::lround(e + r * std::cos(a)), std::lround(n0 + r * std::sin(a)));
    }
    ps.push_back(ps.front());
    for (std::size_t k = 0; k < ps.size(); ++k) {
        out += (k ? ",[" : "[") + std::to_string(ps[k].first) + "," + std::to_string(ps[k].second) + "]";
    }
    return out + "]";
}

std::string answer(std::size_t target) {
    // Ten warnings, two or three parts each, spread over E 130-680 km, N 290-560 km.
    const int warnings = 10;
    std::string doc;
    int points = 100;
    for (int round = 0; round < 40; ++round) {
        doc = R"({"type":"FeatureCollection","features":[)";
        for (int w = 0; w < warnings; ++w) {
            const double e = 150000 + 52000.0 * w, n = 300000 + 25000.0 * (w % 10);
            std::string geometry = R"({"type":"MultiPolygon","coordinates":[)";
            for (int part = 0; part < 1 + w % 3; ++part) {
                if (part) geometry += ",";
                geometry += "[" + ring(e + 9000.0 * part, n + 12000.0 * part, 20000.0 / (1 + part), points) + "]";
            }
            geometry += "]}";
            const std::string id = "w" + std::to_string(4700 + w) + "c1v1";
            if (w) doc += ",";
            doc += R"({"type":"Feature","geometry":)" + geometry + R"(,"properties":{"warnid":")" + id +
                   R"(","wtype":)" + std::to_string(1 + w % 7) + R"(,"wlevel":)" + std::to_string(1 + w % 3) +
                   R"(,"start":"1784030400","end":"1784059200","gemeinden":["70101"]}})";
        }
        doc += "]}";
        if (doc.size() >= target) break;
        points = static_cast<int>(points * std::max(1.02, std::sqrt(static_cast<double>(target) / doc.size())));
    }
    return doc;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::size_t target = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 300000;
    const std::string doc = answer(target);
    std::size_t pairs = 0;
    for (char c : doc) pairs += c == '[' ? 1 : 0;

    std::vector<double> parse_s, read_s, ratio;
    std::size_t kept = 0, points = 0;
    for (int k = 0; k < rounds; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        auto parsed = parse_json(doc);
        const double p = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        auto again = parse_json(doc);
        auto status = again ? read_warnstatus(*again) : Result<WarnStatus>(fail("unlesbar"));
        const double r = seconds_since(t0);
        if (!parsed || !status) {
            std::fprintf(stderr, "Antwort unlesbar\n");
            return 1;
        }
        kept = status->warnings.size();
        points = 0;
        for (const MapWarning& w : status->warnings) points += outline_points(w.outline);
        parse_s.push_back(p);
        read_s.push_back(r);
        ratio.push_back(r / p);
    }
    std::printf("answer_bytes=%zu warnings=%zu points=%zu (brackets %zu)\n", doc.size(), kept, points, pairs);
    std::printf("median parse_s=%.4f parse_and_reproject_s=%.4f ratio=%.2f\n", median(parse_s), median(read_s), median(ratio));

    // Through the source: the served document, and the HEAD polling with the answer unchanged.
    const std::string modified = "Tue, 14 Jul 2026 15:05:12 CEST";
    FakeUpstream fake;
    std::size_t head_request_bytes = 0, head_reply_bytes = 0, heads = 0, gets = 0;
    fake.on("/getWarnstatus", [&](const FakeRequest& request) {
        FakeReply reply = FakeReply::json(doc);
        reply.headers = {{"Content-Type", "application/json; charset=utf-8"},
                         {"Access-Control-Allow-Origin", "*"},
                         {"Last-Modified", modified},
                         {"Date", "Tue, 14 Jul 2026 14:05:12 GMT"},
                         {"Server", "nginx"}};
        if (request.method != "HEAD") {
            ++gets;
            return reply;
        }
        ++heads;
        // What travels for the HEAD: the request as received, the status line and headers sent
        // (the fake adds Content-Length and Connection).
        head_request_bytes = request.method.size() + 1 + request.target.size() + 1 + request.version.size() + 2 + 2;
        for (const auto& [name, value] : request.header_list) head_request_bytes += name.size() + 2 + value.size() + 2;
        head_reply_bytes = std::string("HTTP/1.1 200 OK\r\n").size() + 2;
        for (const auto& [name, value] : reply.headers) head_reply_bytes += name.size() + 2 + value.size() + 2;
        head_reply_bytes += std::string("Content-Length: ").size() + std::to_string(doc.size()).size() + 2;
        head_reply_bytes += std::string("Connection: close\r\n").size();
        reply.body.clear();
        return reply;
    });
    TempDir dir;
    WarningSource source(WarningSource::Settings{fake.base(), dir.path(), FetchLimits{}});
    std::size_t served_bytes = 0;
    for (int k = 0; k < 13; ++k) {
        Response r = serve_warnings_from(source, NOW + k * WARNINGS_HEAD_INTERVAL_SECS, true);
        if (k == 0) served_bytes = r.body.size();
    }
    const std::size_t hour_heads = heads - 1;  // after the first fetch, one hour of polling
    std::printf("served_bytes=%zu served_over_answer=%.2f\n", served_bytes, static_cast<double>(served_bytes) / doc.size());
    std::printf("hour: heads=%zu gets_after_first=%zu head_request_bytes=%zu head_reply_bytes=%zu http_bytes_per_hour=%zu\n",
                hour_heads, gets - 1, head_request_bytes, head_reply_bytes,
                hour_heads * (head_request_bytes + head_reply_bytes));
    return 0;
}
