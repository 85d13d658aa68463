// Reading the answers of GeoSphere Austria's warning service, which are outside input: the map
// layer (getWarnstatus: one feature per warning segment, with outline), the warnings of the
// municipality at a point (getWarningsForCoords: texts, no usable outline for the map), and the
// Last-Modified header of a HEAD. A warning that cannot be used is left out and named in
// `left_out`; a document that is not an answer at all is an error. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gemein/ergebnis.hpp"
#include "gemein/json.hpp"
#include "warnungen/gebiete.hpp"

// Warning types 1 to 7 and levels 1 to 3 as the service numbers them.
inline constexpr int WARNING_TYPES = 7;
inline constexpr int WARNING_LEVELS = 3;

// "Sturm", "Regen", "Schnee", "Glatteis", "Gewitter", "Hitze", "Kälte"; "Warnung" for another.
std::string warning_type_name(int type);
// "gelb", "orange", "rot"; "unbekannt" for another.
std::string warning_level_name(int level);

// One warning segment of the map layer.
struct MapWarning {
    std::string id;  // "w4711c3v2" (a regular warning) or "gwa575630" (automatic, from station data)
    int type = 0;    // 1..7
    int level = 0;   // 1..3
    std::int64_t start = 0;  // Unix seconds
    std::int64_t end = 0;    // Unix seconds, exclusive, after start
    std::vector<std::string> municipalities;  // five-digit municipality codes ("70101")
    Outline outline;                          // WGS84, never empty
};

struct WarnStatus {
    std::vector<MapWarning> warnings;
    std::vector<std::string> left_out;  // "{id}: {why}" of each warning left out
};

// The getWarnstatus document: {"type":"FeatureCollection","features":[...]}. Error: not an object,
// an error answer ({"type":"Error","msg":...}, any case), no feature list.
Result<WarnStatus> read_warnstatus(const Json& doc);

// The numbers of a regular warning's map id "w{warnid}c{chgid}v{verlaufid}"; nothing for an
// automatic one ("gwa…") or any other text.
struct WarningKey {
    std::int64_t warnid = 0;
    std::int64_t chgid = 0;
    std::int64_t verlaufid = 0;
    bool operator==(const WarningKey&) const = default;
};
std::optional<WarningKey> parse_map_warning_id(std::string_view id);
std::string map_warning_id(const WarningKey& key);

// One warning of a municipality with its texts.
struct PlaceWarning {
    WarningKey key;
    int type = 0;
    int level = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string text;
    std::string auswirkungen;
    std::string empfehlungen;
};

// The municipality at a point and its warnings, or `outside` for the service's "outside
// Austria" answer.
struct PlaceWarnings {
    bool outside = false;
    std::int64_t municipality = 0;  // gemeindenr
    std::string name;
    Outline outline;  // may be empty
    std::vector<PlaceWarning> warnings;
    std::vector<std::string> left_out;
};

// A getWarningsForCoords answer with its status: 200 and a Feature, or 404 with the JSON error
// answer (outside). Entries with the same (warnid, verlaufid) count once, the highest chgid
// winning. Error: another status, an error answer, a Feature without a municipality.
Result<PlaceWarnings> read_place_warnings(long status, const Json& doc);

// Unix seconds of a Last-Modified value: "Tue, 14 Nov 2023 23:13:20 CET", "… CEST", "… GMT" (and
// UTC, UT, Z, or a numeric offset such as +0200). Nothing for any other text.
std::optional<std::int64_t> parse_last_modified(std::string_view text);

// The German label of a warning: "Gewitter, Stufe orange, bis Di 22:00" (local time), with
// "ab Mi 14:00 " before "bis" for one that starts after `now`.
std::string warning_label(int type, int level, std::int64_t start, std::int64_t end, std::int64_t now);
