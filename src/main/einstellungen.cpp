#include "main/einstellungen.hpp"

#include <algorithm>
#include <cstdlib>

#include "holen/dateien.hpp"
#include "gemein/protokoll.hpp"
#include "gemein/text.hpp"

namespace {

constexpr std::size_t SETTINGS_MAX_BYTES = 64 * 1024;

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool known_name(std::string_view name) {
    return std::find(std::begin(SETTINGS_NAMES), std::end(SETTINGS_NAMES), name) != std::end(SETTINGS_NAMES);
}

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7F;
    });
}

bool set_in_environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0';
}

}  // namespace

std::string settings_path() {
    // The cache folder's parent: the service's own folder.
    std::string dir = cache_dir();
    dir.erase(dir.rfind('/'));
    return join_path(dir, std::string(SETTINGS_FILE_NAME));
}

Settings read_settings(std::string_view text) {
    Settings out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        if (has_control(content) || !is_valid_utf8(content)) {
            out.problems.push_back(fill("Zeile {}: Steuerzeichen oder kein UTF-8, übergangen", number));
            continue;
        }
        const auto equals = content.find('=');
        if (equals == std::string_view::npos) {
            out.problems.push_back(fill("Zeile {}: keine Zeile NAME=Wert, übergangen", number));
            continue;
        }
        const std::string name(trimmed(content.substr(0, equals)));
        if (!known_name(name)) {
            out.problems.push_back(fill("Zeile {}: unbekannter Name \"{}\", übergangen", number, name));
            continue;
        }
        const std::string value(trimmed(content.substr(equals + 1)));
        std::erase_if(out.values, [&](const auto& entry) { return entry.first == name; });
        if (!value.empty()) out.values.emplace_back(name, value);
    }
    return out;
}

Settings load_settings(const std::string& path) {
    Settings none;
    auto text = read_file(path);
    if (!text) {
        if (file_present(path)) none.problems.push_back(fill("nicht lesbar: {}", text.error().text));
        return none;
    }
    if (text->size() > SETTINGS_MAX_BYTES) {
        none.problems.push_back(fill("größer als {} Bytes, nicht gelesen", SETTINGS_MAX_BYTES));
        return none;
    }
    Settings settings = read_settings(*text);
    std::erase_if(settings.values, [](const auto& entry) { return set_in_environment(entry.first); });
    return settings;
}

void apply_settings(const std::string& path, const Settings& settings) {
    for (const std::string& problem : settings.problems) {
        log_line(fill("Einstellungen {}: {}", to_utf8_lossy(path), problem));
    }
    for (const auto& [name, value] : settings.values) ::setenv(name.c_str(), value.c_str(), 1);
}
