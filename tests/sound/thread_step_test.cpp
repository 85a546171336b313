/*
 * Tables of cases check two plain decisions of the sound thread, with no stream, clock or thread
 * involved. One table feeds figures to next_pass and compares the pass that comes back; the other
 * feeds three flags to retry_unheard. Each row's name becomes part of its test's name.
 */
#include "sound/thread_step.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace mivora::sound {
namespace {

using namespace std::chrono_literals;
using Action = Pass::Action;

struct PassCase {
    std::string name;
    PassFigures figures;
    Pass pass;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PassCase; without it a failure prints the parameter as raw bytes.
void PrintTo(const PassCase& c, std::ostream* out) {
    *out << c.name;
}

// A thread with a stream, nothing playing, 10 s after the last effect, resting after 30 s.
PassFigures idle() {
    return {.streams = true, .idle_for = 10s, .rest_after = 30s};
}

// Changes a fresh idle() each time, so a row states only what differs from it and no row affects
// another.
template <typename Change> PassFigures with(Change change) {
    PassFigures f = idle();
    change(f);
    return f;
}

// The waits are what remains of the idle time: 30 s less 10 s gives 20 s. Exactly 30 s already
// rests, and stopping wins over both active and arrived.
const std::vector<PassCase> pass_cases = {
    {"WaitsForTheRestOfTheIdleTime", idle(), {Action::wait, false, 20s}},
    {"PlaysWhatArrived", with([](auto& f) { f.arrived = true; }), {Action::play}},
    {"PlaysOnWhileAStreamIsActive", with([](auto& f) { f.active = true; }), {Action::play}},
    {"PlaysEvenPastTheIdleTime",
     with([](auto& f) { f.active = true, f.idle_for = 40s; }),
     {Action::play}},
    {"RestsOnceIdleLongEnough", with([](auto& f) { f.idle_for = 30s; }), {Action::rest}},
    {"EndsWhenThePlayerGoes",
     with([](auto& f) { f.stopping = true, f.active = true, f.arrived = true; }),
     {Action::end}},
    {"DropsWhatArrivedWithoutAStream",
     with([](auto& f) { f.streams = false, f.arrived = true; }),
     {Action::wait, true, 20s}},
    {"DropsAndRestsWithoutAStream",
     with([](auto& f) { f.streams = false, f.arrived = true, f.idle_for = 31s; }),
     {Action::rest, true}},
    {"WaitsWithoutAStreamOrEffect",
     with([](auto& f) { f.streams = false; }),
     {Action::wait, false, 20s}},
};

class NextPassCase : public ::testing::TestWithParam<PassCase> {};

TEST_P(NextPassCase, DecidesThePass) {
    const PassCase& c = GetParam();
    const Pass pass = next_pass(c.figures);
    EXPECT_EQ(pass.action, c.pass.action);
    EXPECT_EQ(pass.drop_arrived, c.pass.drop_arrived);
    // Rows that don't wait give no time, so theirs is not compared.
    if (c.pass.action == Action::wait) {
        EXPECT_EQ(pass.wait, c.pass.wait);
    }
}

INSTANTIATE_TEST_SUITE_P(, NextPassCase, ::testing::ValuesIn(pass_cases),
                         [](const auto& info) { return info.param.name; });

struct RetryCase {
    std::string name;
    // In the order of retry_unheard's parameters; swapped flags would still compile.
    bool reopened, retried, unheard;
    bool retry;
};

void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.name;
}

class RetryUnheardCase : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryUnheardCase, RetriesOnce) {
    const RetryCase& c = GetParam();
    EXPECT_EQ(retry_unheard(c.reopened, c.retried, c.unheard), c.retry);
}

// The first row is the one that retries; each other row flips a single flag of it, so each
// condition is shown to matter alone.
INSTANTIATE_TEST_SUITE_P(, RetryUnheardCase,
                         ::testing::Values(RetryCase{"OnTheNewStream", true, false, true, true},
                                           RetryCase{"NotTwice", true, true, true, false},
                                           RetryCase{"NotWithoutAStream", false, false, true,
                                                     false},
                                           RetryCase{"NothingUnheard", true, false, false, false}),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace mivora::sound
