#pragma once

#include "game/app_state.hpp"

namespace mivora {

// Wrong presses a game forgives; the next one fails it.
inline constexpr std::uint8_t allowed_errors = 3;

enum class PressOutcome { Ignored, Correct, Wrong, Failing, Completing };

// The numbers 1 to N² of `size`, shuffled uniformly (Fisher–Yates from the end).
Board make_board(GridSize size, const Environment& env);

// Judges a press of the cell carrying `number`; a completing press records the game's score.
PressOutcome judge_press(AppState& state, std::uint8_t number, const Environment& env);

// A fresh shuffle of the selected size with the game's progress reset.
void new_game(AppState& state, const Environment& env);

} // namespace mivora
