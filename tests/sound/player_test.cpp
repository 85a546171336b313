#include "sound/alsa_capture.hpp"
#include "sound/decoder_process.hpp"
#include "sound/noise_effect.hpp"
#include "sound/player.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <numeric>
#include <sstream>

namespace mivora::testing {
namespace {

const std::string fixtures = FIXTURES_DIR;
const std::string assets = SOUND_ASSETS_DIR;

// One playback job in a child process of its own, recorded by the capture device.
struct Played {
    ChildResult child;
    Capture capture;
};

Played play_captured(const std::string& path, const TempDir& dir) {
    const std::string config = dir / "asound.conf";
    write_file(config, capture_config(dir / "capture.raw"));
    Played played{run_with_alsa_config(PLAY_ONE, {path}, config, dir), {}};
    played.capture = read_capture(dir / "capture.raw");
    return played;
}

struct Recording {
    std::string path;
    double seconds;
};

void PrintTo(const Recording& recording, std::ostream* out) {
    *out << recording.path;
}

class SoundFormats : public ::testing::TestWithParam<Recording> {};

TEST_P(SoundFormats, PlaysToTheEndAtTheOutputRate) {
    TempDir dir;
    const auto played = play_captured(GetParam().path, dir);
    EXPECT_EQ(played.child.exit_status, 0) << played.child.error_output;
    EXPECT_EQ(played.child.error_output, "");
    const double expected = GetParam().seconds * capture_rate;
    EXPECT_NEAR(static_cast<double>(played.capture.frames), expected, 0.04 * expected);
    EXPECT_GT(played.capture.rms, 0.02) << "the capture is silent";
}

// 0.32 s of a tone in each container and codec, at 44.1, 22.05, 48 and 32 kHz, 1 to 3 channels.
INSTANTIATE_TEST_SUITE_P(, SoundFormats,
                         ::testing::Values(Recording{fixtures + "/tone.wav", 0.32},
                                           Recording{fixtures + "/tone.mp3", 0.32},
                                           Recording{fixtures + "/tone.flac", 0.32},
                                           Recording{fixtures + "/tone.ogg", 0.32},
                                           Recording{fixtures + "/tone.m4a", 0.32},
                                           Recording{fixtures + "/wav_named.mp3", 0.32}),
                         [](const auto& info) {
                             auto name = std::filesystem::path(info.param.path).filename().string();
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

class SoundDefaults : public ::testing::TestWithParam<std::string> {};

TEST_P(SoundDefaults, PlaysAudiblyForLessThanOneSecond) {
    TempDir dir;
    const auto played = play_captured(assets + "/" + GetParam(), dir);
    EXPECT_EQ(played.child.exit_status, 0) << played.child.error_output;
    EXPECT_GT(played.capture.frames, capture_rate / 20);
    EXPECT_LT(played.capture.frames, capture_rate);
    EXPECT_GT(played.capture.rms, 0.02);
}

INSTANTIATE_TEST_SUITE_P(, SoundDefaults,
                         ::testing::Values("right_sound.wav", "wrong_sound.wav", "failed_sound.wav",
                                           "success_sound.wav"),
                         [](const auto& info) {
                             return info.param.substr(0, info.param.find('.'));
                         });

// A file the player must refuse, made in the job's folder; `path` is relative to it.
struct BadInput {
    std::string name;
    std::string path;
    void (*make)(const TempDir&);
    std::string cause;
};

void nothing(const TempDir&) {}
void text_file(const TempDir& dir) {
    write_file(dir / "notes.wav", "These are notes, not a sound.\n");
}
void cut_wav_header(const TempDir& dir) {
    write_file(dir / "cut.wav", read_file(fixtures + "/tone.wav").substr(0, 36));
}
void cut_mp4(const TempDir& dir) {
    const std::string whole = read_file(fixtures + "/tone.m4a");
    write_file(dir / "cut.m4a", whole.substr(0, whole.size() / 2));
}
void folder(const TempDir& dir) {
    std::filesystem::create_directory(dir / "folder.wav");
}

void PrintTo(const BadInput& input, std::ostream* out) {
    *out << input.path;
}

class SoundErrors : public ::testing::TestWithParam<BadInput> {};

TEST_P(SoundErrors, GiveOneLineNamingTheCause) {
    TempDir dir;
    GetParam().make(dir);
    const auto played = play_captured(GetParam().path, dir);
    EXPECT_EQ(played.child.exit_status, 1);
    const std::string& text = played.child.error_output;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "not exactly one line: " << text;
    EXPECT_EQ(text.rfind(GetParam().path + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(GetParam().cause), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    , SoundErrors,
    ::testing::Values(
        BadInput{"Missing", "missing.wav", nothing, "cannot open: No such file or directory"},
        BadInput{"Text", "notes.wav", text_file, "no audio format recognised"},
        BadInput{"CutWavHeader", "cut.wav", cut_wav_header, "cannot read wav"},
        BadInput{"CutMp4", "cut.m4a", cut_mp4, "cannot read mov,mp4"},
        BadInput{"Folder", "folder.wav", folder, "not a regular file"},
        // Names FFmpeg would take for URLs are only names of local files here.
        BadInput{"HttpUrl", "http://127.0.0.1:1/x.mp3", nothing, "No such file or directory"},
        BadInput{"Concat", "concat:a|b", nothing, "No such file or directory"}),
    [](const auto& info) { return info.param.name; });

TEST(SoundOutput, WithoutAnyDeviceOnlyTheOutputIsReported) {
    TempDir dir;
    write_file(dir / "asound.conf", missing_card_config());
    // The file is missing too, but is never looked at without an output.
    const auto child = run_with_alsa_config(PLAY_ONE, {"missing.wav"}, dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 1);
    EXPECT_EQ(child.error_output.rfind("open default audio stream: ", 0), 0u) << child.error_output;
    EXPECT_EQ(child.error_output.find("missing.wav"), std::string::npos);
}

// The decoder is looked for beside the program: a copy of the program elsewhere finds none, or
// a damaged one, or one that crashes or answers nothing. Each is one line, and the program
// goes on.
TEST(SoundOutput, MissingOrBrokenDecoderIsAnErrorText) {
    TempDir dir;
    const std::string program = dir / "play_one";
    std::filesystem::copy_file(PLAY_ONE, program);
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    const std::string sound = fixtures + "/tone.wav";
    const std::string decoder = dir / "mivora-decoder";
    const std::string real_decoder =
        std::filesystem::path(PLAY_ONE).parent_path() / "mivora-decoder";

    auto child = run_with_alsa_config(program, {sound}, dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 1);
    EXPECT_EQ(child.error_output.rfind("decoder: mivora-decoder not found in ", 0), 0u)
        << child.error_output;

    struct Broken {
        std::string content, error;
    };
    for (const auto& [content, error] : {
             Broken{"not a program", "decoder: " + decoder + ": Exec format error\n"},
             Broken{"#!/bin/sh\nkill -SEGV $$\n",
                    sound + ": decode: the decoder crashed: Segmentation fault\n"},
             Broken{"#!/bin/sh\nexit 0\n",
                    sound + ": decode: the decoder stopped without an answer\n"},
             // It answers, then closes its output and hangs: killed, rather than waited for.
             Broken{"#!/bin/sh\n'" + real_decoder + "' \"$@\"\nexec >&-\nexec sleep 600\n",
                    sound + ": decode: the decoder did not end after its answer\n"},
         }) {
        write_file(decoder, content);
        std::filesystem::permissions(decoder, std::filesystem::perms::owner_all);
        child = run_with_alsa_config(program, {sound}, dir / "asound.conf", dir);
        EXPECT_EQ(child.exit_status, 1);
        EXPECT_EQ(child.error_output, error);
    }
}

// A decoder that fails (here it crashes once, as one killed for lack of memory would) says
// nothing about the file, but costs as much as a file that takes too long: that file is left
// alone for a while, and every other file is decoded as before.
TEST(SoundOutput, AFailedDecoderRestsThatFileAndNoOther) {
    TempDir dir;
    const std::string program = dir / "play_one";
    std::filesystem::copy_file(PLAY_ONE, program);
    const std::string real = std::filesystem::path(PLAY_ONE).parent_path() / "mivora-decoder";
    const std::string decoder = dir / "mivora-decoder";
    // Counts its runs, and kills itself in the first.
    write_file(decoder, "#!/bin/sh\necho run >> \"$0.runs\"\n"
                        "if [ ! -e \"$0.ran\" ]; then touch \"$0.ran\"; kill -KILL $$; fi\n"
                        "exec '" +
                            real + "' \"$@\"\n");
    std::filesystem::permissions(decoder, std::filesystem::perms::owner_all);
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    const std::string sound = fixtures + "/tone.wav";
    const std::string other = dir / "other.wav";
    std::filesystem::copy_file(sound, other);
    const auto child =
        run_with_alsa_config(program, {sound, sound, other}, dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 1);
    // The second press is told the same without running the decoder again; another file is
    // decoded and heard.
    const std::string crashed = sound + ": decode: the decoder crashed: Killed\n";
    EXPECT_EQ(child.error_output, crashed + crashed);
    EXPECT_EQ(read_file(dir / "mivora-decoder.runs"), "run\nrun\n");
    const auto capture = read_capture(dir / "capture.raw");
    EXPECT_NEAR(static_cast<double>(capture.frames), 0.32 * capture_rate,
                0.04 * 0.32 * capture_rate);
    EXPECT_GT(capture.rms, 0.02);
}

// Files prepared together that fail the decoder they share (here it kills itself when given
// more than one) are each decoded alone, and every one plays.
TEST(SoundOutput, FilesThatFailTheSharedDecoderAreDecodedAlone) {
    TempDir dir;
    const std::string program = dir / "play_one";
    std::filesystem::copy_file(PLAY_ONE, program);
    const std::string real = std::filesystem::path(PLAY_ONE).parent_path() / "mivora-decoder";
    const std::string decoder = dir / "mivora-decoder";
    write_file(decoder, "#!/bin/sh\necho $(($# - 3)) >> \"$0.runs\"\n"
                        "if [ $# -gt 4 ]; then kill -KILL $$; fi\n"
                        "exec '" +
                            real + "' \"$@\"\n");
    std::filesystem::permissions(decoder, std::filesystem::perms::owner_all);
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    const std::string first = dir / "first.wav";
    const std::string second = dir / "second.flac";
    std::filesystem::copy_file(fixtures + "/tone.wav", first);
    std::filesystem::copy_file(fixtures + "/tone.flac", second);
    const auto child =
        run_with_alsa_config(program, {"--prepare", first, second}, dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 0) << child.error_output;
    EXPECT_EQ(child.error_output, "");
    EXPECT_EQ(read_file(dir / "mivora-decoder.runs"), "2\n1\n1\n");
    // Both heard whole, one after the other.
    const auto capture = read_capture(dir / "capture.raw");
    EXPECT_GT(static_cast<double>(capture.frames), 2 * 0.96 * 0.32 * capture_rate);
    EXPECT_GT(capture.rms, 0.02);
}

// A decoder that never answers for one file (here it sleeps past the time it is given): of
// five presses of that file, one waits for the decoder and the others return at once, and a
// press of an effect decoded already plays at once meanwhile.
TEST(SoundOutput, PressesOfAFileBeingDecodedDoNotWaitForIt) {
    TempDir dir;
    const std::string program = dir / "play_one";
    std::filesystem::copy_file(PLAY_ONE, program);
    const std::string real = std::filesystem::path(PLAY_ONE).parent_path() / "mivora-decoder";
    write_file(dir / "mivora-decoder", "#!/bin/sh\ncase \"$*\" in *slow*) exec sleep 600;; esac\n"
                                       "exec '" +
                                           real + "' \"$@\"\n");
    std::filesystem::permissions(dir / "mivora-decoder", std::filesystem::perms::owner_all);
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    const std::string tone = fixtures + "/tone.wav";
    const std::string slow = dir / "slow.wav";
    std::filesystem::copy_file(tone, slow);
    const auto child = run_with_alsa_config(
        program, {"--ready", tone, "--together", slow, slow, slow, slow, slow, tone},
        dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 1);
    EXPECT_EQ(child.error_output, slow + ": decode: the decoder took too long\n");
    std::vector<long long> took;
    std::istringstream lines(child.output);
    for (long long ms; lines >> ms;)
        took.push_back(ms);
    ASSERT_EQ(took.size(), 6u) << child.output;
    EXPECT_LT(took.back(), 1000) << "the decoded effect waited";
    const auto waited =
        std::count_if(took.begin(), took.end() - 1, [](long long ms) { return ms >= 1000; });
    EXPECT_EQ(waited, 1) << "presses that waited for the decoder: " << child.output;
    EXPECT_GT(read_capture(dir / "capture.raw").rms, 0.02);
}

// The first channel of each frame the capture file holds.
std::vector<int> first_channel_of(const std::string& raw) {
    std::vector<int> samples;
    for (std::size_t at = 0; at + 2 * capture_channels <= raw.size(); at += 2 * capture_channels) {
        std::int16_t value = 0;
        std::memcpy(&value, raw.data() + at, 2);
        samples.push_back(value);
    }
    return samples;
}

// Ten effects of noise handed over at once from ten threads: each is in the capture whole, and
// the capture is exactly their mix. The capture device has no clock and takes frames as fast as
// they come, so where each starts is up to the threads; the capture is taken apart again from
// its first sound on, the effect that starts there at a time (noise is found at one place only).
TEST(SoundOutput, EffectsHandedOverTogetherAllPlayWholeAndMixed) {
    TempDir dir;
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    std::vector<std::string> args{"--together"};
    std::vector<std::vector<int>> effects;
    for (unsigned i = 0; i < 10; ++i) {
        args.push_back(dir / ("noise" + std::to_string(i) + ".wav"));
        write_noise(args.back(), i);
        const auto decoded = sound::decode_apart(
            args.back(), {capture_rate, capture_channels, sound::SampleFormat::S16});
        ASSERT_TRUE(decoded) << decoded.error().text;
        effects.push_back(first_channel_of(
            std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size())));
    }
    const auto child = run_with_alsa_config(PLAY_ONE, args, dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 0) << child.error_output;
    EXPECT_EQ(child.error_output, "");

    std::vector<int> rest = first_channel_of(read_file(dir / "capture.raw"));
    std::vector<std::size_t> left(effects.size());
    std::iota(left.begin(), left.end(), 0);
    while (!left.empty()) {
        const auto sound = static_cast<std::size_t>(
            std::find_if(rest.begin(), rest.end(), [](int v) { return v != 0; }) - rest.begin());
        ASSERT_LT(sound, rest.size()) << left.size() << " effects were not played";
        // The effect that matches best there, or a few frames earlier (noise can cancel out).
        double best = 0;
        std::size_t which = 0, at = sound;
        for (std::size_t k = 0; k < left.size(); ++k) {
            const auto& effect = effects[left[k]];
            for (std::size_t start = sound >= 4 ? sound - 4 : 0; start <= sound; ++start) {
                double xy = 0, yy = 0;
                for (std::size_t i = 0; i < 480 && start + i < rest.size(); ++i) {
                    xy += static_cast<double>(rest[start + i]) * effect[i];
                    yy += static_cast<double>(effect[i]) * effect[i];
                }
                if (yy > 0 && xy / yy > best) best = xy / yy, which = k, at = start;
            }
        }
        const auto& effect = effects[left[which]];
        ASSERT_LE(at + effect.size(), rest.size()) << "an effect was cut off at the end";
        for (std::size_t i = 0; i < effect.size(); ++i)
            rest[at + i] -= effect[i];
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(which));
    }
    const auto stray = std::find_if(rest.begin(), rest.end(), [](int v) { return v != 0; });
    EXPECT_EQ(stray, rest.end()) << "the capture is not the mix of the ten at frame "
                                 << stray - rest.begin() << ": " << *stray << " left over";
}

// One after another through the same stream: each plays whole, and the stream stops in
// between without adding anything.
TEST(SoundOutput, EffectsOneAfterAnotherShareTheStream) {
    TempDir dir;
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    const auto child = run_with_alsa_config(
        PLAY_ONE, {fixtures + "/tone.wav", fixtures + "/tone.ogg", fixtures + "/tone.wav"},
        dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 0) << child.error_output;
    const auto capture = read_capture(dir / "capture.raw");
    const double three = 3 * 0.32 * capture_rate;
    EXPECT_NEAR(static_cast<double>(capture.frames), three, 0.04 * three);
}

// The same where the player rests after each effect, closing its stream and ending its sound
// thread: the next press, with nothing getting the player ready, opens a stream anew and plays
// on it whole. The file plugin starts its file anew with each stream opened, so the capture
// holds the last effect alone.
TEST(SoundOutput, EffectsAfterARestPlayOnAStreamOpenedAnew) {
    TempDir dir;
    write_file(dir / "asound.conf", capture_config(dir / "capture.raw"));
    const auto child = run_with_alsa_config(
        PLAY_ONE, {"--rest-after", "0", fixtures + "/tone.wav", fixtures + "/tone.ogg"},
        dir / "asound.conf", dir);
    EXPECT_EQ(child.exit_status, 0) << child.error_output;
    EXPECT_EQ(child.error_output, "");
    const auto capture = read_capture(dir / "capture.raw");
    const double one = 0.32 * capture_rate;
    EXPECT_NEAR(static_cast<double>(capture.frames), one, 0.04 * one);
}

} // namespace
} // namespace mivora::testing
