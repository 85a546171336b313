#include "sound/cycle_meter.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace mivora::sound {
namespace {

using namespace std::chrono_literals;

// What the sound thread saw: the device had taken `frames` more than at its look before, `at`
// after the stream started (where it looked first, and saw nothing taken yet).
struct Seen {
    std::chrono::microseconds at;
    std::uint64_t frames;
};

struct Case {
    std::string name;
    std::vector<Seen> seen;
    std::uint64_t largest; // what the meter must tell
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// At 48 kHz, 512 frames last 10.67 ms, 2048 frames 42.67 ms and 4096 frames 85.33 ms.
const std::vector<Case> cases{
    {"WholeCyclesEachSeenAtOnce", {{1ms, 2048}, {43ms, 0}, {44ms, 2048}, {86ms, 2048}}, 2048},
    {"TheRestOfACycleUnderWayFirst", {{1ms, 300}, {43ms, 0}, {44ms, 2048}}, 2048},
    // PipeWire's plugin hands a cycle over 600 frames at a time; a busy machine let the sound
    // thread look between the pieces.
    {"ACycleSeenInTwoPieces", {{1ms, 1200}, {2ms, 848}, {43ms, 0}, {44ms, 2048}}, 2048},
    {"EveryCycleSeenInPieces",
     {{1ms, 600}, {2ms, 1800}, {9ms, 1696}, {86ms, 0}, {87ms, 1200}, {88ms, 2896}},
     4096},
    {"APieceFirstThenTheRestLate", {{1ms, 600}, {9ms, 3496}}, 4096},
    // Cycles that follow one another on time never add up, however late or early the thread
    // looks, nor when it looks only once a cycle or later still.
    {"CyclesSeenLateOrEarly",
     {{5ms, 2048}, {43ms, 2048}, {90ms, 2048}, {128ms, 2048}, {220ms, 4096}},
     2048},
    {"TwoSeenAtOnceAfterALateLook",
     {{1ms, 512}, {11ms, 512}, {12ms, 0}, {22ms, 512}, {41ms, 1024}, {52ms, 512}},
     512},
    // A server that fell behind takes two cycles at once: counted as one, of both.
    {"AServerCatchingUp", {{1ms, 1024}, {21ms, 0}, {22ms, 1024}, {79ms, 0}, {81ms, 2048}}, 2048},
    // ... and neither catching up again nor the cycle on time after it makes it three. Cycles
    // are due every 10.67 ms; two were late, and came with the next.
    {"CatchingUpAgain",
     {{1ms, 512},
      {11670us, 512},
      {22330us, 512},
      {33ms, 0},
      {42ms, 0},
      {43670us, 1024},
      {54330us, 512},
      {65ms, 0},
      {75ms, 0},
      {75670us, 1024},
      {86330us, 512}},
     1024},
    // Cycles shorter than the time between two looks cannot be told from a steady stream.
    {"CyclesShorterThanTheLooksTellNothing", {{1ms, 64}, {3ms, 64}, {4ms, 64}, {6ms, 64}}, 0},
};

class CycleMeterCase : public ::testing::TestWithParam<Case> {};

TEST_P(CycleMeterCase, TellsTheMostTakenAtOnce) {
    CycleMeter meter(48000);
    const auto start = CycleMeter::Clock::now();
    std::uint64_t taken = 0;
    meter.saw(taken, start);
    for (const Seen& seen : GetParam().seen)
        meter.saw(taken += seen.frames, start + seen.at);
    EXPECT_EQ(meter.largest(), GetParam().largest);
}

INSTANTIATE_TEST_SUITE_P(, CycleMeterCase, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

TEST(CycleMeter, CountsTheCyclesBegunAndStartsAfreshWithTheStream) {
    CycleMeter meter(48000);
    const auto start = CycleMeter::Clock::now();
    meter.saw(0, start);
    EXPECT_EQ(meter.largest(), 0u);
    EXPECT_EQ(meter.cycles(), 0u);
    meter.saw(1200, start + 1ms);
    meter.saw(2048, start + 2ms);
    EXPECT_EQ(meter.cycles(), 1u);
    meter.saw(2048, start + 43ms);
    meter.saw(4096, start + 44ms);
    EXPECT_EQ(meter.cycles(), 2u);
    // The stream stopped and started again: its first take is not compared with the old looks,
    // and what was learned stays.
    meter.restart();
    meter.saw(100, start + 45ms);
    meter.saw(700, start + 46ms);
    EXPECT_EQ(meter.largest(), 2048u);
    EXPECT_EQ(meter.cycles(), 3u);
}

} // namespace
} // namespace mivora::sound
