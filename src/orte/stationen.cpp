#include "orte/stationen.hpp"

Result<std::vector<Station>> station_list() { return fail("Stationen: noch nicht gebaut"); }
Result<StationValueMap> fetch_station_values() { return fail("Stationen: noch nicht gebaut"); }
