// One copy of the game finishing games as fast as it can against a shared configuration file,
// for the test of several copies saving at once. Game i of copy c lasts (7i + c) mod 13 seconds
// and c nanoseconds, and is stamped with the time (c, i) so that every record can be traced back.
// Every fifth game the copy also chooses a theme, as a player might between games.
#include "game/leaderboard.hpp"
#include "settings/save_config.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace mivora;
    if (argc != 4) return 2;
    const std::string file = argv[1];
    const auto copy = std::uint32_t(std::atoi(argv[2]));
    const int games = std::atoi(argv[3]);
    for (int i = 0; i < games; ++i) {
        const Score score{{std::uint64_t((7 * i + copy) % 13), copy},
                          {std::int64_t(copy), std::uint32_t(i)}};
        auto saved = change_stored_config(file, "/s/", [&](UserConfig& config) {
            record_score_once(config, GridSize::Size3x3, score);
            if (i % 5 == 0) config.theme = all_themes[copy % 4];
        });
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
    }
}
