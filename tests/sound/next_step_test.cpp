#include "sound/next_step.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace mivora::sound {
namespace {

using namespace std::chrono_literals;
using Action = Step::Action;

const auto t0 = std::chrono::steady_clock::time_point{} + 10s;

// At 48 kHz with 5 ms periods (240 frames) and a 200 ms buffer: a stream playing an effect that
// ends at frame 4800, written 1200 ahead of the device, with room to write more.
StreamFigures playing() {
    return {.rate = 48000,
            .period = 240,
            .buffer = 9600,
            .cycle = 240,
            .drive = Drive::card,
            .running = true,
            .written = 2400,
            .taken = 1200,
            .sound_end = 4800,
            .room = 8400,
            .now = t0};
}

// The device was last seen to have taken 1200 frames, just now, as many as the clock says it
// can have taken since the stream started.
StreamMemory seen_taking() {
    return {.last_taken = 1200, .progress_at = t0, .started_at = t0 - 25ms};
}

struct Case {
    std::string name;
    StreamFigures figures;
    StreamMemory memory;
    Step step;      // what to do
    int stalls = 0; // the stalls counted after it
    std::uint64_t waited_at = UINT64_MAX;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

template <typename Change> StreamFigures with(Change change) {
    StreamFigures f = playing();
    change(f);
    return f;
}

template <typename Change> StreamMemory remembering(Change change) {
    StreamMemory m = seen_taking();
    change(m);
    return m;
}

const Step write{Action::write};
const Step stop{Action::stop};
Step wait(int ms, bool on_device = false, std::uint64_t server_waits_for = 0) {
    return {Action::wait, ms, on_device, server_waits_for};
}

const std::vector<Case> cases{
    {"WritesWhileLessThanTheLeadIsAhead", playing(), seen_taking(), write},
    {"AFreshStreamWritesTheFirstPeriod",
     with([](auto& f) { f.running = false, f.written = 0, f.taken = 0, f.room = 9600; }),
     {},
     write},
    // 40 ms ahead (1920 frames) where the stream takes back: sleeps until the excess is taken.
    {"WaitsOnceTheLeadIsAhead", with([](auto& f) { f.written = 1200 + 1920 + 240; }), seen_taking(),
     wait(6)},
    // 20 ms where it cannot: a joining effect waits behind all of it.
    {"ALeadOfHalfWhereTheStreamCannotTakeBack",
     with([](auto& f) { f.drive = Drive::server_queue, f.written = 1200 + 960; }), seen_taking(),
     wait(1)},
    // PipeWire at a cycle fixed at 2048 (as for Bluetooth) takes the cycle at once: the lead is
    // the cycle and half of it, 3072 frames, more than 40 ms.
    {"ALongServerCycleLengthensTheLead",
     with([](auto& f) { f.cycle = 2048, f.written = 1200 + 3000; }), seen_taking(), write},
    {"NoLeadBeyondTheBuffer", with([](auto& f) {
         f.cycle = 9600, f.written = 1200 + 9360, f.sound_end = 20000, f.room = 240;
     }),
     seen_taking(), wait(1)},
    {"SleepsOnTheDeviceWhileTheBufferIsFull", with([](auto& f) { f.room = 100; }), seen_taking(),
     wait(100, true)},
    // All written: a stream that takes back is let run dry, a period at a time, so that nothing
    // is left in it when it stops; then silence follows, for servers that wait for a whole
    // period before they take the rest.
    {"LetsTheDeviceTakeTheRest", with([](auto& f) { f.written = 4800; }), seen_taking(), wait(6), 0,
     1200},
    {"SilenceAfterAPeriodWithoutProgress", with([](auto& f) { f.written = 4800, f.taken = 4000; }),
     remembering([](auto& m) { m.last_taken = 4000, m.waited_at = 4000; }), write, 0, 4000},
    // Where it cannot take back, silence follows the sound at once: PipeWire's PulseAudio server
    // waits for a whole cycle before it takes the last frames.
    {"SilenceAfterTheSoundWhereTheStreamCannotTakeBack",
     with([](auto& f) { f.drive = Drive::server_queue, f.written = 4800, f.taken = 4000; }),
     seen_taking(), write},
    {"StopsOnceTheLastFrameIsTaken", with([](auto& f) { f.written = 5040, f.taken = 4800; }),
     seen_taking(), stop},
    // Stopping flushes the stream, which on PipeWire's PulseAudio server cut a piece out of
    // another stream's sound: silence follows while another sounds, up to the lead.
    {"SilenceWhileAnotherStreamSounds", with([](auto& f) {
         f.drive = Drive::server_queue, f.written = 5040, f.taken = 4800, f.others_sound = true;
     }),
     seen_taking(), write},
    {"NoMoreSilenceThanTheLeadWhileAnotherSounds", with([](auto& f) {
         f.drive = Drive::server_queue, f.written = 5760, f.taken = 4800, f.others_sound = true;
     }),
     seen_taking(), wait(1)},
    // PipeWire's PulseAudio server at a cycle fixed at 1024 or more takes nothing until more than
    // 20 ms wait: after four periods and two cycles without progress, the lead grows by what
    // waits and a period.
    {"AServerWaitingForMoreGrowsTheLead", with([](auto& f) {
         f.drive = Drive::server_queue, f.written = 2400 + 960, f.now = t0 + 25ms;
     }),
     seen_taking(), wait(1, false, 2160 + 240), 1},
    {"TwoCyclesOfWaitingBeforeALongCycleCountsAsAStall",
     with([](auto& f) { f.cycle = 2048, f.written = 1200 + 3072, f.now = t0 + 25ms; }),
     seen_taking(), wait(1)},
    // A server that stays stalled (suspended, or stopped): the loop rests on a timer, never on
    // the device (which can show room all through the stall), longer each time, up to a quarter
    // of a second.
    {"AStalledServerLetsTheLoopRest", with([](auto& f) {
         f.drive = Drive::server_queue, f.written = 2400 + 960, f.now = t0 + 25ms;
     }),
     remembering([](auto& m) { m.stalls = 3; }), wait(10, false, 2160 + 240), 4},
    {"ARestOfAQuarterSecondAtMost",
     with([](auto& f) { f.written = 1200 + 1920, f.now = t0 + 25ms; }),
     remembering([](auto& m) { m.stalls = 20; }), wait(250, false), 21},
    // Where the stream takes back, a stall lets the loop rest all the same, but the lead stays.
    {"AStallLeavesTheLeadWhereTheStreamTakesBack",
     with([](auto& f) { f.written = 1200 + 1920, f.now = t0 + 25ms; }), seen_taking(), wait(1), 1},
    // Through the pulse plugin the device may show nothing taken while the server plays: the
    // stream is kept ahead of the clock, 25 ms (1200 frames) and the lead since it started.
    {"TheClockKeepsAStreamThatCannotTakeBackFed",
     with([](auto& f) { f.drive = Drive::server_queue, f.written = 1920, f.taken = 0; }),
     remembering([](auto& m) { m.last_taken = 0; }), write},
    {"TheClockWaitsOnceTheLeadIsAheadOfIt",
     with([](auto& f) { f.drive = Drive::server_queue, f.written = 2400, f.taken = 0; }),
     remembering([](auto& m) { m.last_taken = 0; }), wait(6)},
    // The clock never says the last frame is taken: the stream stops on the device's word.
    {"TheClockDoesNotStopAStream", with([](auto& f) {
         f.drive = Drive::server_queue, f.written = 5040, f.taken = 4000, f.now = t0 + 1s;
     }),
     seen_taking(), write},
    {"TheClockIsNotLookedAtWhereTheStreamTakesBack",
     with([](auto& f) { f.written = 1200 + 1920 + 240; }),
     remembering([](auto& m) { m.started_at = t0 - 1s; }), wait(6)},
    {"ProgressEndsTheStalls",
     with([](auto& f) { f.written = 1300 + 2020, f.taken = 1300, f.now = t0 + 25ms; }),
     remembering([](auto& m) { m.stalls = 5; }), wait(3), 0},
};

class NextStepCase : public ::testing::TestWithParam<Case> {};

TEST_P(NextStepCase, DecidesTheStep) {
    const Case& c = GetParam();
    const auto [step, memory] = next_step(c.figures, c.memory);
    EXPECT_EQ(step.action, c.step.action);
    EXPECT_EQ(step.timeout_ms, c.step.timeout_ms);
    EXPECT_EQ(step.on_device, c.step.on_device);
    EXPECT_EQ(step.server_waits_for, c.step.server_waits_for);
    EXPECT_EQ(memory.stalls, c.stalls);
    EXPECT_EQ(memory.waited_at, c.waited_at);
    EXPECT_EQ(memory.last_taken, step.action == Action::stop ? 0 : c.figures.taken);
}

INSTANTIATE_TEST_SUITE_P(, NextStepCase, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

// The clock of a stall starts again once it is counted, and whenever the device takes frames.
TEST(NextStep, CountsAStallOncePerStillSpell) {
    const auto still = with([](auto& f) {
        f.drive = Drive::server_queue, f.written = 2400 + 960 + 240, f.now = t0 + 25ms;
    });
    auto first = next_step(still, seen_taking());
    EXPECT_EQ(first.step.server_waits_for, 2400u + 240);
    EXPECT_EQ(first.memory.stalls, 1);
    EXPECT_EQ(first.memory.progress_at, still.now);
    auto soon = still;
    soon.now += 5ms;
    auto second = next_step(soon, first.memory);
    EXPECT_EQ(second.step.action, Action::wait);
    EXPECT_EQ(second.memory.stalls, 1);
    EXPECT_EQ(second.step.server_waits_for, 0u);
}

// Each way a stream is driven, as the decisions read it: how far ahead it is kept, whether it is
// let run dry once all is written, whether a server that takes nothing makes the lead grow, and
// where an effect goes when every stream plays.
struct DriveCase {
    Drive drive;
    bool reaches_a_server;
    std::uint64_t lead;
    Action once_all_is_written;
    std::uint64_t stall_learns;
    std::size_t lane_when_all_play;
};

void PrintTo(const DriveCase& c, std::ostream* out) {
    *out << static_cast<int>(c.drive);
}

class EachDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(EachDrive, DecidesAsItsWay) {
    const DriveCase& c = GetParam();
    EXPECT_EQ(drive_of(c.reaches_a_server, takes_back(c.drive)), c.drive);
    EXPECT_EQ(reaches_a_server(c.drive), c.reaches_a_server);
    EXPECT_EQ(lead_frames(with([&](auto& f) { f.drive = c.drive; })), c.lead);
    const auto all_written =
        with([&](auto& f) { f.drive = c.drive, f.written = 4800, f.taken = 4000; });
    EXPECT_EQ(next_step(all_written, seen_taking()).step.action, c.once_all_is_written);
    const auto still =
        with([&](auto& f) { f.drive = c.drive, f.written = 3360, f.now = t0 + 25ms; });
    EXPECT_EQ(next_step(still, seen_taking()).step.server_waits_for, c.stall_learns);
    const std::vector<LaneState> all_play{{true, 4000}, {true, 500}, {true, 2000}};
    EXPECT_EQ(lane_for_new_effects(c.drive, all_play), c.lane_when_all_play);
    EXPECT_EQ(without_taking_back(c.drive), drive_of(c.reaches_a_server, false));
}

INSTANTIATE_TEST_SUITE_P(, EachDrive,
                         ::testing::Values(
                             // 40 ms ahead, let run dry, learns from the device's position alone,
                             // and mixes a joining effect in at once.
                             DriveCase{Drive::card, false, 1920, Action::wait, 0, 0},
                             DriveCase{Drive::server, true, 1920, Action::wait, 0, 0},
                             // 20 ms ahead, silence after the sound, learns from the server
                             // waiting, and queues behind the stream with least left.
                             DriveCase{Drive::card_queue, false, 960, Action::write, 2400, 1},
                             DriveCase{Drive::server_queue, true, 960, Action::write, 2400, 1}));

struct LaneCase {
    std::string name;
    Drive first;
    std::vector<LaneState> lanes;
    std::size_t chosen;
};

void PrintTo(const LaneCase& c, std::ostream* out) {
    *out << c.name;
}

class LaneForNewEffects : public ::testing::TestWithParam<LaneCase> {};

TEST_P(LaneForNewEffects, StartsThemSoonest) {
    const LaneCase& c = GetParam();
    EXPECT_EQ(lane_for_new_effects(c.first, c.lanes), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    , LaneForNewEffects,
    ::testing::Values(
        // The stream takes back what waits ahead and mixes a joining effect in at once.
        LaneCase{"OneStreamThatTakesBack", Drive::card, {{true, 4000}}, 0},
        // One at rest starts it at the server's next cycle, sooner than a cycle left ahead of
        // the device where the first takes back.
        LaneCase{"AStoppedOneBesideOneThatTakesBack", Drive::server, {{true, 4000}, {false, 0}}, 1},
        LaneCase{
            "AllThatTakeBackPlaying", Drive::server, {{true, 4000}, {true, 500}, {true, 2000}}, 0},
        LaneCase{"TheFirstStopped", Drive::server_queue, {{false, 0}, {false, 0}, {false, 0}}, 0},
        LaneCase{"AStoppedOneBesideAPlayingOne",
                 Drive::server_queue,
                 {{true, 4000}, {false, 0}, {false, 0}},
                 1},
        LaneCase{"TheNextStopped", Drive::server_queue, {{true, 4000}, {true, 2000}, {false, 0}}, 2},
        // None at rest: it waits behind the least.
        LaneCase{"AllPlaying", Drive::server_queue, {{true, 4000}, {true, 500}, {true, 2000}}, 1},
        LaneCase{"NoStreamsBesideTheFirst", Drive::server_queue, {{true, 4000}}, 0}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace mivora::sound
