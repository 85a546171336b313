#pragma once

#include "settings/user_config.hpp"

#include <span>

namespace mivora {

// Places shown per board size on the leaderboard.
inline constexpr std::size_t leaderboard_places = 3;

// Appends `score` to the list of `size` and leaves all four lists in ascending order of
// duration, equal durations in the order they were recorded.
void record_score(UserConfig& config, GridSize size, const Score& score);

// The records the leaderboard shows for `size`: the first three as stored.
std::span<const Score> leaderboard_rows(const UserConfig& config, GridSize size);

} // namespace mivora
