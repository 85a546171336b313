// Times the sound effects through the sound server, by hand, inside a private server with a null
// sink (tests/sound/pipewire_session.sh starts one; --pulse for its PulseAudio protocol):
//   tests/sound/pipewire_session.sh build/release/bin/sound_latency
//   tests/sound/pipewire_session.sh --pulse build/release/bin/sound_latency
// From SoundPlayer::play being called to the server taking the effect's first frame out of the
// stream (the stream's hardware position passing it): for the first effect of a process, for
// later effects after silence, for effects pressed while another plays, and for ten at once;
// beside the floor, the same for a stream of its own kept open at rest and written at the
// press. Inside that script, the same after five short stalls of the server during play. Then a
// press after a minute of rest and a second 250 ms after it, joining it, `rests` times, and as
// often a press 100 ms after the pointer came (the player got ready) after a minute. Then the
// CPU the player uses in 10 s of silence with its stream open.
//   sound_latency [runs [rests]]   100 runs and 5 rests unless given
//   sound_latency --first          one first effect (used by the above)
//
// The player is watched from outside: this program defines the ALSA calls the player makes to
// move its stream, passes them on to the library, and keeps the stream's write position. The
// timed effect is a sound of its own whose first frame is louder than anything else played,
// so that it is found in what the player writes.

#include "sound/alsa_output.hpp"
#include "sound/player.hpp"
#include "sound/stream_probe.hpp"
#include "support/server_stalls.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int16_t mark_threshold = 15000;

// A marked frame written: on which stream, and where.
struct Mark {
    snd_pcm_t* pcm;
    std::int64_t at;
    friend bool operator==(const Mark&, const Mark&) = default;
};

// The player's streams as its calls leave them.
struct Watched {
    std::recursive_mutex mutex; // the library calls some of these from within others
    // Each stream's write position since it was last prepared.
    std::map<snd_pcm_t*, std::int64_t> written;
    bool armed = false;
    std::vector<Mark> marks; // marked frames written since armed
};

Watched& watched() {
    static Watched w;
    return w;
}

template <typename F> F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
    static const auto next =
        real<snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t)>("snd_pcm_writei");
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    const snd_pcm_sframes_t done = next(pcm, buffer, size);
    const auto stream = w.written.find(pcm);
    if (stream == w.written.end() || done <= 0) return done;
    // Stereo S16, as the servers give the player; the first channel carries the mark.
    if (w.armed)
        for (snd_pcm_sframes_t i = 0; i < done; ++i)
            if (static_cast<const std::int16_t*>(buffer)[2 * i] >= mark_threshold) {
                const Mark mark{pcm, stream->second + i};
                if (std::find(w.marks.begin(), w.marks.end(), mark) == w.marks.end())
                    w.marks.push_back(mark);
            }
    stream->second += done;
    return done;
}

// Follows a move of the write position: back (rewind, -1) or ahead again (forward, +1).
static snd_pcm_sframes_t moved(snd_pcm_sframes_t (*next)(snd_pcm_t*, snd_pcm_uframes_t),
                               int direction, snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    const snd_pcm_sframes_t done = next(pcm, frames);
    if (const auto stream = w.written.find(pcm); stream != w.written.end() && done > 0)
        stream->second += direction * done;
    return done;
}

snd_pcm_sframes_t snd_pcm_rewind(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    static const auto next =
        real<snd_pcm_sframes_t (*)(snd_pcm_t*, snd_pcm_uframes_t)>("snd_pcm_rewind");
    return moved(next, -1, pcm, frames);
}

snd_pcm_sframes_t snd_pcm_forward(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    static const auto next =
        real<snd_pcm_sframes_t (*)(snd_pcm_t*, snd_pcm_uframes_t)>("snd_pcm_forward");
    return moved(next, +1, pcm, frames);
}

int snd_pcm_prepare(snd_pcm_t* pcm) {
    static const auto next = real<int (*)(snd_pcm_t*)>("snd_pcm_prepare");
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    const int done = next(pcm);
    if (const auto stream = w.written.find(pcm); stream != w.written.end() && done >= 0)
        stream->second = 0;
    return done;
}

