#pragma once

#include "settings/user_config.hpp"

#include <span>

namespace mivora {

// Places shown per board size on the leaderboard.
inline constexpr std::size_t leaderboard_places = 3;

// Appends `score` to the list of `size` and leaves all four lists in ascending order of
// duration, equal durations in the order they were recorded.
void record_score(UserConfig& config, GridSize size, const Score& score);

// Whether the list of `size` holds this very record (same duration, same completion time).
bool holds_record(const UserConfig& config, GridSize size, const Score& score);

// `record_score` unless the list holds the record already: a save tried again after a failure
// that came only after the file was replaced adds it once.
void record_score_once(UserConfig& config, GridSize size, const Score& score);

// The records the leaderboard shows for `size`: the first three as stored.
std::span<const Score> leaderboard_rows(const UserConfig& config, GridSize size);

} // namespace mivora
