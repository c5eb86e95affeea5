#include "session_file.hpp"

namespace quillmere::session {

std::string session_file_name(std::string_view sid, Role role) {
    return "session-" + std::string(sid) + "-" + std::string(ledger::word(role)) + ".json";
}

std::string session_to_json(const SessionFile&) {
    return {};
}

Result<SessionFile> parse_session_json(std::string_view) {
    return fail("not yet");
}

Result<void> save_session(const SessionFile&, const std::filesystem::path&) {
    return fail("not yet");
}

std::optional<SessionFile> load_session(const std::filesystem::path&, std::string_view, Role) {
    return std::nullopt;
}

std::optional<SessionFile> find_resumable_session(const std::filesystem::path&, std::string_view) {
    return std::nullopt;
}

}  // namespace quillmere::session
