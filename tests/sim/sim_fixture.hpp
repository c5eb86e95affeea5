#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/sim_host.hpp"
#include "support/sim_process.hpp"

namespace quillmere::testing {

// A simulator with a host on each of its first two modems, "a" (calls A1AAA) and "b" (B2BBB).
class SimPairTest : public ::testing::Test {
 protected:
    void start(const SimConfig& config = {}) {
        auto started = SimProcess::start(config);
        ASSERT_TRUE(started) << started.error();
        sim.emplace(std::move(*started));
        auto host_a = SimHost::connect(sim->modem("a"));
        ASSERT_TRUE(host_a) << host_a.error();
        auto host_b = SimHost::connect(sim->modem("b"));
        ASSERT_TRUE(host_b) << host_b.error();
        a.emplace(std::move(*host_a));
        b.emplace(std::move(*host_b));
        ASSERT_EQ(a->command("MYCALL A1AAA"), "OK");
        ASSERT_EQ(b->command("MYCALL B2BBB"), "OK");
        ASSERT_TRUE(a->wait_for("REGISTERED A1AAA"));
        ASSERT_TRUE(b->wait_for("REGISTERED B2BBB"));
    }

    // a calls b, which listens; both report the link.
    void link() {
        ASSERT_EQ(b->command("LISTEN ON"), "OK");
        ASSERT_EQ(a->command("CONNECT A1AAA B2BBB"), "OK");
        ASSERT_TRUE(a->wait_for("CONNECTED A1AAA B2BBB"));
        ASSERT_TRUE(b->wait_for("CONNECTED A1AAA B2BBB"));
    }

    std::optional<SimProcess> sim;
    std::optional<SimHost> a;
    std::optional<SimHost> b;
};

// The fast default configuration with further options, another rate or other modems.
inline SimConfig sim_config(std::vector<std::string> extra, double rate = 20000,
                            std::vector<std::string> modems = {"a:hf", "b:hf"}) {
    SimConfig config;
    config.extra = std::move(extra);
    config.rate = rate;
    config.modems = std::move(modems);
    return config;
}

inline std::string random_bytes(std::size_t count, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen() & 0xFF);
    return bytes;
}

}  // namespace quillmere::testing