int snd_pcm_recover(snd_pcm_t* pcm, int err, int silent) {
    static const auto next = real<int (*)(snd_pcm_t*, int, int)>("snd_pcm_recover");
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    const int done = next(pcm, err, silent);
    if (const auto stream = w.written.find(pcm); stream != w.written.end() && done >= 0)
        stream->second = 0;
    return done;
}

int snd_pcm_close(snd_pcm_t* pcm) {
    static const auto next = real<int (*)(snd_pcm_t*)>("snd_pcm_close");
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    w.written.erase(pcm);
    return next(pcm);
}

// The player's streams are all those opened that are not the floor's.
int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
    static const auto next =
        real<int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int)>("snd_pcm_open");
    const int done = next(pcm, name, stream, mode);
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    if (done >= 0 && std::getenv("SOUND_LATENCY_FLOOR") == nullptr) w.written[*pcm] = 0;
    return done;
}

} // extern "C"

namespace {

// The frames the device has taken of a watched stream, or -1.
std::int64_t taken_of(snd_pcm_t* pcm) {
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    const auto stream = w.written.find(pcm);
    if (stream == w.written.end()) return -1;
    if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) return -1;
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_get_params(pcm, &buffer, &period);
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail < 0) return -1;
    return stream->second -
           (static_cast<std::int64_t>(buffer) - std::min<std::int64_t>(avail, buffer));
}

std::string folder;
std::string marked;     // the timed effect
std::string background; // what plays while it is pressed

