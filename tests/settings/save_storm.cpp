// Saves ever-growing configurations to one file as fast as it can, for the crash-safety test to
// kill at random moments. Record n holds n 3×3 scores, score i lasting i seconds, and grid size
// n mod 4, so a reader can tell a whole record from a torn one. It carries on from the stored
// record, so the file keeps growing across kills.
#include "settings/config_file.hpp"
#include "settings/save_config.hpp"

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
    using namespace mivora;
    if (argc != 2) return 2;
    const std::string file = argv[1];
    auto config = load_config(file, "/s/");
    if (!config) return 3;
    for (int i = 0; i < 100'000; ++i) {
        const std::uint64_t n = config->scores_3x3.size() + 1;
        config->scores_3x3.push_back({{n - 1, 0}, {std::int64_t(n), 0}});
        config->grid_size = all_grid_sizes[n % 4];
        if (auto saved = save_config(*config, file); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
    }
}
