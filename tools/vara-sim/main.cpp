/*
 * Builds a simulator from the command line, prints its addresses and `ready`, then runs its loop.
 * Exit status 2 means refused options, 1 a failure to open the ports.
 */
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "options.hpp"
#include "simulator.hpp"

int main(int argc, char** argv) {
    using namespace quillmere;
    // Writing to a closed pipe then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Reading the terminal from the background then fails instead of stopping the process.
    std::signal(SIGTTIN, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto options = sim::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "vara-sim: %s\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(sim::usage_text().c_str(), stdout);
        return 0;
    }
    auto simulator = sim::Simulator::create(*options);
    if (!simulator) {
        std::fprintf(stderr, "vara-sim: %s\n", simulator.error().c_str());
        return 1;
    }
    std::fputs((*simulator)->address_lines().c_str(), stdout);
    std::fputs("ready\n", stdout);
    // Piped output is block-buffered, so without this a waiting parent process would not see
    // `ready`.
    std::fflush(stdout);
    (*simulator)->run();
    return 0;
}
