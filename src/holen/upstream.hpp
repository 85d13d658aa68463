// Base addresses of the upstream services: build settings (CMake cache variables) whose defaults
// are the real services, each overridable at run time by an environment variable:
//   TROPFBLICK_OSM_BASE, TROPFBLICK_RAINVIEWER_API_BASE, TROPFBLICK_RAINVIEWER_TILE_BASE,
//   TROPFBLICK_GEOSPHERE_BASE, TROPFBLICK_OPENMETEO_BASE, TROPFBLICK_GEOSPHERE_WARN_BASE
// A value is a base address without a trailing slash (http or https).
// The GeoSphere forecast model is a setting of the same kind: TROPFBLICK_GEOSPHERE_MODEL (empty
// counts as unset) over the build's TROPFBLICK_GEOSPHERE_MODEL_DEFAULT, and so is the format of its
// grid answers, TROPFBLICK_GEOSPHERE_FORMAT over TROPFBLICK_GEOSPHERE_FORMAT_DEFAULT.
#pragma once

#include <string>

std::string osm_base();
std::string rainviewer_api_base();
std::string rainviewer_tile_base();
std::string geosphere_base();
std::string openmeteo_base();
// GeoSphere Austria's warning service, e.g. "https://warnungen.zamg.at/wsapp/api".
std::string geosphere_warn_base();

// How the operators of a tile server can reach whoever runs this service (a mail address or a
// web page): TROPFBLICK_CONTACT over the build's TROPFBLICK_CONTACT_DEFAULT; empty means none.
std::string contact_setting();

// The forecast model's name as set, not yet checked (see arome/modell.hpp).
std::string geosphere_model_setting();

// The GeoSphere nowcast dataset: TROPFBLICK_GEOSPHERE_NOWCAST (empty counts as unset) over the
// build's TROPFBLICK_GEOSPHERE_NOWCAST_DEFAULT.
std::string geosphere_nowcast_setting();

// The grid answers' format as set, not yet checked (see arome/modell.hpp).
std::string geosphere_format_setting();
