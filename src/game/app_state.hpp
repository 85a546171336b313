#pragma once

#include "game/environment.hpp"
#include "settings/user_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mivora {

// The numbers of a board in row-major order.
using Board = std::vector<std::uint8_t>;

// A record of this copy of the game and the size it was played at.
struct OwnRecord {
    GridSize size;
    Score score;
    friend bool operator==(const OwnRecord&, const OwnRecord&) = default;
};

// The whole application state, owned by the run loop and changed only by `update`.
struct AppState {
    std::string version;
    Board board;
    std::string right_sound_path;
    std::string wrong_sound_path;
    std::string failed_sound_path;
    std::string success_sound_path;
    UserConfig config;
    // This copy's records not yet seen in the lists a save handed back: their saves are on the
    // way, or failed and wait for the next one. The leaderboard keeps showing them meanwhile.
    std::vector<OwnRecord> unconfirmed_records;
    Duration elapsed;
    // The wall-clock moment the game was completed; the `time` of its record.
    WallTime completed_at;
    std::optional<MonotonicClock::time_point> start_instant;
    bool started = false;
    bool completed = false;
    bool failed = false;
    bool show_leaderboard = false;
    bool show_donation = false;
    GridSize selected_size = GridSize::Size5x5;
    AppTheme selected_theme = AppTheme::KanagawaDragon;
    std::uint8_t next_number = 1;
    std::uint8_t error_count = 0;
};

} // namespace mivora
