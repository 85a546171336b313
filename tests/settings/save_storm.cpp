// Saves ever-growing configurations to one file as fast as it can, for the crash-safety test to
// kill at random moments. Record n holds n 3×3 scores, score i lasting i seconds, and grid size
// n mod 4, so a reader can tell a whole record from a torn one. Every save goes the way the
// game's own do, reloading the stored record under the lock, so the file keeps growing across
// kills and a killed holder of the lock must not stop the next saver.
//
// After each completed save it writes one byte to standard output, so the test knows when saves
// are under way and how long one takes on this machine, however slow the build.
#include "settings/save_config.hpp"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace mivora;
    if (argc != 2) return 2;
    const std::string file = argv[1];
    for (int i = 0; i < 100'000; ++i) {
        auto saved = change_stored_config(file, "/s/", [](UserConfig& config) {
            const std::uint64_t n = config.scores_3x3.size() + 1;
            config.scores_3x3.push_back({{n - 1, 0}, {std::int64_t(n), 0}});
            config.grid_size = all_grid_sizes[n % 4];
        });
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().c_str());
            return 1;
        }
        const char saved_mark = '.';
        if (::write(STDOUT_FILENO, &saved_mark, 1) != 1) return 1;
    }
}
