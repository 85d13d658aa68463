/*
 * Maps configured names to enum values by exact comparison; grid_format() and forecast_model()
 * read their setting and pass it through these lookups, so an unknown name comes back as an error
 * quoting it and the known names.
 */
#include "arome/modell.hpp"

#include "holen/upstream.hpp"
#include "gemein/text.hpp"

Result<ForecastModel> model_from_name(std::string_view name) {
    if (name == MODEL_V2_NAME) return ForecastModel::nwp_v2;
    if (name == MODEL_V1_NAME) return ForecastModel::nwp_v1;
    return fail(fill("unbekanntes Vorhersagemodell \"{}\" (bekannt: {}, {})", to_utf8_lossy(name), MODEL_V2_NAME,
                     MODEL_V1_NAME));
}

Result<GridFormat> grid_format_from_name(std::string_view name) {
    if (name == FORMAT_NETCDF_NAME) return GridFormat::netcdf;
    if (name == FORMAT_GEOJSON_NAME) return GridFormat::geojson;
    return fail(fill("unbekanntes Gitterformat \"{}\" (bekannt: {}, {})", to_utf8_lossy(name), FORMAT_NETCDF_NAME,
                     FORMAT_GEOJSON_NAME));
}

Result<GridFormat> grid_format() { return grid_format_from_name(geosphere_format_setting()); }

Result<ForecastModel> forecast_model() { return model_from_name(geosphere_model_setting()); }

// Discards the error text, so code that must report a bad setting calls forecast_model().
ForecastModel forecast_model_in_use() { return forecast_model().value_or(ForecastModel::nwp_v2); }
