/*
 * Turns the command line into one run of the peer and an exit status: 2 when the options or the
 * opening fail, otherwise what the play returns.
 */
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "peer.hpp"

int main(int argc, char** argv) {
    using namespace quillmere;
    // Writing to a connection the other end has closed then gives an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto options = peer::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "qm-peer: %s\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(peer::usage_text().c_str(), stdout);
        return 0;
    }
    auto opened = peer::Peer::open(*options);
    if (!opened) {
        std::fprintf(stderr, "qm-peer: %s\n", opened.error().c_str());
        return 2;
    }
    return options->calls() ? peer::play_caller(*opened) : peer::play_listener(*opened);
}
