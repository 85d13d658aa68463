// Results and errors as values, shared by every subsystem.
//
// A fallible operation returns Result<T>: the value, or an Error whose text is one line that
// already names what failed ("holen gescheitert: {url} ({cause})"). Callers add their own context
// word in front and only the outermost caller logs it or turns it into a reply.
#pragma once

#include <expected>
#include <string>
#include <utility>

struct Error {
    std::string text;
    // For a refusal that passes by itself (a request budget spent): the seconds until trying
    // again makes sense; 0 for every other failure.
    long retry_after_secs = 0;
    // The HTTP status of an answer that failed by its status (400 or more); 0 for every other failure.
    long status = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Nothing, or an error text.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error{std::move(text)});
}
