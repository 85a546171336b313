/*
 * Plays the rules straight on an AppState, with no messages or effects in between. The fixture
 * deals a game through an Environment backed by a FakeWorld; a test then sets the world's draws or
 * clocks, calls make_board, judge_press or new_game, and reads the outcome and the state. Presses
 * name a number, not a cell, so the press tests need not know how the board was dealt. Time moves
 * only where a test advances it, which is what lets exact times be compared.
 */
#include "game/rules.hpp"
#include "game/initial_state.hpp"
#include "settings/config_file.hpp"
#include "support/fake_environment.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>

namespace mivora {
namespace {

using namespace std::chrono_literals;
using testing::FakeWorld;

class GameTest : public ::testing::Test {
protected:
    // Shared with env, so a draw list or clock set here during a test is what the rules see next.
    // It must stay declared before env, whose initialiser uses it.
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    Environment env = testing::environment_of(world);

    AppState fresh_game(GridSize size) {
        UserConfig config = default_config("/snd/");
        config.grid_size = size;
        return initial_state("1.0.2", config, env);
    }
};

TEST_F(GameTest, EveryBoardHoldsEachNumberOnce) {
    // Real random numbers differ from run to run, so the board is sorted and compared with 1 to
    // the cell count. That holds for whatever order was dealt, and a repeated or absent number
    // breaks it.
    const auto real = system_environment();
    for (GridSize size : all_grid_sizes) {
        Board board = make_board(size, real);
        std::sort(board.begin(), board.end());
        Board expected(cell_count(size));
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(board, expected) << grid_size_name(size);
    }
}

TEST_F(GameTest, ShufflesFromTheEndDrawingBelowEachPosition) {
    std::vector<std::uint32_t> bounds;
    Environment recording = env;
    recording.random_below = [&](std::uint32_t upper) {
        bounds.push_back(upper);
        return std::uint32_t{0};
    };
    // Draws of 0 swap each position, from the last down to the second, with the first: 1 2 … 9
    // becomes 9 2 … 8 1, then 8 2 … 7 9 1, and so on to 2 3 … 9 1.
    const Board board = make_board(GridSize::Size3x3, recording);
    // Nine entries take eight draws: the first position gets none, having nothing left to swap
    // with.
    EXPECT_EQ(bounds, (std::vector<std::uint32_t>{9, 8, 7, 6, 5, 4, 3, 2}));
    // Always swapping with the first entry rotates the last number to the front each time.
    EXPECT_EQ(board, (Board{2, 3, 4, 5, 6, 7, 8, 9, 1}));

    world->draws = {8, 7, 6, 5, 4, 3, 2, 1}; // each entry swapped with itself
    EXPECT_EQ(make_board(GridSize::Size3x3, env), (Board{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(GameTest, PressingOneToNineCompletesA3x3Game) {
    AppState state = fresh_game(GridSize::Size3x3);
    for (std::uint8_t k = 1; k <= 8; ++k) {
        EXPECT_EQ(judge_press(state, k, env), PressOutcome::Correct) << int(k);
        // The clock moves after the press, so the first press is at zero and the eight steps add
        // up to 2 s. The nanosecond below shows that nothing is rounded away.
        world->advance(250ms);
    }
    world->advance(1ns);
    EXPECT_EQ(judge_press(state, 9, env), PressOutcome::Completing);
    EXPECT_TRUE(state.completed);
    EXPECT_EQ(state.next_number, 10);
    EXPECT_EQ(state.error_count, 0);
    EXPECT_EQ(state.elapsed, (Duration{2, 1}));
    ASSERT_EQ(state.config.scores_3x3.size(), 1u);
    EXPECT_EQ(state.config.scores_3x3[0].duration, state.elapsed);
    EXPECT_EQ(state.config.scores_3x3[0].time, world->wall);
    EXPECT_EQ(judge_press(state, 1, env), PressOutcome::Ignored);
}

TEST_F(GameTest, AWrongFirstPressStartsTheStopwatch) {
    AppState state = fresh_game(GridSize::Size4x4);
    const auto first = world->monotonic;
    EXPECT_EQ(judge_press(state, 2, env), PressOutcome::Wrong);
    EXPECT_TRUE(state.started);
    EXPECT_EQ(state.start_instant, first);
    EXPECT_EQ(state.error_count, 1);
    EXPECT_EQ(state.next_number, 1);
}

TEST_F(GameTest, TheFourthWrongPressFailsAndLaterPressesAreIgnored) {
    AppState state = fresh_game(GridSize::Size6x6);
    EXPECT_EQ(judge_press(state, 1, env), PressOutcome::Correct);
    // Pressing a number already found counts as wrong.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(judge_press(state, 1, env), PressOutcome::Wrong);
    EXPECT_FALSE(state.failed);
    // A correct press in between does not clear the three errors, so the next wrong one is the
    // fourth.
    EXPECT_EQ(judge_press(state, 2, env), PressOutcome::Correct);
    EXPECT_EQ(judge_press(state, 36, env), PressOutcome::Failing);
    EXPECT_TRUE(state.failed);
    EXPECT_EQ(state.error_count, 4);
    const AppState failed = state;
    EXPECT_EQ(judge_press(state, 3, env), PressOutcome::Ignored);
    EXPECT_EQ(state.next_number, failed.next_number);
    EXPECT_EQ(state.error_count, 4);
    EXPECT_TRUE(state.config.scores_6x6.empty());
}

TEST_F(GameTest, AClockBefore1970GivesARecordTheFileCanHold) {
    AppState state = fresh_game(GridSize::Size3x3);
    // A day before 1970. The record's time comes out as zero instead of negative, while its
    // duration, taken from the other clock, is unaffected.
    world->wall = {-86'400, 5};
    for (std::uint8_t k = 1; k <= 9; ++k) {
        // Advanced before each press here: the first 100 ms pass before the stopwatch starts,
        // which leaves 800 ms for nine presses.
        world->advance(100ms);
        judge_press(state, k, env);
    }
    ASSERT_EQ(state.config.scores_3x3.size(), 1u);
    EXPECT_EQ(state.config.scores_3x3[0].time, WallTime{});
    EXPECT_EQ(state.config.scores_3x3[0].duration, (Duration{0, 800'000'000}));
    EXPECT_TRUE(config_to_toml(state.config));
}

TEST_F(GameTest, NewGameResetsProgressButKeepsRecordsAndSettings) {
    AppState state = fresh_game(GridSize::Size3x3);
    // A whole game at one instant: a duration of zero still makes a record, the one counted at the
    // end.
    for (std::uint8_t k = 1; k <= 9; ++k)
        judge_press(state, k, env);
    state.show_leaderboard = true;
    state.selected_theme = state.config.theme = AppTheme::Light;

    world->draws = {8, 7, 6, 5, 4, 3, 2, 1};
    new_game(state, env);
    EXPECT_EQ(state.board, (Board{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(state.next_number, 1);
    EXPECT_EQ(state.error_count, 0);
    EXPECT_FALSE(state.started || state.completed || state.failed);
    EXPECT_FALSE(state.start_instant);
    EXPECT_EQ(state.elapsed, Duration{});
    EXPECT_TRUE(state.show_leaderboard);
    EXPECT_EQ(state.selected_theme, AppTheme::Light);
    EXPECT_EQ(state.config.scores_3x3.size(), 1u);
}

TEST_F(GameTest, StartUpStateCopiesTheConfiguration) {
    UserConfig config = default_config("/snd/");
    config.grid_size = GridSize::Size4x4;
    config.theme = AppTheme::Ferra;
    config.right_sound_file = "/my/right.mp3";
    const AppState state = initial_state("1.0.2", config, env);
    EXPECT_EQ(state.version, "1.0.2");
    EXPECT_EQ(state.board.size(), 16u);
    EXPECT_EQ(state.selected_size, GridSize::Size4x4);
    EXPECT_EQ(state.selected_theme, AppTheme::Ferra);
    EXPECT_EQ(state.right_sound_path, "/my/right.mp3");
    EXPECT_EQ(state.success_sound_path, "/snd/success_sound.wav");
    EXPECT_EQ(state.config, config);
    EXPECT_EQ(state.next_number, 1);
    EXPECT_FALSE(state.started || state.show_leaderboard || state.show_donation);
}

} // namespace
} // namespace mivora
