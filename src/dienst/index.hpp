// The index document: radar and forecast frames with labels, the forecast image bounds.
#pragma once

#include <cstdint>
#include <string>

#include "dienst/antwort.hpp"

// Route /index.json.
Response serve_index();
