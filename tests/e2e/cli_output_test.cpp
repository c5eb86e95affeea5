// What `quillmere` prints when the other station sends texts with control characters: every
// such character reaches the terminal as an escape, so the other station can neither break a
// line nor drive the operator's terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cli_process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {
namespace {

// The first byte that is a control character other than a line end, or npos.
std::size_t first_control(const std::string& text) {
    const auto at = std::find_if(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\n') || byte == 0x7f;
    });
    return at == text.end() ? std::string::npos : static_cast<std::size_t>(at - text.begin());
}

TEST(Output, ControlCharactersOfTheOtherStationAreEscaped) {
    TempDir dir;
    auto sim = SimProcess::start();
    ASSERT_TRUE(sim) << sim.error();
    auto listener =
        CliProcess::start({"listen", "--once", "--max-wait", "120", "--mycall", "N0LIS", "--modem",
                           sim->modem("a").cmd, "--out", (dir.path() / "out").string()});
    // Its callsign and its records' notes hold CR, LF and other control bytes.
    auto peer = CliProcess::start_program(
        std::filesystem::path(QUILLMERE_BINARY_DIR) / "tools" / "qm-peer" / "qm-peer",
        {"--modem", sim->modem("b").cmd, "--mycall", "N0PEE", "--call", "N0LIS", "--lies",
         "bad-call,records", "--secs", "120"});
    CliProcess::finish_all({&listener, &peer}, 180);
    ASSERT_TRUE(listener.ended());
    EXPECT_EQ(listener.result().signal, 0);
    // Its session counts a failed test.
    EXPECT_EQ(listener.result().status, 1) << listener.err();

    const std::string& out = listener.out();
    EXPECT_EQ(first_control(out), std::string::npos) << out;
    EXPECT_EQ(first_control(listener.err()), std::string::npos) << listener.err();
    // The lying texts were shown, escaped, in record lines and in the results table.
    const std::string escaped = "ZQX\\r\\nABORT";
    std::size_t shown = 0;
    for (auto at = out.find(escaped); at != std::string::npos; at = out.find(escaped, at + 1)) {
        ++shown;
    }
    EXPECT_GE(shown, 2u) << out;
}

}  // namespace
}  // namespace quillmere::testing
