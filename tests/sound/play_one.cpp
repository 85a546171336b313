// Plays the files named on the command line one after another through one player, as the
// program does: an error text becomes one line on standard error, the next file is played all
// the same, and the exit status is 1.
// With --together, hands them all over at once, each from a thread of its own. With
// --ready FILE first, FILE is played alone before them, and then the milliseconds each of the
// others took to hand over are written to standard output, a line each, in their order. With
// --rest-after MS first, the player rests (its sound thread ends) MS after each effect. With
// --prepare first, the files are prepared together, as at the program's start, before they play.

#include "sound/player.hpp"
#include "sound/stream_name.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    mivora::sound::name_sound_streams();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto rest_after = mivora::SoundPlayer::resting_after;
    if (args.size() >= 2 && args[0] == "--rest-after") {
        rest_after = std::chrono::milliseconds(std::stoi(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    const bool prepare = !args.empty() && args[0] == "--prepare";
    if (prepare) args.erase(args.begin());
    std::string ready;
    if (args.size() >= 2 && args[0] == "--ready") {
        ready = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    const bool together = !args.empty() && args[0] == "--together";
    const std::vector<std::string> paths(args.begin() + (together ? 1 : 0), args.end());
    mivora::SoundPlayer player(rest_after);
    if (prepare) {
        player.prepare(paths);
        player.wait_until_prepared();
    }
    std::atomic<int> status = 0;
    std::vector<long long> took(paths.size());
    const auto play = [&](std::size_t i) {
        const auto start = std::chrono::steady_clock::now();
        if (auto played = player.play(paths[i]); !played) {
            std::fprintf(stderr, "%s\n", played.error().c_str());
            status = 1;
        }
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    };
    if (!ready.empty()) {
        if (auto played = player.play(ready); !played) {
            std::fprintf(stderr, "%s\n", played.error().c_str());
            return 1;
        }
        player.wait_until_quiet();
    }
    if (together) {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < paths.size(); ++i)
            threads.emplace_back(play, i);
    } else {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            play(i);
            player.wait_until_quiet();
        }
    }
    player.wait_until_quiet();
    if (!ready.empty())
        for (const long long ms : took)
            std::printf("%lld\n", ms);
    return status;
}
