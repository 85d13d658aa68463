#include "arome/gitter.hpp"

Json grid_bounds() { return Json::object(); }
