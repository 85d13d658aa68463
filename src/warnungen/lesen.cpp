/*
 * Turns the warning service's JSON answers into checked structures, and converts warning ids, HTTP
 * dates and display labels. read_warnstatus handles the map document and read_place_warnings the
 * answer for one point; both look for an error answer first, then read warning by warning. A
 * faulty warning goes to left_out with its reason while the rest are kept; a fault in the
 * document's frame fails the whole read. The small readers at the top accept missing members and
 * report them as an empty optional, 0 or an empty string, which check_fields and the callers then
 * judge.
 */
#include "warnungen/lesen.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include "gemein/text.hpp"
#include "zeit/zeit.hpp"

namespace {

// A text of the service for one log line or one name: control characters as blanks, at most
// `limit` bytes, valid UTF-8.
std::string sanitize_line(std::string_view text, std::size_t limit) {
    std::string out(text.substr(0, limit));
    for (char& c : out) {
        // Without the cast, bytes of multi-byte characters would be negative where char is signed
        // and would be blanked as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    // Has to come after the cut, which counts bytes and may split a character in two.
    return to_utf8_lossy(out);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// An error answer: {"type":"Error"|"error","msg":"…"}. The message, or nothing.
std::optional<std::string> error_answer(const Json& doc) {
    const Json* type = member(doc, "type");
    const std::string* text = type ? string_value(*type) : nullptr;
    if (!text || !equals_ignoring_case(*text, "error")) return std::nullopt;
    const Json* msg = member(doc, "msg");
    const std::string* message = msg ? string_value(*msg) : nullptr;
    // An error answer without a readable message still yields a text, because callers take an
    // empty optional to mean "no error".
    return message ? sanitize_line(*message, 200) : std::string("ohne Meldung");
}

// A whole number given as a JSON integer, an integral float or a decimal string ("1784030400").
std::optional<std::int64_t> whole_number(const Json* value) {
    if (!value) return std::nullopt;
    // The text must be used up entirely: "12 ", "+12" and "12.0" are refused, "-12" is accepted. A
    // string that fails here is not tried as a number afterwards.
    if (const std::string* text = string_value(*value)) {
        std::int64_t n = 0;
        const char* end = text->data() + text->size();
        auto [p, ec] = std::from_chars(text->data(), end, n);
        if (ec != std::errc() || p != end || text->empty()) return std::nullopt;
        return n;
    }
    if (auto n = integer_value(*value)) return n;
    // Below 9e15 a double still holds every whole number exactly (the limit is 2^53, about
    // 9.007e15), and the cast to 64 bits cannot overflow. 12.0 gives 12, 12.5 gives nothing.
    if (auto d = number_value(*value); d && std::isfinite(*d) && *d == std::floor(*d) && std::fabs(*d) < 9e15) {
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

// Unix seconds that a warning can carry: 2000 to 2100.
bool plausible_time(std::int64_t t) { return t >= 946684800 && t < 4102444800; }

// Type, level and times, checked. Error: which of them is wrong.
Status check_fields(int type, int level, std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
    // A missing or unreadable type or level arrives as 0 from small_number and so fails these
    // range tests.
    if (type < 1 || type > WARNING_TYPES) return fail("Warntyp fehlt oder unbekannt");
    if (level < 1 || level > WARNING_LEVELS) return fail("Warnstufe fehlt oder unbekannt");
    // Must precede the comparison below, which dereferences both times. Callers likewise
    // dereference them only after this check has succeeded.
    if (!start || !end || !plausible_time(*start) || !plausible_time(*end)) return fail("Beginn oder Ende ohne Unix-Zeit");
    if (*end <= *start) return fail("Ende nicht nach dem Beginn");
    return {};
}

int small_number(const Json* value) {
    auto n = whole_number(value);
    // The range is tested before narrowing: 4294967297 cut to 32 bits would become 1 and pass as a
    // valid type.
    return n && *n >= -1000 && *n <= 1000 ? static_cast<int>(*n) : 0;
}

std::string text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    const std::string* text = value ? string_value(*value) : nullptr;
    // Returned as received, with line breaks and at full length; a caller that needs a single
    // short line passes it through sanitize_line.
    return text ? *text : std::string();
}

// The map id of a feature: a string, or a number written as one.
std::string id_text(const Json* value) {
    // An empty result stands for "no id"; read_map_warning refuses such a feature and skips such a
    // municipality code.
    if (!value) return {};
    if (const std::string* text = string_value(*value)) return sanitize_line(*text, 64);
    if (auto n = integer_value(*value)) return std::to_string(*n);
    return {};
}

Result<MapWarning> read_map_warning(const Json& feature) {
    if (!feature.is_object()) return fail("kein Objekt");
    const Json* properties = object_member(feature, "properties");
    if (!properties) return fail("ohne properties");
    MapWarning w;
    w.id = id_text(member(*properties, "warnid"));
    if (w.id.empty()) return fail("ohne warnid");
    w.type = small_number(member(*properties, "wtype"));
    w.level = small_number(member(*properties, "wlevel"));
    auto start = whole_number(member(*properties, "start"));
    auto end = whole_number(member(*properties, "end"));
    if (auto checked = check_fields(w.type, w.level, start, end); !checked) return std::unexpected(checked.error());
    w.start = *start;
    w.end = *end;
    // The list is optional: without it the warning is kept with no municipalities. Codes that are
    // neither text nor integer are skipped one by one.
    if (const Json* list = array_member(*properties, "gemeinden")) {
        for (const Json& code : *list) {
            std::string text = id_text(&code);
            if (!text.empty()) w.municipalities.push_back(std::move(text));
        }
    }
    const Json* geometry = member(feature, "geometry");
    if (!geometry) return fail("ohne Geometrie");
    auto outline = read_outline(*geometry);
    if (!outline) return std::unexpected(outline.error());
    // read_outline treats missing area as success, for instance when rounding has dropped every
    // ring, so a map warning has to refuse it here.
    if (outline->empty()) return fail("leere Geometrie");
    w.outline = std::move(*outline);
    return w;
}

Result<PlaceWarning> read_place_warning(const Json& entry) {
    const Json* properties = entry.is_object() ? object_member(entry, "properties") : nullptr;
    if (!properties) return fail("Warnung ohne properties");
    PlaceWarning w;
    auto warnid = whole_number(member(*properties, "warnid"));
    if (!warnid) return fail("Warnung ohne warnid");
    w.key.warnid = *warnid;
    // A missing revision or segment number counts as 0, so the key is complete and can be
    // compared; only warnid is required.
    w.key.chgid = whole_number(member(*properties, "chgid")).value_or(0);
    w.key.verlaufid = whole_number(member(*properties, "verlaufid")).value_or(0);
    // The times only from rawinfo's Unix seconds: the local texts carry no offset.
    const Json* raw = object_member(*properties, "rawinfo");
    std::optional<std::int64_t> start, end;
    if (raw) {
        start = whole_number(member(*raw, "start"));
        end = whole_number(member(*raw, "end"));
    }
    w.type = small_number(member(*properties, "warntypid"));
    // rawinfo steps in when the main field gave 0, that is, when it was missing, unreadable or
    // beyond ±1000. A wrong but small value such as 99 is not replaced and fails in check_fields.
    if (w.type == 0 && raw) w.type = small_number(member(*raw, "wtype"));
    w.level = small_number(member(*properties, "warnstufeid"));
    if (w.level == 0 && raw) w.level = small_number(member(*raw, "wlevel"));
    if (auto checked = check_fields(w.type, w.level, start, end); !checked) {
        // Here the id is put into the message itself, because read_place_warnings copies the text
        // to left_out unchanged.
        return fail(fill("Warnung {}: {}", w.key.warnid, checked.error().text));
    }
    w.start = *start;
    w.end = *end;
    w.text = text_member(*properties, "text");
    w.auswirkungen = text_member(*properties, "auswirkungen");
    w.empfehlungen = text_member(*properties, "empfehlungen");
    return w;
}

// The order matters: parse_last_modified takes the position in this list plus one as the month.
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the year's end.
    y -= m <= 2;
    // Rounds down for negative years as well, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The fraction gives the days before a month counted from March: April is month 1, (153 + 2) /
    // 5 = 31. The unsigned sum with -3 wraps back to the right value.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe
    // 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string warning_type_name(int type) {
    // The position is the type minus one, so 5 is "Gewitter". Raising WARNING_TYPES without adding
    // a name leaves a null pointer here, from which no std::string may be built.
    static constexpr std::array<const char*, WARNING_TYPES> NAMES = {"Sturm", "Regen", "Schnee", "Glatteis",
                                                                     "Gewitter", "Hitze", "Kälte"};
    return type >= 1 && type <= WARNING_TYPES ? NAMES[static_cast<std::size_t>(type - 1)] : "Warnung";
}

std::string warning_level_name(int level) {
    static constexpr std::array<const char*, WARNING_LEVELS> NAMES = {"gelb", "orange", "rot"};
    // Level 2 gives "orange"; the bounds test keeps the index inside the array for any int.
    return level >= 1 && level <= WARNING_LEVELS ? NAMES[static_cast<std::size_t>(level - 1)] : "unbekannt";
}

Result<WarnStatus> read_warnstatus(const Json& doc) {
    if (!doc.is_object()) return fail("Warnstatus ist kein JSON-Objekt");
    // Checked before features, so the service's own message is reported instead of a missing list.
    if (auto error = error_answer(doc)) return fail(fill("Warnstatus: Fehlerantwort: {}", *error));
    const Json* features = array_member(doc, "features");
    if (!features) return fail("Warnstatus ohne features");
    WarnStatus status;
    for (std::size_t k = 0; k < features->size(); ++k) {
        const Json& feature = (*features)[k];
        auto warning = read_map_warning(feature);
        if (warning) {
            status.warnings.push_back(std::move(*warning));
            continue;
        }
        // read_map_warning hands back just the error, so the id is read again for the report. A
        // feature without a usable id is named by its place counted from 1, as in "Nr. 3: ohne
        // warnid".
        const Json* properties = feature.is_object() ? object_member(feature, "properties") : nullptr;
        std::string id = properties ? id_text(member(*properties, "warnid")) : std::string();
        status.left_out.push_back(fill("{}: {}", id.empty() ? fill("Nr. {}", k + 1) : id, warning.error().text));
    }
    return status;
}

std::optional<WarningKey> parse_map_warning_id(std::string_view id) {
    // w{digits}c{digits}v{digits}
    WarningKey key;
    // Must stay in the same order as letters: "w12c3v4" fills warnid 12, chgid 3, verlaufid 4.
    std::int64_t* parts[3] = {&key.warnid, &key.chgid, &key.verlaufid};
    const char letters[3] = {'w', 'c', 'v'};
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        if (at >= id.size() || id[at] != letters[k]) return std::nullopt;
        ++at;
        const char* begin = id.data() + at;
        auto [p, ec] = std::from_chars(begin, id.data() + id.size(), *parts[k]);
        // from_chars accepts a minus sign, so negative numbers are refused separately. Digits too
        // large for 64 bits set ec and are refused as well.
        if (ec != std::errc() || p == begin || *parts[k] < 0) return std::nullopt;
        at = static_cast<std::size_t>(p - id.data());
    }
    // Anything after the last number makes the id invalid.
    if (at != id.size()) return std::nullopt;
    return key;
}

// Inverse of parse_map_warning_id for keys without negative parts.
std::string map_warning_id(const WarningKey& key) { return fill("w{}c{}v{}", key.warnid, key.chgid, key.verlaufid); }

Result<PlaceWarnings> read_place_warnings(long status, const Json& doc) {
    if (!doc.is_object()) return fail("Warnungen am Ort: kein JSON-Objekt");
    // Looked up before the status is judged, because a 404 is read differently with and without an
    // error body.
    auto error = error_answer(doc);
    if (status == 404 && error) {
        // The service's answer for a point without a municipality; any other 404 is an outage.
        PlaceWarnings outside;
        outside.outside = true;
        return outside;
    }
    // An error body fails the read even with status 200.
    if (error) return fail(fill("Warnungen am Ort: Fehlerantwort: {}", *error));
    if (status != 200) return fail(fill("Warnungen am Ort: HTTP-Status {}", status));
    const Json* properties = object_member(doc, "properties");
    const Json* location = properties ? object_member(*properties, "location") : nullptr;
    const Json* place = location ? object_member(*location, "properties") : nullptr;
    // The municipality number is the proof of a usable answer; without it the read fails even if
    // warnings are present.
    auto code = place ? whole_number(member(*place, "gemeindenr")) : std::nullopt;
    if (!code) return fail("Warnungen am Ort: ohne Gemeinde");
    PlaceWarnings result;
    result.municipality = *code;
    result.name = sanitize_line(text_member(*place, "name"), 100);
    if (const Json* geometry = member(doc, "geometry")) {
        auto outline = read_outline(*geometry);
        // An unreadable outline is ignored, so bad geometry does not cost the place its warnings.
        if (outline) result.outline = std::move(*outline);
    }
    // warnings: a list, or null / missing for none.
    const Json* list = array_member(*properties, "warnings");
    if (!list) return result;
    // chgid stays out of the key so that revisions of one segment meet in the same slot. With
    // (warnid, chgid, verlaufid), 7/1/0 and 7/3/0 leave 7/3/0, while 7/3/1 is an entry of its own.
    // On equal chgid the first one read stays.
    std::map<std::pair<std::int64_t, std::int64_t>, PlaceWarning> entries;  // by (warnid, verlaufid)
    for (const Json& entry : *list) {
        auto warning = read_place_warning(entry);
        if (!warning) {
            result.left_out.push_back(warning.error().text);
            continue;
        }
        auto key = std::make_pair(warning->key.warnid, warning->key.verlaufid);
        auto it = entries.find(key);
        if (it == entries.end()) {
            entries.emplace(key, std::move(*warning));
        } else if (warning->key.chgid > it->second.key.chgid) {
            it->second = std::move(*warning);  // a newer revision of the same segment
        }
    }
    // The map's order carries over: warnings come out by warnid, then verlaufid, whatever their
    // order in the document.
    for (auto& [key, warning] : entries) result.warnings.push_back(std::move(warning));
    return result;
}

std::optional<std::int64_t> parse_last_modified(std::string_view text) {
    // [Wkd,] DD Mon YYYY HH:MM:SS ZONE
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    // The weekday is recognised by its comma alone and dropped without being compared with the
    // date.
    if (!words.empty() && words.front().ends_with(',')) words.erase(words.begin());
    if (words.size() != 5) return std::nullopt;
    auto number = [](std::string_view s, int& out) {
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // Requires the whole word to be a number, so "14th" is refused.
        return ec == std::errc() && p == s.data() + s.size() && !s.empty();
    };
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!number(words[0], day) || !number(words[2], year)) return std::nullopt;
    auto month = std::find_if(MONTHS.begin(), MONTHS.end(),
                              [&](std::string_view m) { return equals_ignoring_case(m, words[1]); });
    if (month == MONTHS.end()) return std::nullopt;
    const std::string_view clock = words[3];
    // The length is tested first, which makes the fixed positions and the substr calls below
    // valid.
    if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !number(clock.substr(0, 2), hour) ||
        !number(clock.substr(3, 2), minute) || !number(clock.substr(6, 2), second)) {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    // The day's lower bound matters because it is cast to unsigned below.
    if (day < 1 || day > 31 || year < 1970 || year > 9999 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const std::string_view zone = words[4];
    int offset_minutes = 0;
    // Zone names stand for fixed offsets; an unlisted name gives no result instead of being taken
    // as GMT.
    if (equals_ignoring_case(zone, "GMT") || equals_ignoring_case(zone, "UTC") || equals_ignoring_case(zone, "UT") ||
        equals_ignoring_case(zone, "Z")) {
        offset_minutes = 0;
    } else if (equals_ignoring_case(zone, "CET") || equals_ignoring_case(zone, "MEZ")) {
        offset_minutes = 60;
    } else if (equals_ignoring_case(zone, "CEST") || equals_ignoring_case(zone, "MESZ")) {
        offset_minutes = 120;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        int hh = 0, mm = 0;
        if (!number(zone.substr(1, 2), hh) || !number(zone.substr(3, 2), mm) || hh > 14 || mm > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-0530" gives -(5 * 60 + 30) = -330.
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (hh * 60 + mm);
    } else {
        return std::nullopt;
    }
    const auto days = days_from_civil(year, static_cast<unsigned>(month - MONTHS.begin() + 1), static_cast<unsigned>(day));
    // The offset is subtracted because local time runs ahead of UTC by that much: 14:00:00 +0200
    // is 50400 - 7200 = 43200 s after midnight UTC. days is 64-bit, so the product does not
    // overflow.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
}

std::string warning_label(int type, int level, std::int64_t start, std::int64_t end, std::int64_t now) {
    std::string label = fill("{}, Stufe {}, ", warning_type_name(type), warning_level_name(level));
    // The start appears only while it lies ahead; from start == now on, the label gives just the
    // end, as in "Regen, Stufe orange, bis …".
    if (start > now) label += fill("ab {} ", local_label(start));
    label += fill("bis {}", local_label(end));
    return label;
}
