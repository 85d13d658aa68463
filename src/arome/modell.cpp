#include "arome/modell.hpp"

#include "holen/upstream.hpp"
#include "text.hpp"

Result<ForecastModel> model_from_name(std::string_view name) {
    if (name == MODEL_V2_NAME) return ForecastModel::nwp_v2;
    if (name == MODEL_V1_NAME) return ForecastModel::nwp_v1;
    return fail(fill("unbekanntes Vorhersagemodell \"{}\" (bekannt: {}, {})", to_utf8_lossy(name), MODEL_V2_NAME,
                     MODEL_V1_NAME));
}

Result<ForecastModel> forecast_model() { return model_from_name(geosphere_model_setting()); }

ForecastModel forecast_model_in_use() { return forecast_model().value_or(ForecastModel::nwp_v2); }
