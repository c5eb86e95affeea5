#pragma once

// quillmere's command line: the command with its subcommands `listen` and `call`, and the
// settings it builds from an optional settings file and the options that replace its keys.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caller.hpp"
#include "config.hpp"
#include "util/result.hpp"

namespace quillmere::cli_main {

inline constexpr const char* kVersion = "0.1.28";

enum class CliSubcommand { Listen, Call };

// The options both subcommands take; absent means not given (none has a parser default).
struct Common {
    std::optional<std::string> config;
    std::optional<std::string> mycall;
    std::optional<std::string> mode;
    std::optional<std::string> modem;
    std::optional<std::string> kiss;
    std::optional<std::vector<std::uint32_t>> bw;
    std::optional<std::string> out;
    std::optional<std::string> state_dir;
    std::optional<std::uint32_t> connect_secs;
    std::optional<std::uint32_t> resume_wait_secs;
    std::optional<std::uint32_t> link_silence_secs;
    bool json = false;
    bool quiet = false;
};

struct Listen {
    bool once = false;
    std::optional<double> max_wait;
};

struct Call {
    std::optional<std::string> theircall;
    std::optional<std::string> tests;
    std::optional<std::uint32_t> speed_secs;
    std::optional<std::uint32_t> busy_wait_secs;
    std::optional<std::uint64_t> seed;
    // Given without a value: "latest".
    std::optional<std::string> resume;
    std::optional<std::uint64_t> small;
    std::optional<std::uint32_t> small_secs;
    std::optional<std::uint64_t> large;
    std::optional<std::uint32_t> large_secs;
    std::optional<std::string> noanswer_call;
    std::optional<std::uint32_t> chat_lines;
    std::optional<double> chat_gap_secs;
};

// Everything the command line says. The parser writes into it while it parses, so it must
// outlive the command built over it.
struct Cli {
    std::optional<CliSubcommand> subcommand;
    Common common;
    Listen listen;
    Call call;
};

// The command with both subcommands, whose options fill `cli` when it parses.
std::unique_ptr<CLI::App> build_command(Cli& cli);
// Declares `listen` and `call` with their options on the command.
void build_subcommands(CLI::App& app, Cli& cli);

// The settings file (or the defaults), then every given common option in place of its key.
Result<Config> apply_common_options(const Common& common);
// The call options in place of their keys.
Result<void> apply_call_options(const Call& call, Config& config);
// The session choice that `--resume` makes.
ResumeSel resume_choice(const Call& call);

}  // namespace quillmere::cli_main
