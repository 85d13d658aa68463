#include "main/einstellungen.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "heim.hpp"

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// Every line read as text: what a shell would expand, unquote or run is part of the value.
TEST(SettingsFile, LinesAreNameEqualsValueTakenAsText) {
    const Settings s = read_settings(
        "# Kontakt fuer den Kachelserver\n"
        "TROPFBLICK_CONTACT = mail@example.org \r\n"
        "\n"
        "   \t\n"
        "TZ=Europe/Berlin\n"
        "TROPFBLICK_OSM_BASE=\"https://tiles.example.org\"\n"
        "TROPFBLICK_GEOSPHERE_BASE=$(touch /tmp/x)`id`$HOME\\n\n"
        "TROPFBLICK_OPENMETEO_BASE=http://127.0.0.1:9004/?a=b=c\n"
        "TZ=Europe/Vienna\n"                 // a later line wins
        "TROPFBLICK_GEOSPHERE_FORMAT=\n"     // empty: unset
        "export TROPFBLICK_GEOSPHERE_MODEL=nwp-v1-1h-2500m\n"
        "HOME=/root\n"
        "PATH=/tmp\n"
        "LD_PRELOAD=/tmp/evil.so\n"
        "nur Text ohne Gleichheitszeichen\n"
        "=wert\n"
        "SSL_CERT_FILE=/etc/ssl/a\x01.pem\n"
        "TROPFBLICK_GEOSPHERE_NOWCAST=\xff\xfe");
    EXPECT_EQ(s.values, (Values{{"TROPFBLICK_CONTACT", "mail@example.org"},
                                {"TROPFBLICK_OSM_BASE", "\"https://tiles.example.org\""},
                                {"TROPFBLICK_GEOSPHERE_BASE", "$(touch /tmp/x)`id`$HOME\\n"},
                                {"TROPFBLICK_OPENMETEO_BASE", "http://127.0.0.1:9004/?a=b=c"},
                                {"TZ", "Europe/Vienna"}}));
    EXPECT_EQ(s.problems, (std::vector<std::string>{
                              "Zeile 11: unbekannter Name \"export TROPFBLICK_GEOSPHERE_MODEL\", übergangen",
                              "Zeile 12: unbekannter Name \"HOME\", übergangen",
                              "Zeile 13: unbekannter Name \"PATH\", übergangen",
                              "Zeile 14: unbekannter Name \"LD_PRELOAD\", übergangen",
                              "Zeile 15: keine Zeile NAME=Wert, übergangen",
                              "Zeile 16: unbekannter Name \"\", übergangen",
                              "Zeile 17: Steuerzeichen oder kein UTF-8, übergangen",
                              "Zeile 18: Steuerzeichen oder kein UTF-8, übergangen",
                          }));
    EXPECT_TRUE(read_settings("").values.empty());
}

// The environment wins over the file; a missing file holds nothing; the file sits beside the
// cache folder.
TEST(SettingsFile, TheEnvironmentWinsAndAMissingFileIsNoProblem) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path());
    EXPECT_EQ(settings_path(), home.path() + "/MyDocs/tropfblick/tropfblick.conf");
    EXPECT_TRUE(load_settings(settings_path()).values.empty());
    EXPECT_TRUE(load_settings(settings_path()).problems.empty());

    const std::string path = home.path() + "/tropfblick.conf";
    std::ofstream(path) << "TROPFBLICK_CONTACT=aus-der-datei@example.org\nTROPFBLICK_OSM_BASE=https://tiles.example.org\n";
    ScopedEnv contact("TROPFBLICK_CONTACT", "aus-der-umgebung@example.org");
    ScopedEnv empty("TROPFBLICK_OSM_BASE", "");  // empty counts as unset: the file's value
    const Settings s = load_settings(path);
    EXPECT_EQ(s.values, (Values{{"TROPFBLICK_OSM_BASE", "https://tiles.example.org"}}));
    testing::internal::CaptureStderr();
    apply_settings(path, s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(std::getenv("TROPFBLICK_OSM_BASE"), "https://tiles.example.org");
    EXPECT_STREQ(std::getenv("TROPFBLICK_CONTACT"), "aus-der-umgebung@example.org");
}

}  // namespace
