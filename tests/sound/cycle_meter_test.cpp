#include "sound/cycle_meter.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace mivora::sound {
namespace {

using namespace std::chrono_literals;

// What the sound thread saw: the device had taken `frames` more, `at` after it began looking.
struct Seen {
    std::chrono::microseconds at;
    std::uint64_t frames;
};

struct Case {
    std::string name;
    std::vector<Seen> seen;
    std::uint64_t cycle; // what the meter must tell
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// At 48 kHz, 2048 frames last 42.67 ms and 4096 frames 85.33 ms.
const std::vector<Case> cases{
    {"WholeCyclesEachSeenAtOnce", {{1ms, 2048}, {44ms, 2048}, {86ms, 2048}}, 2048},
    {"TheRestOfACycleUnderWayFirst", {{1ms, 300}, {44ms, 2048}, {86ms, 2048}}, 2048},
    // PipeWire's plugin hands a cycle over 600 frames at a time; a busy machine let the sound
    // thread look between the pieces.
    {"ACycleSeenInTwoPieces", {{1ms, 1200}, {2ms, 848}, {44ms, 2048}}, 2048},
    {"EveryCycleSeenInPieces",
     {{1ms, 600}, {2ms, 1800}, {9ms, 1696}, {87ms, 1200}, {88ms, 2896}},
     4096},
    {"APieceFirstThenTheRestLate", {{1ms, 600}, {9ms, 3496}, {87ms, 600}, {95ms, 3496}}, 4096},
    // Cycles that follow one another on time are never added up, even seen a little late.
    {"CyclesSeenLateOrEarly", {{5ms, 2048}, {43ms, 2048}, {90ms, 2048}, {128ms, 2048}}, 2048},
    // A server that fell behind takes two cycles at once: counted as one, of both.
    {"AServerCatchingUp", {{1ms, 1024}, {22ms, 1024}, {80ms, 1024}, {81ms, 1024}}, 2048},
    {"SmallCyclesOfAnotherClient", {{1ms, 64}, {3ms, 64}, {4ms, 64}, {6ms, 64}}, 64},
};

class CycleMeterCase : public ::testing::TestWithParam<Case> {};

TEST_P(CycleMeterCase, TellsTheCycle) {
    CycleMeter meter(48000);
    const auto start = CycleMeter::Clock::now();
    for (const Seen& seen : GetParam().seen)
        meter.took(seen.frames, start + seen.at);
    EXPECT_EQ(meter.largest(), GetParam().cycle);
}

INSTANTIATE_TEST_SUITE_P(, CycleMeterCase, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

TEST(CycleMeter, CountsTheCyclesBegun) {
    CycleMeter meter(48000);
    const auto start = CycleMeter::Clock::now();
    EXPECT_EQ(meter.largest(), 0u);
    meter.took(0, start);
    EXPECT_EQ(meter.cycles(), 0u);
    meter.took(1200, start + 1ms);
    meter.took(848, start + 2ms);
    EXPECT_EQ(meter.cycles(), 1u);
    meter.took(2048, start + 44ms);
    EXPECT_EQ(meter.cycles(), 2u);
}

} // namespace
} // namespace mivora::sound
