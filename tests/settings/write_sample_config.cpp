// Prints the file text of a configuration full of awkward values, for a check by an
// independent TOML reader (check_with_tomllib.py holds the same values).
#include "settings/config_file.hpp"

#include <cstdint>
#include <iostream>

int main() {
    using namespace mivora;
    UserConfig config = default_config("/opt/mivora/sound/");
    config.right_sound_file = "C:\\quote\" tab\t newline\n bell\x07 del\x7f 米沃拉 🎉";
    config.wrong_sound_file = "'single' and \"\"\"triple\"\"\"";
    config.grid_size = GridSize::Size3x3;
    config.theme = AppTheme::CatppuccinMocha;
    for (std::uint32_t i = 0; i < 5; ++i)
        config.scores_3x3.push_back({{i, i * 100'000'000}, {1'700'000'000 + i, 999'999'999}});
    config.scores_6x6.push_back({{9'223'372'036'854'775'807ULL, 0}, {0, 0}});
    auto text = config_to_toml(config);
    if (!text) {
        std::cerr << text.error() << '\n';
        return 1;
    }
    std::cout << *text;
}
