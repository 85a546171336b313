#include "game/leaderboard.hpp"

#include <algorithm>

namespace mivora {
namespace {

void sort_stably(ScoreList& list) {
    // Lists are kept sorted, so the usual case costs one pass; a hand-edited file may not be.
    if (std::is_sorted(list.begin(), list.end(), faster)) return;
    std::stable_sort(list.begin(), list.end(), faster);
}

} // namespace

void record_score(UserConfig& config, GridSize size, const Score& score) {
    ScoreList& list = config.scores(size);
    const bool sorted = std::is_sorted(list.begin(), list.end(), faster);
    auto& grown = list;
    if (sorted) {
        // After equal durations, so the older record stays first: what a stable sort gives.
        grown.insert(std::upper_bound(grown.begin(), grown.end(), score, faster), score);
    } else {
        grown.push_back(score);
        std::stable_sort(grown.begin(), grown.end(), faster);
    }
    for (GridSize other : all_grid_sizes)
        if (other != size) sort_stably(config.scores(other));
}

bool holds_record(const UserConfig& config, GridSize size, const Score& score) {
    return std::ranges::find(config.scores(size), score) != config.scores(size).end();
}

void record_score_once(UserConfig& config, GridSize size, const Score& score) {
    if (!holds_record(config, size, score)) record_score(config, size, score);
}

std::span<const Score> leaderboard_rows(const UserConfig& config, GridSize size) {
    const ScoreList& list = config.scores(size);
    return {list.data(), std::min(list.size(), leaderboard_places)};
}

} // namespace mivora
