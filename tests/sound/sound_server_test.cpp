// The effects through a real sound server: a private PipeWire with a null sink as the default
// output, started by pipewire_session.sh around this program. What the server took is recorded
// from the sink's monitor with pw-record and the effects are looked for in the recording.

#include "sound/playback_probe.hpp"
#include "sound/player.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <latch>
#include <signal.h>
#include <span>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace mivora::testing {
namespace {

using namespace std::chrono_literals;
using sound::playback_probe;

constexpr unsigned rate = 48000;
const std::string assets = SOUND_ASSETS_DIR;
const std::vector<std::string> effects{assets + "/right_sound.wav", assets + "/wrong_sound.wav",
                                       assets + "/failed_sound.wav", assets + "/success_sound.wav"};

// The first channel of a 16-bit PCM WAV file at 48 kHz, at full scale 1.0.
std::vector<double> first_channel(const std::string& wav) {
    std::uint16_t channels = 0;
    std::uint32_t file_rate = 0;
    std::uint16_t bits = 0;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, wav.data() + at + 4, 4);
        const std::string id = wav.substr(at, 4);
        if (id == "fmt ") {
            std::memcpy(&channels, wav.data() + at + 10, 2);
            std::memcpy(&file_rate, wav.data() + at + 12, 4);
            std::memcpy(&bits, wav.data() + at + 22, 2);
        } else if (id == "data") {
            // A recording cut short may say 0 or more than there is.
            at += 8;
            break;
        }
        at += 8 + size;
    }
    EXPECT_EQ(file_rate, rate);
    EXPECT_EQ(bits, 16);
    std::vector<double> samples;
    for (; channels > 0 && at + 2u * channels <= wav.size(); at += 2u * channels) {
        std::int16_t value = 0;
        std::memcpy(&value, wav.data() + at, 2);
        samples.push_back(value / 32768.0);
    }
    return samples;
}