void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    const auto put = [&](auto value) {
        out.write(reinterpret_cast<const char*>(&value), sizeof value);
    };
    out.write("RIFF", 4);
    put(std::uint32_t{36 + bytes});
    out.write("WAVEfmt ", 8);
    put(std::uint32_t{16});
    put(std::uint16_t{1});
    put(std::uint16_t{1});
    put(std::uint32_t{48000});
    put(std::uint32_t{96000});
    put(std::uint16_t{2});
    put(std::uint16_t{16});
    out.write("data", 4);
    put(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A 0.3 s tone whose first frame is the mark, and a quiet 1 s tone below it.
void make_sounds() {
    char pattern[] = "/tmp/sound-latency-XXXXXX";
    folder = ::mkdtemp(pattern);
    std::vector<std::int16_t> tone(48000 * 3 / 10), quiet(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(1000 * std::sin(i * 0.06));
    tone[0] = 32000;
    for (std::size_t i = 0; i < quiet.size(); ++i)
        quiet[i] = static_cast<std::int16_t>(3000 * std::sin(i * 0.02 + 0.5));
    marked = folder + "/marked.wav";
    background = folder + "/background.wav";
    write_wav(marked, tone);
    write_wav(background, quiet);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Presses `count` marked effects at once from as many threads; returns the time from the
// presses to the server taking the last marked frame, or a negative figure if it did not.
double timed_plays(mivora::SoundPlayer& player, std::size_t count) {
    Watched& w = watched();
    {
        std::lock_guard lock(w.mutex);
        w.armed = true;
        w.marks.clear();
    }
    std::latch go(static_cast<std::ptrdiff_t>(count) + 1);
    std::vector<std::jthread> presses;
    for (std::size_t i = 0; i < count; ++i)
        presses.emplace_back([&] {
            go.arrive_and_wait();
            if (auto played = player.play(marked); !played) {
                std::fprintf(stderr, "%s\n", played.error().c_str());
                std::exit(1);
            }
        });
    const auto start = Clock::now();
    go.arrive_and_wait();
    for (;;) {
        const auto now = Clock::now();
        if (now - start > 2s) return -1;
        // Ten at once may be written in two periods, or on several streams; the marks of one
        // stream's are summed into one.
        bool all_taken = false;
        {
            std::lock_guard lock(w.mutex);
            all_taken = !w.marks.empty() &&
                        std::all_of(w.marks.begin(), w.marks.end(),
                                    [](const Mark& mark) { return taken_of(mark.pcm) > mark.at; });
        }
        if (all_taken) {
            std::lock_guard lock(w.mutex);
            w.armed = false;
            return ms_between(start, now);
        }
        std::this_thread::sleep_for(20us);
    }
}

// The floor: a stream of this program's own, kept open at rest as the player keeps its, and
// written with a marked sound at the press, as fast as it takes it (a server may wait for more
// than a period before it starts).
double floor_play(mivora::sound::AlsaOutput& output) {
    std::vector<std::byte> chunk(output.period_frames() * output.frame_bytes());
    const std::int16_t mark[2] = {32000, 32000};
    std::memcpy(chunk.data(), mark, sizeof mark);
    const auto start = Clock::now();
    if (!output.write(chunk)) return -1;
    std::memset(chunk.data(), 0, sizeof mark);
    for (;;) {
        const auto taken = output.taken();
        const auto room = output.writable();
        const auto now = Clock::now();
        if (!taken || !room || now - start > 2s) return -1;
        if (*taken > 0) {
            (void)output.stop();
            return ms_between(start, now);
        }
        if (*room >= output.period_frames() && !output.write(chunk)) return -1;
        std::this_thread::sleep_for(20us);
    }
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
    if (ms.empty()) return (void)std::printf("  %-44s (no runs)\n", what);
    const auto f = figures(ms);
    std::printf("  %-44s median %6.2f ms   p99 %6.2f ms   max %6.2f ms   (%zu runs)\n", what,
                f.median, f.p99, f.max, ms.size());
}

// As the program does it: the player made at start, prepared a little after the first frame,
// the first press a while later.
int first_effect() {
    mivora::SoundPlayer player;
    std::this_thread::sleep_for(100ms);
    player.prepare({marked});
    std::this_thread::sleep_for(700ms);
    std::printf("%f\n", timed_plays(player, 1));
    player.wait_until_quiet();
    return 0;
}

// Five stalls of the server, 300 ms each, while effects play (as a machine that hangs for a
// moment does), then five plays of the background: the effects after silence and those pressed
// while another plays are timed again, `runs` of each, interleaved.
void time_after_stalls(mivora::SoundPlayer& player, int runs, std::vector<double>& after_silence,
                       std::vector<double>& while_playing) {
    mivora::testing::five_stalls_during_play(player, mivora::testing::server_processes(),
                                             background);
    std::mt19937 random(11);
    for (int i = 0; i < runs; ++i) {
        player.wait_until_quiet();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 70));
        after_silence.push_back(timed_plays(player, 1));
        player.wait_until_quiet();
        (void)player.play(background);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
        while_playing.push_back(timed_plays(player, 1));
    }
}

// A minute with no press, as between games, then a press, and a second 250 ms after it, joining
// the first: the player has closed what only overlapping effects need and comes back from that.
void time_after_rests(mivora::SoundPlayer& player, int rounds, std::vector<double>& first,
                      std::vector<double>& joining) {
    for (int i = 0; i < rounds; ++i) {
        player.wait_until_quiet();
        std::this_thread::sleep_for(60s);
        const auto pressed = Clock::now();
        first.push_back(timed_plays(player, 1));
        std::this_thread::sleep_until(pressed + 250ms);
        joining.push_back(timed_plays(player, 1));
    }
}

// A minute with no press, then the pointer entering the window (which gets the player ready), and
// a press 100 ms later, as a player moves to the board before pressing.
void time_after_rests_and_pointer(mivora::SoundPlayer& player, int rounds,
                                  std::vector<double>& ready) {
    for (int i = 0; i < rounds; ++i) {
        player.wait_until_quiet();
        std::this_thread::sleep_for(60s);
        player.get_ready();
        std::this_thread::sleep_for(100ms);
        ready.push_back(timed_plays(player, 1));
    }
}

double cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

} // namespace

