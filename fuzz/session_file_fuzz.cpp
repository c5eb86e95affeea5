// Feeds arbitrary bytes to the session-file reader. Whenever they read as a session, writing that
// session out and reading the text back must give an equal session.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "session_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto file = quillmere::session::parse_session_json(text);
    if (!file) return 0;
    const std::string written = quillmere::session::session_to_json(*file);
    const auto again = quillmere::session::parse_session_json(written);
    if (!again) {
        std::fprintf(stderr, "written session does not read back: %s\n%s\n", again.error().c_str(),
                     written.c_str());
        std::abort();
    }
    if (!(*again == *file)) {
        std::fprintf(stderr, "written session reads back different:\n%s\n", written.c_str());
        std::abort();
    }
    if (quillmere::session::session_to_json(*again) != written) {
        std::fprintf(stderr, "writing is not stable:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
