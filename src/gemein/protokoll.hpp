// Log lines: fixed German templates on standard error, one whole line per call.
#pragma once

#include <string_view>

// Writes the line and a '\n' with a single write(2), so lines of different threads stay whole.
void log_line(std::string_view line);
