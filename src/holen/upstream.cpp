#include "holen/upstream.hpp"

#include <cstdlib>

#ifndef TROPFBLICK_OSM_BASE_DEFAULT
#define TROPFBLICK_OSM_BASE_DEFAULT "https://tile.openstreetmap.org"
#endif
#ifndef TROPFBLICK_RAINVIEWER_API_BASE_DEFAULT
#define TROPFBLICK_RAINVIEWER_API_BASE_DEFAULT "https://api.rainviewer.com"
#endif
#ifndef TROPFBLICK_RAINVIEWER_TILE_BASE_DEFAULT
#define TROPFBLICK_RAINVIEWER_TILE_BASE_DEFAULT "https://tilecache.rainviewer.com"
#endif
#ifndef TROPFBLICK_GEOSPHERE_BASE_DEFAULT
#define TROPFBLICK_GEOSPHERE_BASE_DEFAULT "https://dataset.api.hub.geosphere.at"
#endif
#ifndef TROPFBLICK_GEOSPHERE_MODEL_DEFAULT
#define TROPFBLICK_GEOSPHERE_MODEL_DEFAULT "nwp-v2-1h-1km"
#endif
#ifndef TROPFBLICK_GEOSPHERE_FORMAT_DEFAULT
#define TROPFBLICK_GEOSPHERE_FORMAT_DEFAULT "netcdf"
#endif
#ifndef TROPFBLICK_GEOSPHERE_NOWCAST_DEFAULT
#define TROPFBLICK_GEOSPHERE_NOWCAST_DEFAULT "nowcast-v1-15min-1km"
#endif
#ifndef TROPFBLICK_GEOSPHERE_WARN_BASE_DEFAULT
#define TROPFBLICK_GEOSPHERE_WARN_BASE_DEFAULT "https://warnungen.zamg.at/wsapp/api"
#endif
#ifndef TROPFBLICK_OPENMETEO_BASE_DEFAULT
#define TROPFBLICK_OPENMETEO_BASE_DEFAULT "https://api.open-meteo.com"
#endif
#ifndef TROPFBLICK_CONTACT_DEFAULT
#define TROPFBLICK_CONTACT_DEFAULT ""
#endif

namespace {

// The environment is settled before any thread starts and never changed afterwards, so reading
// it on every call is safe.
std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

}  // namespace

std::string osm_base() { return from_env("TROPFBLICK_OSM_BASE", TROPFBLICK_OSM_BASE_DEFAULT); }
std::string rainviewer_api_base() {
    return from_env("TROPFBLICK_RAINVIEWER_API_BASE", TROPFBLICK_RAINVIEWER_API_BASE_DEFAULT);
}
std::string rainviewer_tile_base() {
    return from_env("TROPFBLICK_RAINVIEWER_TILE_BASE", TROPFBLICK_RAINVIEWER_TILE_BASE_DEFAULT);
}
std::string geosphere_base() { return from_env("TROPFBLICK_GEOSPHERE_BASE", TROPFBLICK_GEOSPHERE_BASE_DEFAULT); }
std::string openmeteo_base() { return from_env("TROPFBLICK_OPENMETEO_BASE", TROPFBLICK_OPENMETEO_BASE_DEFAULT); }
std::string geosphere_warn_base() {
    return from_env("TROPFBLICK_GEOSPHERE_WARN_BASE", TROPFBLICK_GEOSPHERE_WARN_BASE_DEFAULT);
}
std::string geosphere_model_setting() {
    return from_env("TROPFBLICK_GEOSPHERE_MODEL", TROPFBLICK_GEOSPHERE_MODEL_DEFAULT);
}
std::string contact_setting() { return from_env("TROPFBLICK_CONTACT", TROPFBLICK_CONTACT_DEFAULT); }

std::string geosphere_nowcast_setting() {
    return from_env("TROPFBLICK_GEOSPHERE_NOWCAST", TROPFBLICK_GEOSPHERE_NOWCAST_DEFAULT);
}

std::string geosphere_format_setting() {
    return from_env("TROPFBLICK_GEOSPHERE_FORMAT", TROPFBLICK_GEOSPHERE_FORMAT_DEFAULT);
}