int main(int argc, char** argv) {
    make_sounds();
    struct Cleanup {
        ~Cleanup() { std::filesystem::remove_all(folder); }
    } cleanup;
    if (argc == 2 && std::string(argv[1]) == "--first") return first_effect();
    const int runs = argc >= 2 ? std::atoi(argv[1]) : 100;
    const int rests = argc >= 3 ? std::atoi(argv[2]) : 5;

    std::vector<double> first;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int i = 0; i < runs / 5; ++i) {
        FILE* child = ::popen(("'" + self + "' --first").c_str(), "r");
        double ms = -1;
        if (!child || std::fscanf(child, "%lf", &ms) != 1 || ms < 0) {
            std::fprintf(stderr, "the first effect was not taken\n");
            return 1;
        }
        ::pclose(child);
        first.push_back(ms);
    }

    ::setenv("SOUND_LATENCY_FLOOR", "1", 1);
    auto floor_stream = mivora::sound::AlsaOutput::open();
    ::unsetenv("SOUND_LATENCY_FLOOR");
    if (!floor_stream) {
        std::fprintf(stderr, "%s\n", floor_stream.error().c_str());
        return 1;
    }
    if (auto readied = mivora::sound::probe(*floor_stream); !readied) {
        std::fprintf(stderr, "%s\n", readied.error().c_str());
        return 1;
    }
    mivora::SoundPlayer player;
    player.prepare({marked, background});
    std::this_thread::sleep_for(500ms);
    std::mt19937 random(7);
    std::vector<double> floor, after_silence, while_playing, ten;
    for (int i = 0; i < runs; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 70));
        floor.push_back(floor_play(*floor_stream));
    }
    for (int i = 0; i < runs; ++i) {
        player.wait_until_quiet();
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 70));
        after_silence.push_back(timed_plays(player, 1));
    }
    for (int i = 0; i < runs; ++i) {
        player.wait_until_quiet();
        (void)player.play(background);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
        while_playing.push_back(timed_plays(player, 1));
    }
    for (int i = 0; i < runs / 3; ++i) {
        player.wait_until_quiet();
        std::this_thread::sleep_for(100ms);
        ten.push_back(timed_plays(player, 10));
    }
    std::vector<double> silence_after_stalls, playing_after_stalls;
    const bool stalls = mivora::testing::server_processes().size() == 3;
    if (stalls)
        time_after_stalls(player, std::max(6, runs / 2), silence_after_stalls,
                          playing_after_stalls);
    std::vector<double> first_after_rest, joining_after_rest;
    time_after_rests(player, rests, first_after_rest, joining_after_rest);
    std::vector<double> pointer_after_rest;
    time_after_rests_and_pointer(player, rests, pointer_after_rest);
    for (const auto* list :
         {&floor, &after_silence, &while_playing, &ten, &silence_after_stalls,
          &playing_after_stalls, &first_after_rest, &joining_after_rest, &pointer_after_rest})
        if (const auto lost = std::count(list->begin(), list->end(), -1.0); lost > 0) {
            std::fprintf(stderr, "%td effects of a case were not taken within 2 s\n", lost);
            return 1;
        }
    std::vector<double> all = first;
    all.insert(all.end(), after_silence.begin(), after_silence.end());
    all.insert(all.end(), while_playing.begin(), while_playing.end());

    std::printf("time from play() to the sound server taking the effect's first frame\n");
    print("floor: a kept-open stream of its own, at rest", floor);
    print("first effect of a process", first);
    print("later effects, after silence", after_silence);
    print("effects pressed while another plays", while_playing);
    print("all single effects above", all);
    print("ten at once, until the last is taken", ten);
    if (stalls) {
        print("after five server stalls: after silence", silence_after_stalls);
        print("after five server stalls: while another plays", playing_after_stalls);
    }
    print("first press after a minute of rest", first_after_rest);
    print("second press, 250 ms after it, joining it", joining_after_rest);
    print("press 100 ms after the pointer came, after a rest", pointer_after_rest);

    player.wait_until_quiet();
    std::this_thread::sleep_for(500ms);
    const double before = cpu_ms();
    std::this_thread::sleep_for(10s);
    std::printf("CPU time of the player in 10 s of silence, stream open: %.1f ms\n",
                cpu_ms() - before);
    return 0;
}