// pw-record on the null sink's monitor, from construction to stop().
class Recorder {
public:
    explicit Recorder(std::string file) : file_(std::move(file)) {
        // A short latency of its own keeps the server's cycle the same when the player's
        // stream comes and goes: a change of cycle can make the recording skip.
        std::vector<std::string> args{"pw-record",
                                      "--target",
                                      "mivora-null-sink",
                                      "-P",
                                      "{ stream.capture.sink = true }",
                                      "--latency",
                                      "128",
                                      "--rate",
                                      "48000",
                                      "--channels",
                                      "2",
                                      "--format",
                                      "s16",
                                      file_};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "pw-record", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // Recording has begun once frames arrive.
        for (int i = 0; i < 100 && pid_ > 0 && read_file(file_).size() < 48000; ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~Recorder() { stop(); }

    bool started() const { return pid_ > 0 && read_file(file_).size() >= 48000; }

    std::vector<double> stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return first_channel(read_file(file_));
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

struct Segment {
    std::size_t start = 0, end = 0; // frames of the recording
    std::size_t length() const { return end - start; }
};

constexpr double sound_threshold = 0.004;

// Stretches of sound, apart where the recording is silent for at least 40 ms.
std::vector<Segment> sounding(const std::vector<double>& x) {
    constexpr std::size_t gap = rate * 40 / 1000;
    std::vector<Segment> found;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::abs(x[i]) < sound_threshold) continue;
        if (found.empty() || i - found.back().end > gap)
            found.push_back({i, i + 1});
        else
            found.back().end = i + 1;
    }
    return found;
}

// The best normalised correlation of `piece` with the recording within `reach` frames of `at`.
double best_match(const std::vector<double>& x, std::size_t at, std::span<const double> piece,
                  std::size_t reach) {
    double best = -1;
    for (std::size_t from = at > reach ? at - reach : 0;
         from <= at + reach && from + piece.size() <= x.size(); ++from) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            xy += x[from + i] * piece[i];
            xx += x[from + i] * x[from + i];
            yy += piece[i] * piece[i];
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

// The share of the effect's 20 ms pieces that sound in the recording, each where it belongs
// (within 15 ms) when the effect's first sounding frame is at `onset`. Pieces rather than the
// whole: on a loaded machine the server can lose a cycle of a few milliseconds, which shifts
// what follows a little and spoils one piece, not the effect.
double share_heard(const std::vector<double>& x, std::size_t onset,
                   const std::vector<double>& effect) {
    const auto first = static_cast<std::size_t>(
        std::distance(effect.begin(), std::find_if(effect.begin(), effect.end(), [](double v) {
                          return std::abs(v) >= sound_threshold;
                      })));
    constexpr std::size_t piece = rate / 50;
    std::size_t pieces = 0, heard = 0;
    for (std::size_t from = first; from + piece <= effect.size(); from += piece) {
        const std::span<const double> part(effect.data() + from, piece);
        // A silent piece of the file says nothing either way.
        if (std::none_of(part.begin(), part.end(),
                         [](double v) { return std::abs(v) >= sound_threshold; }))
            continue;
        ++pieces;
        if (best_match(x, onset + (from - first), part, rate * 15 / 1000) > 0.9) ++heard;
    }
    return pieces ? static_cast<double>(heard) / static_cast<double>(pieces) : 0;
}

double rms(const std::vector<double>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i)
        sum += x[i] * x[i];
    return std::sqrt(sum / static_cast<double>(count));
}

TEST(SoundServer, TakesEachEffectAndABurstOfTen) {
    TempDir dir;
    SoundPlayer player;
    player.prepare(effects);
    Recorder recorder(dir / "recording.wav");
    ASSERT_TRUE(recorder.started()) << "pw-record did not start recording";

    for (const auto& effect : effects) {
        const auto played = player.play(effect);
        ASSERT_TRUE(played) << played.error();
        player.wait_until_quiet();
        std::this_thread::sleep_for(150ms);
    }

    // Ten presses at once, from ten threads, as ten sound tasks would.
    std::latch go(10);
    std::vector<std::expected<void, std::string>> burst(10);
    {
        std::vector<std::jthread> presses;
        for (std::size_t i = 0; i < burst.size(); ++i)
            presses.emplace_back([&, i] {
                go.arrive_and_wait();
                burst[i] = player.play(effects[i % effects.size()]);
            });
    }
    for (const auto& played : burst)
        EXPECT_TRUE(played) << played.error();
    player.wait_until_quiet();
    std::this_thread::sleep_for(150ms);
    const auto recording = recorder.stop();

    const auto found = sounding(recording);
    ASSERT_EQ(found.size(), effects.size() + 1) << "expected four effects and the burst";
    std::size_t longest = 0;
    for (std::size_t i = 0; i < effects.size(); ++i) {
        const auto effect = first_channel(read_file(effects[i]));
        longest = std::max(longest, effect.size());
        // Another effect, or silence, would leave hardly a piece heard.
        EXPECT_GE(share_heard(recording, found[i].start, effect), 0.85) << effects[i];
        // Whole, and neither stretched nor cut: within 15 ms of the file's sounding length.
        EXPECT_NEAR(static_cast<double>(found[i].length()), static_cast<double>(effect.size()),
                    rate * 0.015 + 100)
            << effects[i];
    }
    // The burst sounds as long as its longest effect, so all ten started together; and louder
    // than the loudest effect alone, so they were summed (clipping keeps the sum below ten).
    const Segment& together = found.back();
    EXPECT_NEAR(static_cast<double>(together.length()), static_cast<double>(longest),
                rate * 0.010 + 100);
    double loudest_alone = 0;
    for (std::size_t i = 0; i < effects.size(); ++i)
        loudest_alone = std::max(loudest_alone, rms(recording, found[i].start, rate / 10));
    EXPECT_GT(rms(recording, together.start, rate / 10), 1.5 * loudest_alone);
}

// The sound server's processes, started by pipewire_session.sh or by the test.
std::vector<pid_t> server_processes() {
    std::vector<pid_t> pids;
    std::istringstream listed(
        std::getenv("MIVORA_PIPEWIRE_PIDS") ? std::getenv("MIVORA_PIPEWIRE_PIDS") : "");
    for (pid_t pid; listed >> pid;)
        pids.push_back(pid);
    return pids;
}

pid_t start(const char* program) {
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    return ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

bool null_sink_is_default() {
    FILE* status = ::popen("wpctl status 2>/dev/null", "r");
    if (!status) return false;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, status)) > 0;)
        text.append(buffer, got);
    ::pclose(status);
    return text.find("*") != std::string::npos &&
           text.find("mivora null sink") != std::string::npos;
}

// The server goes away while the stream rests between effects, and comes back: the first
// effect after that finds the stream broken, and still plays on the stream opened anew.
TEST(SoundServer, AStreamLostWithTheServerIsOpenedAgain) {
    const auto pids = server_processes();
    ASSERT_EQ(pids.size(), 2u) << "run inside pipewire_session.sh";
    SoundPlayer player;
    player.prepare(effects);
    playback_probe.armed = true;
    ASSERT_TRUE(player.play(effects[0]));
    player.wait_until_quiet();
    EXPECT_EQ(playback_probe.taken, 1);

    for (const pid_t pid : pids)
        ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && std::any_of(pids.begin(), pids.end(),
                                           [](pid_t pid) { return ::kill(pid, 0) == 0; });
         ++i)
        std::this_thread::sleep_for(50ms);
    std::vector<pid_t> restarted{start("pipewire")};
    std::this_thread::sleep_for(1s);
    restarted.push_back(start("wireplumber"));
    for (int i = 0; i < 100 && !null_sink_is_default(); ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(null_sink_is_default());

    playback_probe.taken = 0;
    const auto played = player.play(effects[1]);
    EXPECT_TRUE(played) << played.error();
    player.wait_until_quiet();
    EXPECT_EQ(playback_probe.taken, 1) << "the effect after the restart was not taken";
    ASSERT_TRUE(player.play(effects[2]));
    player.wait_until_quiet();
    EXPECT_EQ(playback_probe.taken, 2);
    playback_probe.armed = false;

    for (const pid_t pid : restarted)
        ::kill(pid, SIGTERM);
    for (const pid_t pid : restarted)
        ::waitpid(pid, nullptr, 0);
}

} // namespace
} // namespace mivora::testing
