// The streaming reader of the grid-forecast answer (GeoJSON, ~18 MB for a full block).
//
// The document is never built as a generic tree: a SAX reader walks it once and keeps, per
// feature, only its position and the "data" arrays of the four parameters, as 32-bit floats.
// With a known grid and the time axis ahead of the features (as the upstream sends it), each
// feature is laid on the grid as soon as it has been read, and only the cubes are kept.
//
// The result is the same as parsing the whole document and then reading it member by member:
// a later duplicate key replaces an earlier one, members may come in any order, a member of the
// wrong type counts as absent, a data element that is not a number is not-a-number, a time that
// is not a text keeps its place as an empty text, and a
// document that is not valid JSON anywhere (nesting deeper than 128 levels included) is an error
// with the same description that the system's JSON reader gives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "arome/gitter.hpp"
#include "arome/wuerfel.hpp"
#include "gemein/ergebnis.hpp"

struct GridDocument {
    // The elements of "timestamps", in order; one that is not a text is an empty text, so that
    // element k stays the time of data element k.
    std::vector<std::string> timestamps;
    std::size_t feature_count = 0;        // elements of "features", whatever their type
    // Read with a grid: the features laid on it (features and values stay empty).
    std::optional<ForecastCubes> cubes;
    // Read without a grid: one entry per element of "features", data runs into `values`.
    std::vector<FeatureValues> features;
    std::vector<float> values;
};

// Reads the whole answer; with a usable grid, into cubes on that grid where the document allows.
// Error: the JSON reader's description of the first fault (naming line and column), exactly as
// parse_json words it. The bytes are used as working space and freed.
// `names` are the model's parameter names (nwp-v1-1h-2500m unless given).
Result<GridDocument> read_grid_document(std::string bytes, const ForecastGrid* grid = nullptr,
                                        const ParameterNames& names = V1_GRID_PARAMETERS);

// The two readers behind read_grid_document, also for the benchmark and the tests:
// RapidJSON alone, fast, which stops on some texts that the system's JSON reader accepts (a
// leading byte order mark, the time axis after the features when a grid is given) and has error
// texts of its own; the bytes may be changed on success, not on failure.
Result<GridDocument> read_grid_document_rapidjson(std::string& bytes, const ForecastGrid* grid = nullptr,
                                                 const ParameterNames& names = V1_GRID_PARAMETERS);
// nlohmann's SAX interface alone, which decides and words every fault; never into cubes.
Result<GridDocument> read_grid_document_nlohmann(const std::string& bytes,
                                                 const ParameterNames& names = V1_GRID_PARAMETERS);

// Lays every feature of a document read without a grid on the grid, in document order.
void fill_cubes(ForecastCubes& cubes, const ForecastGrid& grid, const GridDocument& doc);
