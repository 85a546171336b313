#pragma once

#include "settings/user_config.hpp"

#include <string>
#include <variant>
#include <vector>

namespace mivora {

namespace effect {
// Play one sound file; ends with SoundFinished.
struct PlaySound {
    std::string path;
};
// Reload the stored configuration, change its grid size, write it; ends with GridSizeSaved.
struct SaveGridSize {
    GridSize size;
};
// The same for the theme; ends with ThemeSaved.
struct SaveTheme {
    AppTheme theme;
};
// Add one completed game's record to the stored lists of its size; ends with ScoreSaved.
struct SaveScore {
    GridSize size;
    Score score;
};
// One line for the standard error stream.
struct ReportError {
    std::string line;
};
} // namespace effect

// Work the update step asks for, run by the front end outside the update step.
using Effect = std::variant<effect::PlaySound, effect::SaveGridSize, effect::SaveTheme,
                            effect::SaveScore, effect::ReportError>;
using Effects = std::vector<Effect>;

} // namespace mivora
