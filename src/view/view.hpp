#pragma once

#include "game/app_state.hpp"
#include "view/node.hpp"

#include <expected>
#include <functional>
#include <string>

namespace mivora::view {

// Where the donation pictures are; asked each time the donation screen is built.
using ImageDirLookup = std::function<std::expected<std::string, std::string>()>;

// The whole window for `state`: the leaderboard, else the donation screen, else the main screen.
Node view(const AppState& state, const ImageDirLookup& image_dir);

Node main_screen(const AppState& state);
Node leaderboard_screen(const UserConfig& config);
Node donation_screen(const std::expected<std::string, std::string>& image_dir);

// The window title: the name, the version and the purpose.
std::string window_title(const AppState& state);

// The status line above the board.
std::string status_text(const AppState& state);

// Seconds with exactly two decimals, rounded: 12 s 345 678 901 ns is "12.35".
std::string format_seconds(const Duration& duration);

// Cell side in px for a board size.
int cell_side(GridSize size);

} // namespace mivora::view
