#pragma once

#include "settings/user_config.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace mivora {

namespace msg {
struct CellPressed {
    std::uint8_t number;
};
struct Restart {};
struct GridSizeSelected {
    GridSize size;
};
struct GridSizeSaved {};
struct ThemeSelected {
    AppTheme theme;
};
// Success, or the failure text "保存失败: " followed by the save's error.
struct ThemeSaved {
    std::expected<void, std::string> outcome;
};
struct SoundFinished {};
struct ShowLeaderboard {};
struct CloseLeaderboard {};
// The configuration as the save left it on disk, when it succeeded: its score lists hold the
// records of every copy of the game that shares the file.
struct ScoreSaved {
    std::optional<UserConfig> stored;
};
struct ShowDonation {};
struct CloseDonation {};
} // namespace msg

// Everything that controls and finished tasks tell the update step.
using Message =
    std::variant<msg::CellPressed, msg::Restart, msg::GridSizeSelected, msg::GridSizeSaved,
                 msg::ThemeSelected, msg::ThemeSaved, msg::SoundFinished, msg::ShowLeaderboard,
                 msg::CloseLeaderboard, msg::ScoreSaved, msg::ShowDonation, msg::CloseDonation>;

} // namespace mivora
