// quillmere: runs one station of a field test, as the listener or the caller, on the main
// thread. Exit status 0: every reported session finished with both stations' tables confirmed
// equal, and passed or skipped every test; 1: a reported session counts a failed or interrupted
// test, did not finish, or its tables were not confirmed equal; 2: the command line, the
// settings or the run's start failed. No signal handling: an interrupt ends the process by the
// system's default action.

#include <fmt/format.h>
#include <atomic>
#include <cstdio>
#include <memory>
#include <span>
#include <string_view>

#include "caller.hpp"
#include "command_line.hpp"
#include "listener.hpp"
#include "output.hpp"

namespace quillmere::cli_main {
namespace {

constexpr int kStatusRefused = 2;

int refuse(std::string_view error) {
    std::fputs(fmt::format("quillmere: {}\n", error).c_str(), stderr);
    return kStatusRefused;
}

// The parser's messages as one line each; help and version go to standard output.
int parse_failure(CLI::App& app, const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    // The message repeats what was typed, which may hold a line end.
    return refuse(fmt::format("{} (run with --help for more)", shown(error.what())));
}

int run_listener(const Cli& cli, Config config, const CliSink& sink, const StopFlag& stop) {
    CliSessionCallback callback{config.out, std::make_shared<std::atomic<std::int32_t>>(0),
                                cli.common.json};
    ListenOptions options;
    options.max_wait = cli.listen.max_wait;
    options.on_session = callback.to_callback();
    options.once = cli.listen.once;
    auto sessions = listener::run(std::move(config), options, sink.to_sink(), stop);
    if (!sessions) return refuse(sessions.error());
    return callback.exit_status->load();
}

int run_caller(const Cli& cli, Config config, const CliSink& sink, const StopFlag& stop) {
    const std::string out = config.out;
    auto session = caller::run(std::move(config), resume_choice(cli.call), sink.to_sink(), stop);
    if (!session) return refuse(session.error());
    return write_session_output(*session, out, cli.common.json);
}

}  // namespace

int run(std::span<char*> args) {
    Cli cli;
    auto app = build_command(cli);
    if (args.size() <= 1) {
        std::fputs(app->help().c_str(), stderr);
        return kStatusRefused;
    }
    try {
        app->parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError& error) {
        return parse_failure(*app, error);
    }

    auto config = apply_common_options(cli.common);
    if (!config) return refuse(config.error());
    if (cli.subcommand == CliSubcommand::Call) {
        if (auto applied = apply_call_options(cli.call, *config); !applied) {
            return refuse(applied.error());
        }
    }

    const StopFlag stop;
    const CliSink sink{cli.common.quiet, cli.common.json};
    if (cli.subcommand == CliSubcommand::Listen) {
        return run_listener(cli, std::move(*config), sink, stop);
    }
    return run_caller(cli, std::move(*config), sink, stop);
}

}  // namespace quillmere::cli_main

int main(int argc, char** argv) {
    return quillmere::cli_main::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
