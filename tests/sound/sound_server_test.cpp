// The effects through a real sound server: a private PipeWire with a null sink as the default
// output, reached through PipeWire's ALSA plugin or through the pulse plugin and PipeWire's
// PulseAudio server (pipewire_session.sh starts either around this program). What the server
// took is recorded from the sink's monitor with pw-record, and the recording must equal the mix
// of the effects, sample for sample, wherever each effect was placed.

#include "sound/decoder_process.hpp"
#include "sound/player.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <limits>
#include <optional>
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
using Clock = std::chrono::steady_clock;

constexpr unsigned rate = 48000;
constexpr auto deadline = 20s;
const std::string assets = SOUND_ASSETS_DIR;
const std::string right_effect = assets + "/right_sound.wav";
const std::string success_effect = assets + "/success_sound.wav";
const std::vector<std::string> effects{right_effect, assets + "/wrong_sound.wav",
                                       assets + "/failed_sound.wav", success_effect};

// Whether recordings are compared with the mix sample for sample. A sanitizer build is too slow
// to keep a stream fed in real time: there, an effect has only to be heard whole.
constexpr bool exact_mix = EXACT_MIX;

bool wait_for(const std::function<bool()>& done) {
    const auto give_up = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() > give_up) return false;
        // Not more often: under a sanitizer, reading the recording costs CPU the player needs.
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The first channel of the 16-bit stereo frames of a WAV file as pw-record writes it (a file
// still being written may say 0 or more than there is), at full scale 1.0.
std::vector<double> first_channel(const std::string& wav) {
    std::size_t at = 12;
    while (at + 8 <= wav.size() && wav.compare(at, 4, "data") != 0) {
        std::uint32_t size = 0;
        std::memcpy(&size, wav.data() + at + 4, 4);
        at += 8 + size;
    }
    std::vector<double> samples;
    for (at += 8; at + 4 <= wav.size(); at += 4) {
        std::int16_t value = 0;
        std::memcpy(&value, wav.data() + at, 2);
        samples.push_back(value / 32768.0);
    }
    return samples;
}

// The first channel of an effect exactly as the player mixes it into a 48 kHz stereo S16
// stream, which both servers give it.
std::vector<double> decoded(const std::string& path) {
    const auto frames = sound::decode_apart(path, {rate, 2, sound::SampleFormat::S16});
    EXPECT_TRUE(frames) << frames.error().text;
    std::vector<double> samples;
    if (!frames) return samples;
    for (std::size_t at = 0; at + 4 <= frames->size(); at += 4) {
        std::int16_t value = 0;
        std::memcpy(&value, frames->data() + at, 2);
        samples.push_back(value / 32768.0);
    }
    return samples;
}

// parec on the null sink's monitor, from construction to stop(). Through PipeWire's PulseAudio
// server, which copies each cycle into the recorder's buffer itself, so that the recorder
// writing its file never makes the server lose a cycle of the recording. A short latency
// keeps the server's cycle the same when the player's stream comes and goes: a change of
// cycle can make the recording skip.
class Recorder {
public:
    explicit Recorder(std::string file) : file_(std::move(file)) {
        std::vector<std::string> args{"parec",
                                      "--device=mivora-null-sink.monitor",
                                      "--latency-msec=2",
                                      "--rate=48000",
                                      "--channels=2",
                                      "--format=s16le",
                                      "--file-format=wav",
                                      file_};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "parec", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~Recorder() { stop(); }

    // What is recorded so far.
    std::vector<double> samples() const { return first_channel(raw()); }
    std::string raw() const { return read_file(file_); }
    std::size_t frames() const { return samples().size(); }
    // Whether the recording has begun: a tenth of a second is on file.
    bool started() const {
        return pid_ > 0 && wait_for([&] { return frames() >= rate / 10; });
    }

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

constexpr double loud = 0.004;

std::size_t first_loud(std::span<const double> x, std::size_t from = 0) {
    for (std::size_t i = from; i < x.size(); ++i)
        if (std::abs(x[i]) >= loud) return i;
    return x.size();
}

// Whether the recording, from `from` on, holds at least `frames` frames of sound.
// (Read as little as it can: under a sanitizer, reading the recording costs CPU the player and
// the server need.)
bool sounded_for(const Recorder& recorder, std::size_t from, std::size_t frames) {
    std::size_t onset = SIZE_MAX;
    return wait_for([&] {
        const std::string wav = recorder.raw();
        const std::size_t data = wav.find("data") + 8;
        const std::size_t count = wav.size() > data ? (wav.size() - data) / 4 : 0;
        for (std::size_t i = from; onset == SIZE_MAX && i < count; ++i) {
            std::int16_t value = 0;
            std::memcpy(&value, wav.data() + data + 4 * i, 2);
            if (std::abs(value / 32768.0) >= loud) onset = i;
        }
        from = std::max(from, count);
        return onset != SIZE_MAX && count - onset >= frames;
    });
}

// The effects of a case, each at the frame of the recording it starts at.
struct Placed {
    const std::vector<double>* effect;
    std::ptrdiff_t onset;
};

std::vector<double> mix_of(const std::vector<Placed>& placed, std::size_t length) {
    std::vector<double> sum(length, 0.0);
    for (const auto& [effect, onset] : placed)
        for (std::size_t i = 0; i < effect->size(); ++i)
            if (const auto at = onset + static_cast<std::ptrdiff_t>(i);
                at >= 0 && static_cast<std::size_t>(at) < length)
                sum[static_cast<std::size_t>(at)] += (*effect)[i];
    return sum;
}

// The player clips the sum at full scale: where the recording is clipped, it says only that the
// sum reached full scale.
constexpr double full_scale = 32767.0 / 32768.0;
bool clipped(double v) {
    return v >= full_scale || v <= -1.0;
}

// Far above the rounding of the server's float mix, far below any sound out of place.
constexpr double tolerance = 0.001;

// Where `effect` starts in what is left of the recording once the effects placed already are
// taken out of it, between `from` and `to`: the first place where its first 2.5 ms of sound are
// there exactly, or else where its first 20 ms match best (when effects still unplaced sound
// with it).
std::ptrdiff_t locate(const std::vector<double>& x, const std::vector<Placed>& placed,
                      const std::vector<double>& effect, std::ptrdiff_t from, std::ptrdiff_t to) {
    const auto known = mix_of(placed, x.size());
    const std::size_t head = first_loud(effect);
    const std::size_t exact = std::min<std::size_t>(rate / 400, effect.size() - head);
    const std::size_t length = std::min<std::size_t>(rate / 50, effect.size() - head);
    double best = -1;
    std::ptrdiff_t found = from;
    for (std::ptrdiff_t at = std::max<std::ptrdiff_t>(from, 0); at <= to; ++at) {
        const auto start = static_cast<std::size_t>(at) + head;
        if (start + length > x.size()) break;
        double xy = 0, xx = 0, yy = 0, worst = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (std::isnan(x[start + i]) || clipped(x[start + i])) continue;
            const double r = x[start + i] - known[start + i];
            xy += r * effect[head + i];
            xx += r * r;
            yy += effect[head + i] * effect[head + i];
            if (i < exact) worst = std::max(worst, std::abs(r - effect[head + i]));
            if (i + 1 == exact && yy > 0 && worst <= tolerance) return at;
        }
        const double score = xx > 0 ? xy / std::sqrt(xx * yy) : -1;
        if (score > best) best = score, found = at;
    }
    return found;
}

// A server cycle, as the recorder's latency keeps it: the most the server can lose at once.
constexpr std::size_t cycle = 128;

struct Heard {
    std::vector<Placed> placed;
    std::string fault; // empty when the recording equals the mix
};

// Finds the effects, which were pressed in this order about `apart` frames after each other,
// and compares the recording with their mix, from before the first to well after the last.
// The recorder can lose a server cycle on a busy machine (seen up to three times in 0.1 s):
// that is recognised by exactly one cycle missing, the rest unchanged, and the comparison goes
// on after it. A repeat or a gap puts frames in, and cannot pass for that; a loss of the mix
// would have to be whole cycles, each at least 10 ms from the next.
Heard hear(std::vector<double> x, const std::vector<const std::vector<double>*>& pressed,
           const std::vector<std::size_t>& apart) {
    Heard heard;
    std::vector<std::size_t> repairs;
    for (;;) {
        heard.placed.clear();
        const auto onset = static_cast<std::ptrdiff_t>(first_loud(x)) -
                           static_cast<std::ptrdiff_t>(first_loud(*pressed[0]));
        heard.placed.push_back(
            {pressed[0], locate(x, {}, *pressed[0], onset - static_cast<std::ptrdiff_t>(rate / 50),
                                onset + static_cast<std::ptrdiff_t>(rate / 50))});
        for (std::size_t k = 1; k < pressed.size(); ++k) {
            // Late, or in about the same period as the one before.
            const auto previous = heard.placed.back().onset;
            heard.placed.push_back(
                {pressed[k], locate(x, heard.placed, *pressed[k],
                                    previous - static_cast<std::ptrdiff_t>(rate / 50),
                                    previous + static_cast<std::ptrdiff_t>(apart[k] + rate / 5))});
        }
        std::ptrdiff_t end = 0;
        for (const auto& [effect, at] : heard.placed)
            end = std::max(end, at + static_cast<std::ptrdiff_t>(effect->size()));
        const auto mix = mix_of(heard.placed, x.size());
        const auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(
            heard.placed.front().onset - static_cast<std::ptrdiff_t>(rate / 20), 0));
        const auto to = std::min(x.size(), static_cast<std::size_t>(end) + rate / 10);
        if (static_cast<std::size_t>(end) + rate / 10 > x.size()) {
            heard.fault = "the recording ends before the mix";
            return heard;
        }
        std::size_t wrong = to;
        const auto differs = [&](double recorded, double mixed) {
            if (std::isnan(recorded)) return false;
            if (clipped(recorded)) return recorded * mixed < 0 || std::abs(mixed) < full_scale;
            return std::abs(recorded - mixed) > tolerance;
        };
        for (std::size_t i = from; i < to && wrong == to; ++i)
            if (differs(x[i], mix[i])) wrong = i;
        if (wrong == to) return heard;
        // A cycle lost at `lost` (at most one cycle before the first wrong frame): from there on,
        // the recording is the mix a cycle later, for at least 5 ms.
        std::optional<std::size_t> lost;
        const std::size_t check = rate / 200;
        for (std::size_t at = wrong >= cycle ? wrong - cycle : 0; at <= wrong && !lost; ++at) {
            bool fits = at + cycle + check <= mix.size();
            for (std::size_t i = at; fits && i < at + check; ++i)
                fits = !differs(x[i], mix[i + cycle]);
            if (fits) lost = at;
        }
        // Lost cycles come one at a time: two close together are a fault of the mix.
        const bool apart_from_others =
            lost && std::all_of(repairs.begin(), repairs.end(), [&](std::size_t earlier) {
                return *lost >= earlier + cycle + rate / 100;
            });
        if (!lost || !apart_from_others || repairs.size() >= 16) {
            std::ostringstream text;
            text << "the recording differs from the mix " << (wrong - from) * 1000.0 / rate
                 << " ms after its start: " << x[wrong] << " instead of " << mix[wrong];
            heard.fault = text.str();
            return heard;
        }
        x.insert(x.begin() + static_cast<std::ptrdiff_t>(*lost), cycle,
                 std::numeric_limits<double>::quiet_NaN());
        repairs.push_back(*lost);
    }
}

// Waits until the recording, past its first `before` frames, holds sound and then a fifth of a
// second of silence after the last of it.
bool silence_recorded_after(Recorder& recorder, std::size_t before) {
    return wait_for([&] {
        const auto x = recorder.samples();
        std::size_t last = x.size();
        while (last > before && std::abs(x[last - 1]) < loud)
            --last;
        return last > before && x.size() >= last + rate / 5;
    });
}

bool quiet_within_deadline(SoundPlayer& player) {
    return player.wait_until_quiet_for(deadline);
}

// The cases of the issue: a lone effect, three right effects pressed 40 ms apart, and a right
// effect pressed 200 ms into the success effect. The later presses follow the first by the
// clock, once the first effect is heard in the recording: they overlap it by construction
// unless the machine stalls for most of an effect.
struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::chrono::milliseconds> at; // each press after the first
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SoundServerMix : public ::testing::TestWithParam<Case> {};

TEST_P(SoundServerMix, RecordingIsExactlyTheMix) {
    const Case& c = GetParam();
    TempDir dir;
    SoundPlayer player;
    player.prepare(effects);
    std::vector<std::vector<double>> samples;
    for (const auto& path : c.paths)
        samples.push_back(decoded(path));
    Recorder recorder(dir / "recording.wav");
    ASSERT_TRUE(recorder.started()) << "parec did not start recording";

    const std::size_t before = recorder.frames();
    const auto first = Clock::now();
    for (std::size_t k = 0; k < c.paths.size(); ++k) {
        if (k == 1) {
            ASSERT_TRUE(sounded_for(recorder, before, 1)) << "the first effect was not heard";
        }
        std::this_thread::sleep_until(first + c.at[k]);
        const auto played = player.play(c.paths[k]);
        ASSERT_TRUE(played) << played.error();
    }
    ASSERT_TRUE(quiet_within_deadline(player)) << "the player did not come to rest";
    ASSERT_TRUE(silence_recorded_after(recorder, before));
    std::vector<const std::vector<double>*> pressed;
    std::vector<std::size_t> apart{0};
    for (std::size_t k = 0; k < samples.size(); ++k) {
        pressed.push_back(&samples[k]);
        if (k > 0)
            apart.push_back(static_cast<std::size_t>((c.at[k] - c.at[k - 1]).count()) * rate /
                            1000);
    }
    const auto heard = hear(recorder.stop(), pressed, apart);
    EXPECT_EQ(heard.fault, "");
    for (std::size_t k = 1; k < heard.placed.size(); ++k)
        EXPECT_LT(heard.placed[k].onset,
                  heard.placed[0].onset + static_cast<std::ptrdiff_t>(samples[0].size()))
            << "press " << k << " came after the first effect had ended";
}

INSTANTIATE_TEST_SUITE_P(, SoundServerMix,
                         ::testing::Values(Case{"LoneEffect", {right_effect}, {0ms}},
                                           Case{"ThreeEffects40msApart",
                                                {right_effect, right_effect, right_effect},
                                                {0ms, 40ms, 80ms}},
                                           Case{"ShortEffectInsideALongOne",
                                                {success_effect, right_effect},
                                                {0ms, 200ms}}),
                         [](const auto& info) { return info.param.name; });

// A WAV file of 0.2 s of noise, mono at 48 kHz, at a tenth of full scale: ten of them summed
// never clip, and noise is found at one place only.
void write_noise(const std::string& path, unsigned seed) {
    std::vector<std::int16_t> samples(rate / 5);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(static_cast<int>(state >> 16) % 3000 - 1500);
    }
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string wav = "RIFF....WAVEfmt ";
    const auto put = [&](auto value) {
        wav.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(std::uint32_t{16});
    put(std::uint16_t{1});
    put(std::uint16_t{1});
    put(std::uint32_t{rate});
    put(std::uint32_t{rate * 2});
    put(std::uint16_t{2});
    put(std::uint16_t{16});
    wav += "data";
    put(bytes);
    wav.append(reinterpret_cast<const char*>(samples.data()), bytes);
    const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
    std::memcpy(wav.data() + 4, &riff, 4);
    write_file(path, wav);
}

// Ten presses at once from ten threads, as ten sound tasks would: all ten are mixed, starting
// together.
TEST(SoundServer, ABurstOfTenIsOneMix) {
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<double>> samples;
    for (unsigned i = 0; i < 10; ++i) {
        paths.push_back(dir / ("noise" + std::to_string(i) + ".wav"));
        write_noise(paths.back(), i);
        samples.push_back(decoded(paths.back()));
    }
    SoundPlayer player;
    // Each played once, so that every press of the burst finds its effect decoded.
    for (const auto& path : paths)
        ASSERT_TRUE(player.play(path));
    ASSERT_TRUE(quiet_within_deadline(player));
    Recorder recorder(dir / "recording.wav");
    ASSERT_TRUE(recorder.started()) << "parec did not start recording";
    const std::size_t before = recorder.frames();

    std::latch go(10);
    std::vector<std::expected<void, std::string>> burst(10);
    {
        std::vector<std::jthread> presses;
        for (std::size_t i = 0; i < burst.size(); ++i)
            presses.emplace_back([&, i] {
                go.arrive_and_wait();
                burst[i] = player.play(paths[i]);
            });
    }
    for (const auto& played : burst)
        EXPECT_TRUE(played) << played.error();
    ASSERT_TRUE(quiet_within_deadline(player));
    ASSERT_TRUE(silence_recorded_after(recorder, before));
    std::vector<const std::vector<double>*> pressed;
    for (const auto& s : samples)
        pressed.push_back(&s);
    const auto heard = hear(recorder.stop(), pressed, std::vector<std::size_t>(10, 0));
    EXPECT_EQ(heard.fault, "");
    // Handed over while the stream was at rest, they start within a few periods of each other:
    // those handed over after the stream started are placed a period or two later.
    for (const auto& placed : heard.placed)
        EXPECT_LE(std::abs(placed.onset - heard.placed.front().onset),
                  static_cast<std::ptrdiff_t>(rate / 50))
            << "not together";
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

// Ended: no longer there, or a zombie its parent has not reaped yet.
bool gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || stat.compare(name_end + 2, 1, "Z") == 0;
}

pid_t start(const char* program) {
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = -1;
    return ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

std::string output_of(const char* command) {
    FILE* pipe = ::popen(command, "r");
    if (!pipe) return "";
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, got);
    ::pclose(pipe);
    return text;
}

bool null_sink_is_default() {
    const std::string status = output_of("wpctl status 2>/dev/null");
    for (std::istringstream lines(status); !lines.eof();) {
        std::string line;
        std::getline(lines, line);
        if (line.find('*') != std::string::npos &&
            line.find("mivora null sink") != std::string::npos)
            return true;
    }
    return false;
}

bool pulse_server_ready() {
    return output_of("pactl info 2>/dev/null").find("Default Sink: mivora-null-sink\n") !=
           std::string::npos;
}

// The server goes away while the stream rests between effects, and comes back: the first
// effect after that finds the stream broken, and still plays on the stream opened anew.
TEST(SoundServer, AStreamLostWithTheServerIsOpenedAgain) {
    const auto pids = server_processes();
    ASSERT_EQ(pids.size(), 3u) << "run inside pipewire_session.sh";
    TempDir dir;
    SoundPlayer player;
    player.prepare(effects);
    const auto right = decoded(right_effect);
    const auto wrong = decoded(effects[1]);
    {
        Recorder recorder(dir / "before.wav");
        ASSERT_TRUE(recorder.started());
        ASSERT_TRUE(player.play(right_effect));
        ASSERT_TRUE(quiet_within_deadline(player));
        ASSERT_TRUE(sounded_for(recorder, 0, right.size() + rate / 5));
        if (exact_mix) {
            EXPECT_EQ(hear(recorder.stop(), {&right}, {0}).fault, "");
        }
    }

    for (const pid_t pid : pids)
        ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_for([&] { return std::all_of(pids.begin(), pids.end(), gone); }));
    std::vector<pid_t> restarted{start("pipewire")};
    ASSERT_TRUE(wait_for(
        [] { return output_of("pw-cli info 0 2>/dev/null").find("id: 0") != std::string::npos; }));
    restarted.push_back(start("wireplumber"));
    restarted.push_back(start("pipewire-pulse"));
    ASSERT_TRUE(wait_for(null_sink_is_default));
    ASSERT_TRUE(wait_for(pulse_server_ready));

    {
        Recorder recorder(dir / "after.wav");
        ASSERT_TRUE(recorder.started());
        const auto played = player.play(effects[1]);
        EXPECT_TRUE(played) << played.error();
        ASSERT_TRUE(quiet_within_deadline(player));
        ASSERT_TRUE(sounded_for(recorder, 0, wrong.size() + rate / 5))
            << "the effect after the restart was not heard";
        if (exact_mix) {
            EXPECT_EQ(hear(recorder.stop(), {&wrong}, {0}).fault, "");
        }
    }

    for (const pid_t pid : restarted)
        ::kill(pid, SIGTERM);
    for (const pid_t pid : restarted)
        ::waitpid(pid, nullptr, 0);
}

} // namespace
} // namespace mivora::testing
