#pragma once

#include <expected>
#include <string>

namespace quillmere {

// An operation that can fail returns its value or the error text the system shows.
template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the error side, so call sites read `return fail("...")`.
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace quillmere
