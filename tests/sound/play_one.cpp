// Plays the files named on the command line one after another, as the program's task runtime
// would: an error text becomes one line on standard error and the exit status 1.

#include "sound/player.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (auto played = mivora::play_sound_file(argv[i]); !played) {
            std::fprintf(stderr, "%s\n", played.error().c_str());
            return 1;
        }
    }
    return 0;
}
