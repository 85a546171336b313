/*
 * Deals boards and moves a game through its states inside the caller's AppState. The first press
 * starts the clock, and later ones advance next_number or error_count until the game is completed
 * or failed. From then on presses are ignored until new_game clears the progress.
 */
#include "game/rules.hpp"

#include "game/leaderboard.hpp"

#include <numeric>
#include <utility>

namespace mivora {
namespace {

Duration duration_between(MonotonicClock::time_point from, MonotonicClock::time_point to) {
    using namespace std::chrono;
    const auto nanos = duration_cast<nanoseconds>(to - from).count();
    // A negative count would wrap to a huge value in the unsigned fields, so it becomes zero.
    // Otherwise 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
    if (nanos <= 0) return {};
    return {std::uint64_t(nanos / 1'000'000'000), std::uint32_t(nanos % 1'000'000'000)};
}

// A clock set before 1970 cannot be written to the file, and one such record would make every
// later save fail; the record keeps its duration and takes the epoch as its time.
WallTime storable(WallTime time) {
    return time.secs_since_epoch < 0 ? WallTime{} : time;
}

void complete(AppState& state, const Environment& env) {
    state.completed = true;
    // start_instant must be set here; judge_press sees to that before it can call this.
    state.elapsed = duration_between(*state.start_instant, env.monotonic_now());
    state.completed_at = storable(env.wall_now());
    record_score(state.config, state.selected_size, {state.elapsed, state.completed_at});
}

} // namespace

Board make_board(GridSize size, const Environment& env) {
    Board board(cell_count(size));
    std::iota(board.begin(), board.end(), std::uint8_t{1});
    // The draw may return i - 1 itself, leaving a number in place, which a uniform shuffle needs.
    for (std::uint32_t i = std::uint32_t(board.size()); i >= 2; --i)
        std::swap(board[i - 1], board[env.random_below(i)]);
    return board;
}

PressOutcome judge_press(AppState& state, std::uint8_t number, const Environment& env) {
    if (state.completed || state.failed) return PressOutcome::Ignored;
    if (!state.started) {
        state.started = true;
        state.start_instant = env.monotonic_now();
    }
    if (number == state.next_number) {
        ++state.next_number;
        // On a 3×3 board the press of 9 raises next_number to 10, above the 9 cells, and completes
        // the game.
        if (state.next_number > cell_count(state.selected_size)) {
            complete(state, env);
            return PressOutcome::Completing;
        }
        return PressOutcome::Correct;
    }
    ++state.error_count;
    // With three errors allowed, the fourth wrong press fails the game.
    if (state.error_count > allowed_errors) {
        state.failed = true;
        return PressOutcome::Failing;
    }
    return PressOutcome::Wrong;
}

void new_game(AppState& state, const Environment& env) {
    // Reads selected_size, so a change of size must be stored before the call.
    state.board = make_board(state.selected_size, env);
    state.next_number = 1;
    state.error_count = 0;
    state.started = state.completed = state.failed = false;
    state.start_instant.reset();
    state.elapsed = {};
    state.completed_at = {};
}

} // namespace mivora
