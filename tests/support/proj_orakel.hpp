// PROJ as the oracle of the projection tests: Debian proj-bin's cs2cs run on a list of points.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The points `input` (x y, or longitude latitude) from the PROJ string `from` to `to`, each
// coordinate of the answer written with `format` (cs2cs -f, e.g. "%.6f"). A cs2cs that is missing
// or fails is a test failure, never a skip (CI installs proj-bin, scripts/install-deps.sh), and so
// is an answer with another number of points.
std::vector<std::pair<double, double>> proj_transform(const std::string& from, const std::string& to,
                                                      const std::vector<std::pair<double, double>>& input,
                                                      const std::string& format);
