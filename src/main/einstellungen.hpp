// The settings file: one place for the settings, however the service is started (by hand,
// `make serve`, the start script, the systemd unit). It lies in the service's folder beside the
// cache, $HOME/MyDocs/tropfblick/tropfblick.conf, and holds `NAME=value` lines. It is read as
// text: nothing in it is run, expanded or unquoted, and only the names of SETTINGS_NAMES are
// taken. A variable set (not empty) in the environment wins over the file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::string_view SETTINGS_FILE_NAME = "tropfblick.conf";

// The names the file may set: the environment variables of the help text but HOME (which says
// where the file is).
inline constexpr std::string_view SETTINGS_NAMES[] = {
    "TZ",
    "SSL_CERT_FILE",
    "TROPFBLICK_CONTACT",
    "TROPFBLICK_OSM_BASE",
    "TROPFBLICK_RAINVIEWER_API_BASE",
    "TROPFBLICK_RAINVIEWER_TILE_BASE",
    "TROPFBLICK_GEOSPHERE_BASE",
    "TROPFBLICK_GEOSPHERE_MODEL",
    "TROPFBLICK_GEOSPHERE_FORMAT",
    "TROPFBLICK_GEOSPHERE_NOWCAST",
    "TROPFBLICK_OPENMETEO_BASE",
};

// The file's path: $HOME (or /home/user when unset or not UTF-8)/MyDocs/tropfblick/tropfblick.conf.
std::string settings_path();

// What a file's text says. Blank lines and lines whose first non-blank character is "#" say
// nothing. Every other line is NAME=value: the name (blanks around it dropped) one of
// SETTINGS_NAMES, the value everything after the first "=" with the blanks around it dropped, a
// line's closing CR too; quotes, "$", "`" and backslashes are characters of the value like any
// other. An empty value leaves the name unset. A later line for a name replaces an earlier one.
// Each line that is not of this form, names another name, or holds a control character is
// skipped, with a German problem text naming its number.
struct Settings {
    std::vector<std::pair<std::string, std::string>> values;  // in the order of their lines
    std::vector<std::string> problems;
};
Settings read_settings(std::string_view text);

// The settings of the file at `path` that the environment does not set already (a missing file
// holds none; one that cannot be read, or is larger than 64 KiB, is one problem). Read before
// anything else changes the environment, applied by apply_settings.
Settings load_settings(const std::string& path);

// Puts the values into the environment and logs each problem as "Einstellungen {path}: {problem}".
void apply_settings(const std::string& path, const Settings& settings);
