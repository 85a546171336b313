/*
 * Finds the score list of a board size, merges one configuration's records into another's, and
 * supplies defaults and the enums' names. The merge reaches each list through the size lookup and
 * compares records by all their numbers. The name tables are indexed by enum value, so their order
 * must follow the enums.
 */
#include "settings/user_config.hpp"

#include "settings/path_join.hpp"

#include <algorithm>
#include <tuple>

namespace mivora {

ScoreList& UserConfig::scores(GridSize size) {
    switch (size) {
    case GridSize::Size3x3:
        return scores_3x3;
    case GridSize::Size4x4:
        return scores_4x4;
    case GridSize::Size5x5:
        return scores_5x5;
    case GridSize::Size6x6:
        break;
    }
    return scores_6x6;
}

const ScoreList& UserConfig::scores(GridSize size) const {
    // The cast only reuses the lookup above, which modifies nothing; the result is const again.
    return const_cast<UserConfig&>(*this).scores(size);
}

namespace {

auto identity(const Score& s) {
    return std::tuple(s.duration.secs, s.duration.nanos, s.time.secs_since_epoch,
                      s.time.nanos_since_epoch);
}

bool before(const Score& a, const Score& b) {
    return identity(a) < identity(b);
}

} // namespace

void add_missing_records(UserConfig& into, const UserConfig& from) {
    for (GridSize size : all_grid_sizes) {
        ScoreList& list = into.scores(size);
        ScoreList held = list;
        // The list is ordered by duration alone, but the binary search needs the full order of
        // `before`.
        std::ranges::sort(held, before);
        const std::size_t old_size = list.size();
        // With 5 s at moment 20 held, the same record is skipped, while 5 s at moment 10 is
        // appended and sorted after it.
        for (const Score& score : from.scores(size))
            if (!std::ranges::binary_search(held, score, before)) list.push_back(score);
        if (list.size() == old_size) continue;
        // Records added after equal durations, so that those held keep their places.
        std::stable_sort(list.begin(), list.end(), faster);
    }
}

// Size, theme and empty lists come from the member initialisers.
UserConfig default_config(const std::string& sound_dir) {
    UserConfig config;
    config.right_sound_file = join_path(sound_dir, "right_sound.wav");
    config.wrong_sound_file = join_path(sound_dir, "wrong_sound.wav");
    config.failed_sound_file = join_path(sound_dir, "failed_sound.wav");
    config.success_sound_file = join_path(sound_dir, "success_sound.wav");
    return config;
}

// `read_layout` matches these names exactly.
const char* grid_size_name(GridSize size) {
    static constexpr const char* names[] = {"Size3x3", "Size4x4", "Size5x5", "Size6x6"};
    return names[static_cast<int>(size)];
}

const char* theme_name(AppTheme theme) {
    static constexpr const char* names[] = {"Light", "KanagawaDragon", "CatppuccinMocha", "Ferra"};
    return names[static_cast<int>(theme)];
}

const char* scores_key(GridSize size) {
    static constexpr const char* keys[] = {"scores_3x3", "scores_4x4", "scores_5x5", "scores_6x6"};
    return keys[static_cast<int>(size)];
}

} // namespace mivora
