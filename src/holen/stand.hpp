// When the service last reached each upstream: the time of its last success, and of its last
// failure with the error text. One small record per process behind its own mutex, written by
// the fetch paths (radar frame list, forecast pass, base-map tiles and their renewals, the
// nowcast) and read by /status.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class Upstream { radar, forecast, tiles, nowcast };

struct UpstreamState {
    std::optional<std::int64_t> ok;      // Unix seconds of the last success
    std::optional<std::int64_t> failed;  // Unix seconds of the last failure
    std::string error;                   // the last failure's text; empty for none
    std::optional<std::int64_t> run;     // the forecast model's run (reference time) last read
};

struct UpstreamStates {
    UpstreamState radar;
    UpstreamState forecast;
    UpstreamState tiles;
    UpstreamState nowcast;
};

void record_success(Upstream upstream, std::int64_t now);
void record_failure(Upstream upstream, std::int64_t now, const std::string& error);
// The reference time of the forecast model's run that the last answer came from.
void record_forecast_run(std::int64_t run);

// A copy of the record as it is now.
UpstreamStates upstream_states();
// Forgets everything (tests).
void reset_upstream_states();
