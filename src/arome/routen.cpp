#include "arome/routen.hpp"

Response serve_forecast_image(std::int64_t) { return not_built_yet("Vorhersage"); }
Response serve_bounds(std::string_view) { return not_built_yet("Vorhersage"); }
