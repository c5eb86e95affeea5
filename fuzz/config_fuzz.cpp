// Feeds arbitrary bytes to the settings reader. Whenever they read as a record, the written text
// of that record must read back as an equal record, and writing it again must give the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = quillmere::config::load_config(text);
    if (!config) return 0;
    const auto written = quillmere::config::config_to_toml(*config);
    if (!written) {
        std::fprintf(stderr, "a record read from text does not write: %s\n",
                     written.error().c_str());
        std::abort();
    }
    const auto again = quillmere::config::load_config(*written);
    if (!again) {
        std::fprintf(stderr, "written settings do not read back: %s\n%s\n", again.error().c_str(),
                     written->c_str());
        std::abort();
    }
    // NaN never equals itself; compare the rest of the record.
    auto a = *again;
    auto b = *config;
    if (std::isnan(a.chat_gap_secs) && std::isnan(b.chat_gap_secs))
        a.chat_gap_secs = b.chat_gap_secs = 0;
    if (!(a == b)) {
        std::fprintf(stderr, "written settings read back different:\n%s\n", written->c_str());
        std::abort();
    }
    if (quillmere::config::config_to_toml(*again) != written) {
        std::fprintf(stderr, "writing is not stable:\n%s\n", written->c_str());
        std::abort();
    }
    return 0;
}
