#include "config.hpp"

namespace quillmere::config {

Result<Config> load_config(std::string_view text) {
    if (text.empty()) return default_config();
    return fail("config: reading settings is not ready yet");
}

Result<std::string> sizes_to_toml(const Sizes&) {
    return std::string("[sizes]\n");
}

Result<std::string> config_to_toml(const Config&) {
    return fail("writing settings is not ready yet");
}

}  // namespace quillmere::config
