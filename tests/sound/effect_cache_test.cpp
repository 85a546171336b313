#include "sound/effect_cache.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace mivora::testing {
namespace {

using sound::EffectCache;
using sound::OutputFormat;
using sound::SampleFormat;

const std::string fixtures = FIXTURES_DIR;

// Reads the memory map of the test process alone, so a decoder library loaded by another process
// does not show here.
bool ffmpeg_mapped() {
    return read_file("/proc/self/maps").find("libavcodec") != std::string::npos;
}
const OutputFormat stereo16{48000, 2, SampleFormat::S16};

TEST(EffectCache, DecodesOnceWithoutLoadingFfmpegHere) {
    TempDir dir;
    std::filesystem::copy_file(fixtures + "/tone.mp3", dir / "effect");
    EffectCache cache;
    const auto first = cache.get(dir / "effect", stereo16);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(ffmpeg_mapped());
    // 0.32 s at 48 kHz is 15360 frames; 4% either way, about 614 frames, is allowed.
    EXPECT_NEAR(static_cast<double>((*first)->frame_count()), 0.32 * 48000, 0.04 * 0.32 * 48000);
    const auto again = cache.get(dir / "effect", stereo16);
    ASSERT_TRUE(again);
    EXPECT_EQ(first->get(), again->get());
    EXPECT_EQ(cache.decodes(), 1u);

    // Another output format needs its own copy.
    const auto mono = cache.get(dir / "effect", {44100, 1, SampleFormat::Float});
    ASSERT_TRUE(mono);
    // One channel of 4-byte float samples makes a 4-byte frame.
    EXPECT_EQ((*mono)->frame_bytes, 4u);
}

// A file replaced under the same name, or rewritten in place, is decoded afresh.
TEST(EffectCache, AChangedFileIsDecodedAgain) {
    TempDir dir;
    const std::string path = dir / "effect.wav";
    std::filesystem::copy_file(fixtures + "/tone.wav", path);
    EffectCache cache;
    const auto before = cache.get(path, stereo16);
    ASSERT_TRUE(before) << before.error();

    std::filesystem::copy_file(fixtures + "/tone.flac", dir / "other");
    std::filesystem::rename(dir / "other", path);
    const auto replaced = cache.get(path, stereo16);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_NE(before->get(), replaced->get());

    write_file(path, "not a sound any more");
    const auto broken = cache.get(path, stereo16);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), path + ": no audio format recognised");
    // The failure is kept as well: the same file gives the same text without decoding.
    EXPECT_EQ(cache.get(path, stereo16).error(), broken.error());
    // The WAV, the FLAC and the text count one each: a failed decode counts, the repeated request
    // does not.
    EXPECT_EQ(cache.decodes(), 3u);
}

TEST(EffectCache, MissingFilesAndFoldersAreErrorsNamingThePath) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.wav");
    EffectCache cache;
    EXPECT_EQ(cache.get(dir / "missing.wav", stereo16).error(),
              (dir / "missing.wav") + ": cannot open: No such file or directory");
    EXPECT_EQ(cache.get(dir / "folder.wav", stereo16).error(),
              (dir / "folder.wav") + ": not a regular file");
}

TEST(EffectCache, PrepareDecodesAheadAndSkipsWhatItCannot) {
    TempDir dir;
    std::filesystem::copy_file(fixtures + "/tone.ogg", dir / "a.ogg");
    EffectCache cache;
    cache.prepare({dir / "a.ogg", dir / "missing.wav"}, stereo16);
    EXPECT_FALSE(ffmpeg_mapped());
    // The missing file adds nothing to the count, and the requests below leave it at 1 because
    // they find what was prepared.
    EXPECT_EQ(cache.decodes(), 1u);
    const auto ahead = cache.get(dir / "a.ogg", stereo16);
    ASSERT_TRUE(ahead) << ahead.error();
    const auto again = cache.get(dir / "a.ogg", stereo16);
    EXPECT_EQ(ahead->get(), again->get());
    EXPECT_EQ(cache.decodes(), 1u);
}

// Files prepared together are decoded by one decoder process, each with the answer it has alone:
// frames for each format, the error text of a broken file.
TEST(EffectCache, PrepareDecodesTheFilesTogetherAsEachAlone) {
    TempDir dir;
    std::vector<std::string> paths;
    for (const char* name : {"tone.wav", "tone.mp3", "tone.flac", "tone.ogg", "tone.m4a"}) {
        std::filesystem::copy_file(fixtures + "/" + name, dir / name);
        paths.push_back(dir / name);
    }
    write_file(dir / "broken.wav", "RIFF and nothing more");
    paths.push_back(dir / "broken.wav");
    const OutputFormat output{44100, 2, SampleFormat::Float};
    EffectCache together;
    together.prepare(paths, output);
    EXPECT_EQ(together.decoder_runs(), 1u);
    EXPECT_EQ(together.decodes(), paths.size());
    for (const auto& path : paths) {
        EffectCache alone;
        const auto expected = alone.get(path, output);
        const auto got = together.get(path, output);
        ASSERT_EQ(got.has_value(), expected.has_value()) << path;
        if (expected)
            EXPECT_EQ((*got)->frames, (*expected)->frames) << path;
        else
            EXPECT_EQ(got.error(), expected.error());
    }
    EXPECT_EQ(together.decoder_runs(), 1u);
    EXPECT_FALSE(ffmpeg_mapped());
}

} // namespace
} // namespace mivora::testing
