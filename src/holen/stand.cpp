#include "holen/stand.hpp"

#include <mutex>

namespace {

struct Record {
    std::mutex mutex;
    UpstreamStates states;
};

Record& record() {
    static Record* const r = new Record;
    return *r;
}

UpstreamState& state_of(UpstreamStates& states, Upstream upstream) {
    switch (upstream) {
    case Upstream::radar: return states.radar;
    case Upstream::forecast: return states.forecast;
    case Upstream::tiles: return states.tiles;
    case Upstream::nowcast: break;
    }
    return states.nowcast;
}

}  // namespace

void record_success(Upstream upstream, std::int64_t now) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    state_of(r.states, upstream).ok = now;
}

void record_failure(Upstream upstream, std::int64_t now, const std::string& error) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    UpstreamState& s = state_of(r.states, upstream);
    s.failed = now;
    s.error = error;
}

void record_forecast_run(std::int64_t run) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.states.forecast.run = run;
}

UpstreamStates upstream_states() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.states;
}

void reset_upstream_states() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.states = {};
}
