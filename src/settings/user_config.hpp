#pragma once

#include "settings/score_list.hpp"

#include <cstdint>
#include <string>

namespace mivora {

// Board size; the side of the board is the ordinal plus 3.
enum class GridSize : std::uint8_t { Size3x3, Size4x4, Size5x5, Size6x6 };

enum class AppTheme : std::uint8_t { Light, KanagawaDragon, CatppuccinMocha, Ferra };

inline constexpr GridSize all_grid_sizes[] = {GridSize::Size3x3, GridSize::Size4x4,
                                              GridSize::Size5x5, GridSize::Size6x6};
inline constexpr AppTheme all_themes[] = {AppTheme::Light, AppTheme::KanagawaDragon,
                                          AppTheme::CatppuccinMocha, AppTheme::Ferra};

constexpr std::uint8_t board_side(GridSize size) {
    return static_cast<std::uint8_t>(size) + 3;
}
constexpr std::uint8_t cell_count(GridSize size) {
    return board_side(size) * board_side(size);
}

// Everything the program remembers between runs.
struct UserConfig {
    std::string right_sound_file;
    std::string wrong_sound_file;
    std::string failed_sound_file;
    std::string success_sound_file;
    GridSize grid_size = GridSize::Size5x5;
    AppTheme theme = AppTheme::KanagawaDragon;
    ScoreList scores_3x3;
    ScoreList scores_4x4;
    ScoreList scores_5x5;
    ScoreList scores_6x6;

    friend bool operator==(const UserConfig&, const UserConfig&) = default;

    ScoreList& scores(GridSize size);
    const ScoreList& scores(GridSize size) const;
};

// Adds to each list of `into` the records of `from` it does not hold, in the lists' order; a
// record already there is never added twice.
void add_missing_records(UserConfig& into, const UserConfig& from);

// The configuration used when no file exists yet; `sound_dir` ends in "/".
UserConfig default_config(const std::string& sound_dir);

const char* grid_size_name(GridSize size);
const char* theme_name(AppTheme theme);
// The file key of a size's score list, such as "scores_3x3".
const char* scores_key(GridSize size);

} // namespace mivora
