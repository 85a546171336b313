// The effects through a real sound server: a private PipeWire with a null sink as the default
// output, reached through PipeWire's ALSA plugin or through the pulse plugin and PipeWire's
// PulseAudio server (pipewire_session.sh starts either around this program). What the server
// took is recorded from the sink's monitor with pw-record, and the recording must equal the mix
// of the effects, sample for sample, wherever each effect was placed.

#include "sound/decoder_process.hpp"
#include "sound/noise_effect.hpp"
#include "sound/player.hpp"
#include "sound/stream_name.hpp"
#include "sound/stream_probe.hpp"
#include "support/server_stalls.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <limits>
#include <optional>
#include <sched.h>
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
        // A file left by an earlier recording would pass for this one having begun, until parec
        // gets round to truncating it: a try made again would then start playing before the
        // recorder records.
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
        std::vector<std::string> args{"parec",
                                      "--device=mivora-null-sink.monitor",
                                      "--latency-msec=5",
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

// How many milliseconds hold sound, from the first sound on: an effect heard whole has as many
// as it has itself, one cut short or broken up fewer.
std::size_t sounding_milliseconds(std::span<const double> x) {
    const std::size_t block = rate / 1000;
    std::size_t count = 0;
    for (std::size_t at = first_loud(x); at < x.size(); at += block) {
        const std::size_t end = std::min(x.size(), at + block);
        if (first_loud(x.first(end), at) < end) ++count;
    }
    return count;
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

// A server cycle: the most the server can lose at once. Unless the session fixes the server's
// cycle (pipewire_session.sh), the server follows the player's 5 ms period, and the recorder asks
// for no shorter one: 256 frames, as on a desktop where the game plays alone. (A recorder asking
// for 2 ms made it 128, where this server misses cycles now and then with any client.)
std::size_t server_cycle() {
    const char* fixed = std::getenv("MIVORA_PIPEWIRE_QUANTUM");
    return fixed && *fixed ? std::stoul(fixed) : 256;
}
const std::size_t cycle = server_cycle();

struct Heard {
    std::vector<Placed> placed;
    std::string fault; // empty when the recording equals the mix
};

// Finds the effects, each pressed at most `after[k]` frames after the first press, wherever
// the player placed them, and compares the recording with their mix, from before the first to
// well after the last. The recorder can lose a server cycle on a busy machine (seen up to three
// times in 0.1 s): that is recognised by exactly one cycle missing, the rest unchanged, and the
// comparison goes on after it. A repeat or a gap puts frames in, and cannot pass for that; a
// loss of the mix would have to be whole cycles, each at least 10 ms from the next.
Heard hear(std::vector<double> x, const std::vector<const std::vector<double>*>& pressed,
           const std::vector<std::size_t>& after) {
    Heard heard;
    std::vector<std::size_t> repairs;
    for (;;) {
        heard.placed.clear();
        // The first sound heard is the earliest effect's: each is looked for from there (less
        // its own silent start) to as long after as it was pressed, and a fifth of a second; an
        // effect pressed first is that first sound, give or take a period or two.
        const auto sound = static_cast<std::ptrdiff_t>(first_loud(x));
        for (std::size_t k = 0; k < pressed.size(); ++k) {
            const auto guess = sound - static_cast<std::ptrdiff_t>(first_loud(*pressed[k]));
            const std::size_t late = after[k] == 0 && k == 0 ? rate / 50 : after[k] + rate / 5;
            heard.placed.push_back(
                {pressed[k], locate(x, heard.placed, *pressed[k],
                                    guess - static_cast<std::ptrdiff_t>(rate / 50),
                                    guess + static_cast<std::ptrdiff_t>(late))});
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

// The cases: a lone effect, three right effects pressed 40 ms apart, and a right effect pressed
// 200 ms into the success effect. The later presses follow the first by the clock, so that they
// overlap it by construction unless the machine stalls for most of an effect.
struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::vector<std::chrono::milliseconds> at; // each press after the first
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// What one try of a case found.
struct Try {
    Heard heard;
    bool overlapped = true;     // every later press came while the first effect still sounded
    std::uint64_t dropouts = 0; // the player's own: where it let the device run dry
};

// Tries a case up to three times: again only where the machine kept a press from overlapping the
// first effect, or where the recording is not the mix and the player ran dry nowhere (the
// server itself missed a cycle, as it does now and then at its shortest cycles with any client).
// A mix that is wrong where the player ran dry fails at once.
template <typename Attempt> Try tried(Attempt attempt) {
    Try last;
    for (int round = 0; round < 3; ++round) {
        last = attempt();
        const bool server_missed = !last.heard.fault.empty() && last.dropouts == 0;
        if (last.overlapped && !server_missed) return last;
        if (last.dropouts > 0) return last;
        std::fprintf(stderr, "trying again: %s\n",
                     last.overlapped ? ("the server lost sound: " + last.heard.fault).c_str()
                                     : "the machine held a press back past the first effect");
    }
    return last;
}

std::string onsets(const Heard& heard) {
    std::ostringstream text;
    for (const auto& placed : heard.placed)
        text << placed.onset - heard.placed[0].onset << " ";
    return text.str();
}

// Whether each later effect joined the mix soon after it was pressed, `after[k]` frames after
// the first: within a tenth of a second and four server cycles. (Where the stream cannot take
// back, a joining effect waits behind what is written ahead, which follows the cycle: the later
// ones of a burst through the pulse plugin queue so.)
bool joined_in_time(const Heard& heard, const std::vector<std::size_t>& after) {
    for (std::size_t k = 1; k < heard.placed.size(); ++k)
        if (heard.placed[k].onset >
            heard.placed[0].onset + static_cast<std::ptrdiff_t>(after[k] + rate / 10 + 4 * cycle))
            return false;
    return true;
}

// How much later than the first effect after its press the latest joining effect began after
// its own, in milliseconds: each is pressed `after[k]` frames after the first, by the clock.
double joined_late_by(const Heard& heard, const std::vector<std::size_t>& after) {
    std::ptrdiff_t late = 0;
    for (std::size_t k = 1; k < heard.placed.size(); ++k)
        late = std::max(late, heard.placed[k].onset - heard.placed[0].onset -
                                  static_cast<std::ptrdiff_t>(after[k]));
    return late * 1000.0 / rate;
}

// An effect that joins others, on a stream at rest or mixed in by taking back, starts within a
// server cycle of its press as the first did, and 10 ms for the sound thread: one 20 ms late is
// caught at the server's own cycle.
const double join_bound_ms = cycle * 1000.0 / rate + 10;

// An effect mixed in by taking back starts behind the whole cycle kept before the device. Where
// the server's cycle is fixed long, a cycle learned a little longer than the server's (seen in
// pieces) puts it behind the cycle after next: one cycle more is allowed there.
const double take_back_bound_ms = join_bound_ms + (cycle > 256 ? cycle * 1000.0 / rate : 0);

// Presses the effects of `paths`, each `at` after the first, on `player` while recording, and
// hears the recording. `after` is set to when each was pressed, in frames after the first.
Try pressed_and_heard(SoundPlayer& player, const std::filesystem::path& recording,
                      const std::vector<std::string>& paths,
                      const std::vector<std::chrono::milliseconds>& at,
                      const std::vector<std::vector<double>>& samples,
                      std::vector<std::size_t>& after) {
    Try one;
    Recorder recorder(recording);
    EXPECT_TRUE(recorder.started()) << "parec did not start recording";
    const std::size_t before = recorder.frames();
    const std::uint64_t dropouts_before = player.dropouts();
    const auto first_sounds = std::chrono::microseconds(samples[0].size() * 1'000'000 / rate);
    after.assign(paths.size(), 0);
    const auto first = Clock::now();
    for (std::size_t k = 0; k < paths.size(); ++k) {
        std::this_thread::sleep_until(first + at[k]);
        const auto pressed = Clock::now();
        if (pressed - first >= first_sounds) one.overlapped = false;
        after[k] = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(pressed - first).count() * rate /
            1'000'000);
        if (k == 0) after[k] = 0;
        const auto played = player.play(paths[k]);
        EXPECT_TRUE(played) << played.error();
    }
    EXPECT_TRUE(quiet_within_deadline(player)) << "the player did not come to rest";
    // A recording that never falls silent after the sound (the server or the recorder lost
    // cycles) is judged by what it holds: the mix in it, or a fault that is tried again.
    silence_recorded_after(recorder, before);
    std::vector<const std::vector<double>*> pressed;
    for (const auto& effect : samples)
        pressed.push_back(&effect);
    one.heard = hear(recorder.stop(), pressed, after);
    one.dropouts = player.dropouts() - dropouts_before;
    return one;
}

class SoundServerMix : public ::testing::TestWithParam<Case> {};

TEST_P(SoundServerMix, RecordingIsExactlyTheMix) {
    const Case& c = GetParam();
    std::vector<std::vector<double>> samples;
    for (const auto& path : c.paths)
        samples.push_back(decoded(path));
    std::vector<std::size_t> after;
    const Try result = tried([&] {
        TempDir dir;
        SoundPlayer player;
        player.prepare(effects);
        player.wait_until_prepared();
        auto one = pressed_and_heard(player, dir / "recording.wav", c.paths, c.at, samples, after);
        if (one.heard.fault.empty() && joined_late_by(one.heard, after) > join_bound_ms) {
            one.overlapped = false; // tried again: the machine may have held the sound thread
            std::fprintf(stderr, "joined %.1f ms late\n", joined_late_by(one.heard, after));
        }
        return one;
    });
    // Where each effect began, in frames after the first, for whoever times the player by hand.
    std::printf("effects began at: %s\n", onsets(result.heard).c_str());
    EXPECT_EQ(result.heard.fault, "") << "effects began at: " << onsets(result.heard);
    EXPECT_EQ(result.dropouts, 0u) << "the player let the device run dry";
    EXPECT_TRUE(result.overlapped) << "three times a press came after the first effect had ended";
    EXPECT_LE(joined_late_by(result.heard, after), join_bound_ms)
        << "an effect joined the mix late: " << onsets(result.heard);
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

// Ten presses at once from ten threads, as ten sound tasks would: all ten are mixed, each
// whole, wherever the player placed it (those handed over after the stream started join a
// little later).
TEST(SoundServer, ABurstOfTenIsOneMix) {
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::vector<double>> samples;
    for (unsigned i = 0; i < 10; ++i) {
        paths.push_back(dir / ("noise" + std::to_string(i) + ".wav"));
        write_noise(paths.back(), i);
        samples.push_back(decoded(paths.back()));
    }
    std::vector<const std::vector<double>*> pressed;
    for (const auto& s : samples)
        pressed.push_back(&s);
    const Try result = tried([&] {
        Try one;
        SoundPlayer player;
        // Each played once, so that every press of the burst finds its effect decoded.
        for (const auto& path : paths)
            EXPECT_TRUE(player.play(path));
        EXPECT_TRUE(quiet_within_deadline(player));
        Recorder recorder(dir / "recording.wav");
        EXPECT_TRUE(recorder.started()) << "parec did not start recording";
        const std::size_t before = recorder.frames();
        const std::uint64_t dropouts_before = player.dropouts();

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
        EXPECT_TRUE(quiet_within_deadline(player));
        // A recording that never falls silent after the sound (the server or the recorder lost
        // cycles) is judged by what it holds: the mix in it, or a fault that is tried again.
        silence_recorded_after(recorder, before);
        // Which press starts the stream is up to the threads: each may be heard a little after.
        one.heard = hear(recorder.stop(), pressed, std::vector<std::size_t>(10, rate / 20));
        // Which effect sounds first is up to the threads: all must sound together.
        std::ranges::sort(one.heard.placed, {}, &Placed::onset);
        one.dropouts = player.dropouts() - dropouts_before;
        return one;
    });
    EXPECT_EQ(result.heard.fault, "");
    EXPECT_EQ(result.dropouts, 0u) << "the player let the device run dry";
    EXPECT_TRUE(joined_in_time(result.heard, std::vector<std::size_t>(10, 0)))
        << "the ten did not sound together";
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

// Voluntary context switches of all this process's threads so far: how often they slept.
// The CPU time this process has used so far, in all its threads.
std::chrono::nanoseconds cpu_time_so_far() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// The server stops taking sound in the middle of an effect (stopped, as a debugger or a
// suspended machine stops it): the program uses almost no CPU meanwhile, and the effect plays on
// when the server goes on.
TEST(SoundServer, AStalledServerCostsNoCpu) {
    const auto pids = server_processes();
    ASSERT_EQ(pids.size(), 3u) << "run inside pipewire_session.sh";
    SoundPlayer player;
    player.prepare(effects);
    player.wait_until_prepared();
    ASSERT_TRUE(player.play(success_effect));
    for (const pid_t pid : pids)
        ::kill(pid, SIGSTOP);
    // Time for the player to find the device stalled (a few of the server's cycles, which can
    // be 85 ms long), then two seconds of the stall.
    std::this_thread::sleep_for(1s);
    const auto before = cpu_time_so_far();
    std::this_thread::sleep_for(2s);
    const auto used = cpu_time_so_far() - before;
    for (const pid_t pid : pids)
        ::kill(pid, SIGCONT);
    std::printf("the program used %lld us of CPU in 2 s of the stall\n",
                static_cast<long long>(used.count() / 1000));
    // A thread that spins on the stalled device takes a core: 2 s.
    EXPECT_LT(used, 20ms) << "the program used " << used.count() / 1000 << " us of CPU in 2 s";
    EXPECT_TRUE(quiet_within_deadline(player));
}

// The server stalls five times for 300 ms while effects play (the machine hangs a moment), and
// play goes on for three seconds: then an effect that joins three others, mixed in by taking
// back where the stream can, starts as soon after its press as the first after silence did.
// A server catching up after a stall takes all that waits at once, which must not be taken for
// its cycle for the rest of the stream's life: a joining effect would wait behind as much.
// (Through the pulse plugin, where it queues behind the stream with least left, the ordinary
// bound for that holds.)
TEST(SoundServer, AfterStallsAJoiningEffectIsOnTimeAgain) {
    const auto pids = server_processes();
    ASSERT_EQ(pids.size(), 3u) << "run inside pipewire_session.sh";
    TempDir dir;
    SoundPlayer player;
    player.prepare(effects);
    player.wait_until_prepared();
    five_stalls_during_play(player, pids, success_effect);
    ASSERT_TRUE(quiet_within_deadline(player));

    const std::vector<std::string> paths{success_effect, success_effect, success_effect,
                                         right_effect};
    std::vector<std::vector<double>> samples;
    for (const auto& path : paths)
        samples.push_back(decoded(path));
    std::vector<std::size_t> after;
    const bool queues = [] {
        auto stream = sound::AlsaOutput::open();
        auto found = stream ? sound::probe(*stream) : std::unexpected(stream.error());
        return found && !sound::takes_back(stream->drive());
    }();
    const Try result = tried([&] {
        auto one = pressed_and_heard(player, dir / "recording.wav", paths, {0ms, 40ms, 80ms, 200ms},
                                     samples, after);
        if (!queues && one.heard.fault.empty() &&
            joined_late_by(one.heard, after) > take_back_bound_ms)
            one.overlapped = false; // tried again: the machine may have held the sound thread
        return one;
    });
    std::printf("effects began at: %s\n", onsets(result.heard).c_str());
    EXPECT_EQ(result.heard.fault, "") << "effects began at: " << onsets(result.heard);
    EXPECT_EQ(result.dropouts, 0u) << "the player let the device run dry";
    EXPECT_TRUE(result.overlapped) << "three times a press came after the first effect had ended";
    if (queues)
        EXPECT_TRUE(joined_in_time(result.heard, after)) << onsets(result.heard);
    else
        EXPECT_LE(joined_late_by(result.heard, after), take_back_bound_ms)
            << "an effect joined the mix late: " << onsets(result.heard);
}

// The recording is `effect` alone, played once from `path`: sample for sample, or where the
// build cannot keep the stream fed in real time, every millisecond of its sound heard (two
// allowed at its ends, where it is faint). Where it is not the effect whole and the player let
// the device run dry nowhere, the server lost the sound (as it can in its first cycles after a
// start, or when the machine stalls the 5 ms cycles that the recording asks for: in the second
// after a restart, stalls of 15 ms twice in a row were seen); the effect is then played and
// recorded again on the same stream, up to twice, and must be whole.
void expect_heard_whole(Recorder& recorder, const std::string& path,
                        const std::vector<double>& effect, SoundPlayer& player,
                        const std::string& again_file) {
    const auto fault_in = [&](const auto& recording) -> std::string {
        if (exact_mix) return hear(recording, {&effect}, {0}).fault;
        const auto heard = sounding_milliseconds(recording), whole = sounding_milliseconds(effect);
        if (heard + 2 >= whole) return "";
        return "cut short: " + std::to_string(heard) + " of " + std::to_string(whole) + " ms";
    };
    auto fault = fault_in(recorder.stop());
    for (int again = 0; again < 2 && !fault.empty() && player.dropouts() == 0; ++again) {
        std::fprintf(stderr, "trying again: the server lost sound: %s\n", fault.c_str());
        Recorder recording(again_file);
        ASSERT_TRUE(recording.started());
        ASSERT_TRUE(player.play(path));
        ASSERT_TRUE(quiet_within_deadline(player));
        ASSERT_TRUE(silence_recorded_after(recording, 0));
        fault = fault_in(recording.stop());
    }
    EXPECT_EQ(fault, "") << player.dropouts() << " dropouts";
}

// This process's threads that run as the sound thread asks to: round-robin at the lowest
// real-time priority (fields 40 and 41 of their stat). The audio library's own threads may run
// in real time at priorities of their own (PipeWire's do), one or more for each stream.
std::size_t threads_at_sound_thread_policy() {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string stat = read_file(task.path() / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field, priority;
        for (int i = 3; i <= 41 && fields >> field; ++i)
            if (i == 40) priority = field;
        if (field == std::to_string(SCHED_RR) &&
            priority == std::to_string(sched_get_priority_min(SCHED_RR)))
            ++count;
    }
    return count;
}

// Whether a thread of this process may run in real time, as the sound thread asks to.
bool real_time_allowed() {
    bool allowed = false;
    std::thread([&] {
        sched_param lowest{};
        lowest.sched_priority = sched_get_priority_min(SCHED_RR);
        allowed = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &lowest) == 0;
    }).join();
    return allowed;
}

// The streams are named as the program names them, before any thread starts.
const bool streams_named = (sound::name_sound_streams(), true);

// The desktop's volume mixer lists the game's stream by the game's name and icon, as a game's
// sound, through either protocol's stack. Through the pulse plugin the stream itself keeps the
// name the plugin gives it.
TEST(SoundServer, TheMixerListsTheGameByItsName) {
    ASSERT_TRUE(streams_named);
    SoundPlayer player;
    ASSERT_TRUE(player.play(success_effect));
    std::string listed;
    EXPECT_TRUE(wait_for([&] {
        listed = output_of("pactl list sink-inputs 2>/dev/null");
        return listed.find("application.name") != std::string::npos;
    })) << "no stream listed";
    for (const char* property : {"application.name = \"米沃拉\"",
                                 "application.icon_name = \"mivora\"", "media.role = \"game\""})
        EXPECT_NE(listed.find(property), std::string::npos) << property << " in\n" << listed;
    if (listed.find("client.api = \"pipewire-pulse\"") == std::string::npos) {
        EXPECT_NE(listed.find("media.name = \"音效\""), std::string::npos) << listed;
    }
    player.wait_until_quiet();
}

// Effects pressed from four threads while the streams beside the first open: every press plays,
// the player comes to rest, and the mixer lists the three streams. Run under ThreadSanitizer too,
// which would tell a stream shared between the thread that opens it and the sound thread.
TEST(SoundServer, StreamsBesideOpenWhileEffectsPlay) {
    ASSERT_TRUE(streams_named);
    SoundPlayer player;
    player.prepare(effects);
    std::latch go(4);
    std::vector<std::jthread> pressers;
    std::atomic<int> failed = 0;
    for (int t = 0; t < 4; ++t)
        pressers.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int press = 0; press < 8; ++press) {
                if (!player.play(effects[static_cast<std::size_t>(t + press) % effects.size()]))
                    ++failed;
                std::this_thread::sleep_for(std::chrono::milliseconds(30 + 10 * t));
            }
        });
    pressers.clear();
    player.wait_until_prepared();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(quiet_within_deadline(player));
    ASSERT_TRUE(player.play(success_effect));
    std::string listed;
    EXPECT_TRUE(wait_for([&] {
        listed = output_of("pactl list short sink-inputs 2>/dev/null");
        return std::count(listed.begin(), listed.end(), '\n') == 3;
    })) << "streams in the mixer:\n"
        << listed;
    EXPECT_TRUE(quiet_within_deadline(player));
}

// This process's threads.
std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The streams the mixer lists: the player's own, as the test plays alone.
std::size_t streams_listed() {
    const std::string listed = output_of("pactl list short sink-inputs 2>/dev/null");
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
}

// A player whose streams have come and gone: opened when it was prepared and closed once it
// rested for `rest`, the first too, the sound thread and the audio library's threads for them
// ending with them (a thread at least for each of the three streams, and the sound thread).
// Then the pointer comes: getting ready opens the first stream again, and only that one.
void rested_and_ready(SoundPlayer& player) {
    player.prepare(effects);
    player.wait_until_prepared();
    ASSERT_TRUE(wait_for([] { return streams_listed() == 3; }))
        << streams_listed() << " streams listed while the player is ready";
    const std::size_t threads_ready = thread_count();
    ASSERT_TRUE(wait_for([] { return streams_listed() == 0; }))
        << "the streams did not all close at rest";
    EXPECT_TRUE(wait_for([&] { return thread_count() + 4 <= threads_ready; }))
        << threads_ready << " threads ready, " << thread_count() << " at rest";
    if (real_time_allowed()) {
        EXPECT_EQ(threads_at_sound_thread_policy(), 0u) << "the sound thread did not end";
    }
    player.get_ready();
    player.wait_until_prepared();
    EXPECT_TRUE(wait_for([] { return streams_listed() == 1; }))
        << streams_listed() << " streams listed once the player got ready";
}

// After a rest and the pointer's coming, the first press plays on the first stream opened again
// and opens the streams beside, while it plays: a second press 250 ms later joins it on time,
// and the recording is their mix. Then the three streams are listed again. Run under
// ThreadSanitizer too, for the sound thread that ends at rest and the one after it.
TEST(SoundServer, StreamsBesideRestAndReturnForTheSecondPress) {
    ASSERT_TRUE(streams_named);
    // Long enough for a press, its recording and the check after it.
    constexpr auto rest = 4s;
    const std::vector<std::string> paths{success_effect, right_effect};
    if (!exact_mix) {
        SoundPlayer player(rest);
        rested_and_ready(player);
        for (const auto& path : paths) {
            EXPECT_TRUE(player.play(path));
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_TRUE(quiet_within_deadline(player));
        EXPECT_EQ(streams_listed(), 3u);
        return;
    }
    const std::vector<std::vector<double>> samples{decoded(success_effect), decoded(right_effect)};
    std::vector<std::size_t> after;
    std::size_t listed_after = 0;
    const Try result = tried([&] {
        TempDir dir;
        SoundPlayer player(rest);
        rested_and_ready(player);
        auto one =
            pressed_and_heard(player, dir / "recording.wav", paths, {0ms, 250ms}, samples, after);
        listed_after = streams_listed();
        if (one.heard.fault.empty() && joined_late_by(one.heard, after) > join_bound_ms) {
            one.overlapped = false; // tried again: the machine may have held the sound thread
            std::fprintf(stderr, "joined %.1f ms late\n", joined_late_by(one.heard, after));
        }
        return one;
    });
    std::printf("effects began at: %s\n", onsets(result.heard).c_str());
    EXPECT_EQ(result.heard.fault, "");
    EXPECT_EQ(result.dropouts, 0u) << "the player let the device run dry";
    EXPECT_LE(joined_late_by(result.heard, after), join_bound_ms)
        << "the second press joined late: " << onsets(result.heard);
    EXPECT_EQ(listed_after, 3u) << "the streams beside did not come back";
}

// The server goes away while the stream rests between effects, and comes back: the first
// effect after that finds the stream broken, and still plays on the stream opened anew.
TEST(SoundServer, AStreamLostWithTheServerIsOpenedAgain) {
    const auto pids = server_processes();
    ASSERT_EQ(pids.size(), 3u) << "run inside pipewire_session.sh";
    TempDir dir;
    SoundPlayer player;
    player.prepare(effects);
    player.wait_until_prepared();
    const auto right = decoded(right_effect);
    const auto wrong = decoded(effects[1]);
    std::size_t real_time_at_first = 0;
    {
        Recorder recorder(dir / "before.wav");
        ASSERT_TRUE(recorder.started());
        ASSERT_TRUE(player.play(right_effect));
        ASSERT_TRUE(quiet_within_deadline(player));
        ASSERT_TRUE(silence_recorded_after(recorder, 0));
        SCOPED_TRACE("before the restart");
        expect_heard_whole(recorder, right_effect, right, player, dir / "before again.wav");
        real_time_at_first = threads_at_sound_thread_policy();
        // The sound thread alone, where the system lets it run in real time.
        if (real_time_allowed())
            EXPECT_EQ(real_time_at_first, 1u) << "the sound thread runs in real time";
        else
            std::printf("not checked whether the sound thread runs in real time: this system "
                        "allows no real-time thread here\n");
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
        ASSERT_TRUE(silence_recorded_after(recorder, 0))
            << "the effect after the restart was not heard";
        // The stream lost with the server broke; it did not run dry.
        EXPECT_EQ(player.dropouts(), 0u);
        SCOPED_TRACE("after the restart");
        expect_heard_whole(recorder, effects[1], wrong, player, dir / "after again.wav");
        // The sound thread opened the stream anew, and the audio library started threads of its
        // own then: they run as those of the first streams did, which an ordinary thread opened,
        // and not at the sound thread's own policy.
        EXPECT_EQ(threads_at_sound_thread_policy(), real_time_at_first);
    }

    for (const pid_t pid : restarted)
        ::kill(pid, SIGTERM);
    for (const pid_t pid : restarted)
        ::waitpid(pid, nullptr, 0);
}

} // namespace
} // namespace mivora::testing
