#include "orte/punkte.hpp"

Response serve_points(std::int64_t, std::string_view) { return not_built_yet("Punkte"); }
