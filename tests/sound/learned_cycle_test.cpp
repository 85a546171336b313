#include "sound/learned_cycle.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace mivora::sound {
namespace {

using namespace std::chrono_literals;

// A stretch of a stream's life: the server taking `catch_up` frames at once (catching up after a
// stall), then `cycles` server cycles of 256 frames on time (5.33 ms apart at 48 kHz, each seen
// taken between two looks), then the server found waiting for `waited` frames; then, if `stops`,
// the stream stops and rests a second.
struct Stretch {
    int cycles = 0;
    std::uint64_t catch_up = 0;
    std::uint64_t waited = 0;
    bool stops = false;
};

struct Case {
    std::string name;
    std::size_t opened_with;
    std::vector<Stretch> life;
    std::size_t learned;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::vector<Stretch> times(int count, const std::vector<Stretch>& stretches) {
    std::vector<Stretch> all;
    for (int i = 0; i < count; ++i)
        all.insert(all.end(), stretches.begin(), stretches.end());
    return all;
}

std::vector<Stretch> operator+(std::vector<Stretch> a, const std::vector<Stretch>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Half a second of cycles of 256 frames is 94 of them: a window. (A catch-up followed at once by
// cycles on time counts with some of them, as the meter counts it: the rows rest after one.)
const std::vector<Case> cases{
    {"WhatTheProbeFoundWhileNothingMoreIsSeen", 256, {{400}}, 256},
    {"ACatchUpRaisesItAtOnce", 256, {{0, 4000}}, 4000},
    {"ItHoldsThroughTheWindowAfter", 256, {{0, 4000, 0, true}, {180}}, 4000},
    {"ItComesBackDownOnceTwoWindowsHaveNotSeenIt", 256, {{0, 4000, 0, true}, {300}}, 256},
    {"FiveStallsInARowComeBackDownAllTheSame", 256,
     times(5, {{20, 9000}}) + std::vector<Stretch>{{300}}, 256},
    {"NeverBelowWhatTheProbeFound", 1024, {{0, 4000, 0, true}, {400}}, 1024},
    {"NeverAboveTheBuffer", 256, {{0, 20000}}, 9600},
    // A server that waits for more at every start (pipewire-pulse at long fixed cycles) is seen
    // doing so in every window: the lead stays.
    {"AWaitSeenInEveryWindowStays", 256, times(12, {{40, 0, 1400, true}}), 1400},
    // Only time the stream runs counts: rests between effects lower nothing.
    {"RestsBetweenEffectsAreNoEvidence", 256,
     std::vector<Stretch>{{0, 4000, 0, true}} + times(8, {{20, 0, 0, true}}), 4000},
};

class LearnedCycleCase : public ::testing::TestWithParam<Case> {};

TEST_P(LearnedCycleCase, FollowsTheEvidence) {
    const Case& c = GetParam();
    LearnedCycle learned(48000, c.opened_with, 9600);
    auto at = LearnedCycle::Clock::now();
    std::uint64_t taken = 0;
    const auto cycle_time = std::chrono::microseconds(5333);
    for (const Stretch& stretch : c.life) {
        if (stretch.catch_up > 0) {
            learned.saw(taken, at);
            taken += stretch.catch_up;
            learned.saw(taken, at + 100us);
            at += cycle_time;
        }
        for (int i = 0; i < stretch.cycles; ++i) {
            learned.saw(taken, at);
            taken += 256;
            learned.saw(taken, at + 100us);
            at += cycle_time;
        }
        if (stretch.waited > 0) learned.waited_for(stretch.waited);
        if (stretch.stops) {
            learned.restarted();
            taken = 0;
            at += 1s;
        }
    }
    EXPECT_EQ(learned.frames(), c.learned);
}

INSTANTIATE_TEST_SUITE_P(, LearnedCycleCase, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace mivora::sound
