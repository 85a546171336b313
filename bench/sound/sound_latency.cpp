// Times the sound effects through the sound server, by hand, inside a private PipeWire server
// with a null sink (tests/sound/pipewire_session.sh starts one):
//   tests/sound/pipewire_session.sh build/release/bin/sound_latency
// From SoundPlayer::play being called to the server taking the effect's first frames out of the
// stream (the stream's hardware position passing them): for the first effect of a process, for
// later effects after silence, for effects pressed while another plays, and for ten at once;
// then the CPU the player uses in 10 s of silence with its stream open.
//   sound_latency --first   one first effect (used by the above)

#include "sound/playback_probe.hpp"
#include "sound/player.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using mivora::sound::playback_probe;

const std::vector<std::string> effects{
    SOUND_ASSETS_DIR "/right_sound.wav", SOUND_ASSETS_DIR "/wrong_sound.wav",
    SOUND_ASSETS_DIR "/failed_sound.wav", SOUND_ASSETS_DIR "/success_sound.wav"};

double ms_since(Clock::time_point start, Clock::rep end) {
    return std::chrono::duration<double, std::milli>(Clock::duration(end) -
                                                     start.time_since_epoch())
        .count();
}

// Plays `count` effects at once from as many threads; returns the time from the request to the
// server taking the last of them, or a negative figure if it did not.
double timed_plays(mivora::SoundPlayer& player, std::size_t count, std::size_t first_effect) {
    playback_probe.taken = 0;
    std::latch go(static_cast<std::ptrdiff_t>(count) + 1);
    std::vector<std::jthread> presses;
    for (std::size_t i = 0; i < count; ++i)
        presses.emplace_back([&, i] {
            go.arrive_and_wait();
            if (auto played = player.play(effects[(first_effect + i) % effects.size()]); !played) {
                std::fprintf(stderr, "%s\n", played.error().c_str());
                std::exit(1);
            }
        });
    const auto start = Clock::now();
    go.arrive_and_wait();
    while (playback_probe.taken < static_cast<int>(count)) {
        if (Clock::now() - start > 2s) return -1;
        std::this_thread::sleep_for(20us);
    }
    return ms_since(start, playback_probe.last_taken.load());
}

struct Figures {
    double median, p99, max;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    return {at(0.5), at(0.99), ms.back()};
}

void print(const char* what, const std::vector<double>& ms) {
    const auto f = figures(ms);
    std::printf("  %-44s median %6.2f ms   p99 %6.2f ms   max %6.2f ms   (%zu runs)\n", what,
                f.median, f.p99, f.max, ms.size());
}

// As the program does it: the player made at start, prepared a little after the first frame,
// the first press a while later.
int first_effect() {
    mivora::SoundPlayer player;
    std::this_thread::sleep_for(100ms);
    player.prepare(effects);
    std::this_thread::sleep_for(700ms);
    playback_probe.armed = true;
    std::printf("%f\n", timed_plays(player, 1, 0));
    player.wait_until_quiet();
    return 0;
}

double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--first") return first_effect();
    constexpr int runs = 100;

    std::vector<double> first;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int i = 0; i < 20; ++i) {
        FILE* child = ::popen(("'" + self + "' --first").c_str(), "r");
        double ms = -1;
        if (!child || std::fscanf(child, "%lf", &ms) != 1 || ms < 0) {
            std::fprintf(stderr, "the first effect was not taken\n");
            return 1;
        }
        ::pclose(child);
        first.push_back(ms);
    }

    mivora::SoundPlayer player;
    player.prepare(effects);
    std::this_thread::sleep_for(500ms);
    playback_probe.armed = true;
    std::mt19937 random(7);
    std::vector<double> after_silence, while_playing, ten;
    for (int i = 0; i < runs; ++i) {
        player.wait_until_quiet();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 70));
        after_silence.push_back(timed_plays(player, 1, static_cast<std::size_t>(i)));
    }
    for (int i = 0; i < runs; ++i) {
        player.wait_until_quiet();
        (void)player.play(effects[3]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
        while_playing.push_back(timed_plays(player, 1, static_cast<std::size_t>(i)));
    }
    for (int i = 0; i < 30; ++i) {
        player.wait_until_quiet();
        std::this_thread::sleep_for(100ms);
        ten.push_back(timed_plays(player, 10, static_cast<std::size_t>(i)));
    }
    std::vector<double> all = first;
    all.insert(all.end(), after_silence.begin(), after_silence.end());
    all.insert(all.end(), while_playing.begin(), while_playing.end());

    std::printf("time from play() to the sound server taking the effect's first frames\n");
    print("first effect of a process", first);
    print("later effects, after silence", after_silence);
    print("effects pressed while another plays", while_playing);
    print("all single effects above", all);
    print("ten at once, until the last is taken", ten);

    playback_probe.armed = false;
    player.wait_until_quiet();
    std::this_thread::sleep_for(500ms);
    const double before = cpu_ms();
    std::this_thread::sleep_for(10s);
    std::printf("CPU time of the player in 10 s of silence, stream open: %.1f ms\n",
                cpu_ms() - before);
    return 0;
}
