#include "gemein/protokoll.hpp"

#include <unistd.h>

#include <string>

#include "gemein/deskriptor.hpp"

void log_line(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    (void)write_fully(STDERR_FILENO, buf.data(), buf.size());  // a log line that cannot be written is lost
}
