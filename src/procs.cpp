/*
 * Runs a fixed series of commands against the station's own modem and turns the replies into a
 * station description and a pass or fail record. Each reply goes through one helper that files
 * refusals and silences by command name, while three replies are also kept whole because they
 * alone decide the verdict. A failed command does not stop the series. The record is built last,
 * as it reads everything gathered before.
 */
#include "procs.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::procs {
namespace {

// The version text of a VERSION reply line: the line without its leading "VERSION" words
// (repeated ones included), trimmed; a line not beginning with the word is kept whole, trimmed.
std::string version_text(std::string_view line) {
    // The words come off before the blanks are trimmed, so "VERSION 4.1 \r\n" gives "4.1".
    constexpr std::string_view kWord = "VERSION";
    while (line.starts_with(kWord))
        line.remove_prefix(kWord.size());
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = line.find_first_not_of(kSpace);
    // Nothing but blanks is left, for example after a bare "VERSION". Without this return, substr
    // would throw on the npos position.
    if (first == std::string_view::npos) return {};
    const auto last = line.find_last_not_of(kSpace);
    return std::string(line.substr(first, last - first + 1));
}

bool is_wrong_or_none(const Reply& reply) {
    return reply.kind == Reply::Kind::Wrong || reply.kind == Reply::Kind::NoReply;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

// What the Interface test learns while its commands run.
struct Findings {
    std::vector<std::string> wrong;
    std::vector<std::string> noreply;
    std::vector<std::string> caps;
    // These three hold default replies until their commands have run, so failures() makes sense
    // only after that.
    Reply version;
    Reply mycall;
    Reply listen;
};

// Sends one command, files its reply under `name`, and gives the reply.
Reply ask(StationState& station, Findings& found, std::string_view name, std::string_view cmd) {
    Reply reply = station.command(cmd, kInterfaceReplySecs);
    file_reply(name, reply, found.wrong, found.noreply);
    return reply;
}

// The reasons a record fails, in the order the note gives them; none for a passing record.
std::vector<std::string> failures(const Findings& found) {
    std::vector<std::string> items;
    if (is_wrong_or_none(found.version)) {
        items.push_back(fmt::format("VERSION: {}", found.version.to_text()));
    }
    if (!found.mycall.is_ok()) items.push_back(fmt::format("MYCALL: {}", found.mycall.to_text()));
    if (!found.listen.is_ok()) items.push_back(fmt::format("LISTEN: {}", found.listen.to_text()));
    return items;
}

// The lists are written even when empty. A failure note takes precedence over the note on WRONG
// answers: if only BW is refused, the record passes with the note "answered WRONG (recorded): BW".
Record interface_record(const Findings& found, const std::string& version, bool listening) {
    const Role role = listening ? Role::Listener : Role::Caller;
    const auto problems = failures(found);
    Record record = Record::make(1, listening ? "l" : "c", role, 1,
                                 problems.empty() ? Status::Pass : Status::Fail);
    record.set_str("ver", version);
    record.set_string("wrong", joined(found.wrong, ","));
    record.set_string("noreply", joined(found.noreply, ","));
    record.set_string("caps", joined(found.caps, ","));
    if (!problems.empty()) {
        record.set_string("note", joined(problems, ", "));
    } else if (!found.wrong.empty()) {
        record.set_string("note",
                          fmt::format("answered WRONG (recorded): {}", joined(found.wrong, ", ")));
    }
    return record;
}

}  // namespace

void file_reply(std::string_view name, const Reply& reply, std::vector<std::string>& wrong,
                std::vector<std::string>& noreply) {
    if (reply.kind == Reply::Kind::Wrong) wrong.emplace_back(name);
    if (reply.kind == Reply::Kind::NoReply) noreply.emplace_back(name);
}

std::pair<StationInfo, Record> run_interface(StationState& station, const Config& settings,
                                             bool listening) {
    Findings found;
    found.version = ask(station, found, "VERSION", "VERSION");
    // Any reply other than Text leaves the version empty, even an Ok that passes.
    const std::string version =
        found.version.kind == Reply::Kind::Text ? version_text(found.version.text) : std::string();
    found.mycall = ask(station, found, "MYCALL", fmt::format("MYCALL {}", settings.mycall));
    found.listen = ask(station, found, "LISTEN", listening ? "LISTEN ON" : "LISTEN OFF");
    if (ask(station, found, "COMPRESSION", "COMPRESSION OFF").is_ok()) found.caps.push_back("comp");
    if (settings.mode == Mode::Hf) {
        // The first configured bandwidth is tried, or 2300 if none is set. In other modes BW is
        // not sent, so it shows up neither as a capability nor as a refusal.
        const std::uint32_t bw = settings.bandwidths.empty() ? 2300 : settings.bandwidths.front();
        if (ask(station, found, "BW", fmt::format("BW{}", bw)).is_ok()) found.caps.push_back("bw");
    }
    // The result is kept because the second LISTEN ON below depends on it.
    const bool chat_off = ask(station, found, "CHAT", "CHAT OFF").is_ok();
    if (chat_off) found.caps.push_back("chat");
    const Reply clean = ask(station, found, "CLEANTXBUFFER", "CLEANTXBUFFER");
    // This command proves itself by a Text reply that begins with its own name, such as
    // "CLEANTXBUFFER BUFFEREMPTY"; a plain Ok does not earn the capability.
    if (clean.kind == Reply::Kind::Text && clean.text.starts_with("CLEANTXBUFFER")) {
        found.caps.push_back("clean");
    }
    // Once chat mode is settled the listener's modem is told once more to listen; the reply
    // changes nothing.
    if (listening && chat_off) station.command("LISTEN ON", kInterfaceReplySecs);

    StationInfo info;
    info.call = settings.mycall;
    info.version = version;
    // Copied and not moved, because interface_record still reads found.caps in the return
    // statement.
    info.caps = found.caps;
    info.qm = 1;
    for (std::uint8_t test = 1; test <= 16; ++test)
        info.tests.push_back(test);
    return {std::move(info), interface_record(found, version, listening)};
}

}  // namespace quillmere::procs
