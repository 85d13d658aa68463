#include "zeit/zeit.hpp"

#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "gemein/text.hpp"

std::int64_t now_unix() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

CalendarFields calendar_fields(std::int64_t t, bool local) {
    CalendarFields fields;
    std::memset(&fields, 0, sizeof fields);
    std::time_t tt = static_cast<std::time_t>(t);
    if (static_cast<std::int64_t>(tt) != t) return fields;  // does not fit time_t
    CalendarFields out;
    std::memset(&out, 0, sizeof out);
    bool ok = local ? localtime_r(&tt, &out) != nullptr : gmtime_r(&tt, &out) != nullptr;
    return ok ? out : fields;
}

namespace {

void append_padded(std::string& out, long long v, int width) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
    std::size_t len = static_cast<std::size_t>(r.ptr - buf);
    if (v < 0) out.push_back('-');
    for (std::size_t k = len; k < static_cast<std::size_t>(width); ++k) out.push_back('0');
    out.append(buf, len);
}

}  // namespace

std::string utc_minute_stamp(std::int64_t t) {
    CalendarFields f = calendar_fields(t, false);
    std::string out;
    append_padded(out, static_cast<long long>(f.tm_year) + 1900, 4);
    out.push_back('-');
    append_padded(out, f.tm_mon + 1, 2);
    out.push_back('-');
    append_padded(out, f.tm_mday, 2);
    out.push_back('T');
    append_padded(out, f.tm_hour, 2);
    out.push_back(':');
    append_padded(out, f.tm_min, 2);
    return out;
}

std::string local_label(std::int64_t t) {
    CalendarFields f = calendar_fields(t, true);
    std::string out = WEEKDAY_ABBREVIATIONS[(f.tm_wday % 7 + 7) % 7];
    out.push_back(' ');
    append_padded(out, f.tm_hour, 2);
    out.push_back(':');
    append_padded(out, f.tm_min, 2);
    return out;
}

std::optional<std::int64_t> parse_timestamp(std::string_view s) {
    // 1. A '+' or '-' at byte 11 or later is the sign of a zone offset.
    std::optional<std::size_t> sign;
    auto last = s.find_last_of("+-");
    if (last != std::string_view::npos && last >= 11) sign = last;
    std::string_view date_time = sign ? s.substr(0, *sign) : s;

    // 2. Maximal runs of ASCII digits; a run too long for 64 bits is skipped.
    std::vector<std::int64_t> numbers;
    for (std::size_t i = 0; i < date_time.size();) {
        if (date_time[i] < '0' || date_time[i] > '9') {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < date_time.size() && date_time[i] >= '0' && date_time[i] <= '9') ++i;
        if (auto v = parse_i64(date_time.substr(start, i - start))) numbers.push_back(*v);
    }
    if (numbers.size() < 5) return std::nullopt;

    // Out-of-range fields enter the arithmetic as they are; wrap rather than trap on overflow.
    using U = std::uint64_t;
    auto add = [](std::int64_t a, std::int64_t b) { return static_cast<std::int64_t>(U(a) + U(b)); };
    auto sub = [](std::int64_t a, std::int64_t b) { return static_cast<std::int64_t>(U(a) - U(b)); };
    auto mul = [](std::int64_t a, std::int64_t b) { return static_cast<std::int64_t>(U(a) * U(b)); };
    std::int64_t year = numbers[0], month = numbers[1], day = numbers[2];
    std::int64_t hour = numbers[3], minute = numbers[4];
    std::int64_t second = numbers.size() > 5 ? numbers[5] : 0;

    // 4. Days from civil (proleptic Gregorian), divisions truncating toward zero.
    std::int64_t y = month < 3 ? sub(year, 1) : year;
    std::int64_t era = (y >= 0 ? y : sub(y, 399)) / 400;
    std::int64_t yoe = sub(y, mul(era, 400));
    std::int64_t mp = month > 2 ? sub(month, 3) : add(month, 9);
    std::int64_t doy = sub(add(add(mul(153, mp), 2) / 5, day), 1);
    std::int64_t doe = add(sub(add(mul(yoe, 365), yoe / 4), yoe / 100), doy);
    std::int64_t days = sub(add(mul(era, 146097), doe), 719468);
    std::int64_t t = add(add(add(mul(days, 86400), mul(hour, 3600)), mul(minute, 60)), second);

    // 5. Zone offset after a counting sign: pieces split at ':' that parse as integers.
    if (sign) {
        std::vector<std::int64_t> parts;
        std::string_view rest = s.substr(*sign + 1);
        while (true) {
            auto colon = rest.find(':');
            if (auto v = parse_i64(rest.substr(0, colon))) parts.push_back(*v);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (!parts.empty()) {
            std::int64_t offset = add(mul(parts[0], 3600), mul(parts.size() > 1 ? parts[1] : 0, 60));
            t = s[*sign] == '+' ? sub(t, offset) : add(t, offset);
        }
    }
    return t;
}

std::int64_t now_unix_ns() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}
