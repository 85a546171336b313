// Plays the files named on the command line one after another through one player, as the
// program does: an error text becomes one line on standard error, the next file is played all
// the same, and the exit status is 1.
// With --together, hands them all over at once, each from a thread of its own.

#include "sound/player.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    const bool together = argc > 1 && std::strcmp(argv[1], "--together") == 0;
    std::vector<std::string> paths(argv + 1 + (together ? 1 : 0), argv + argc);
    mivora::SoundPlayer player;
    std::atomic<int> status = 0;
    const auto play = [&](const std::string& path) {
        if (auto played = player.play(path); !played) {
            std::fprintf(stderr, "%s\n", played.error().c_str());
            status = 1;
        }
    };
    if (together) {
        std::vector<std::jthread> threads;
        for (const auto& path : paths)
            threads.emplace_back(play, path);
    } else {
        for (const auto& path : paths) {
            play(path);
            player.wait_until_quiet();
        }
    }
    player.wait_until_quiet();
    return status;
}
