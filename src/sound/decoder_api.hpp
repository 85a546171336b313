#pragma once

// What the program and its decoder process (mivora-decoder, which alone links FFmpeg) share:
// the output's format, how it is written on the decoder's command line, and the decoder's
// interface inside that process. Both sides are built from this tree.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mivora::sound {

enum class SampleFormat : std::uint8_t { S16, S32, Float };

// What the output stream accepts: interleaved frames of `channels` samples.
struct OutputFormat {
    unsigned rate = 48000;
    unsigned channels = 2;
    SampleFormat format = SampleFormat::S16;

    bool operator==(const OutputFormat&) const = default;
};

inline std::size_t frame_bytes(const OutputFormat& format) {
    return std::size_t{format.format == SampleFormat::S16 ? 2u : 4u} * format.channels;
}

// Effects are short; a longer file is cut here rather than filling memory.
inline constexpr std::size_t longest_effect_seconds = 60;

// The frames of the longest effect, in bytes: the most the decoder sends, and the program reads.
inline std::size_t longest_effect_bytes(const OutputFormat& format) {
    return longest_effect_seconds * format.rate * frame_bytes(format);
}

inline constexpr const char* sample_format_names[] = {"s16", "s32", "float"};

// Whether this build has a sanitizer, whose runtime needs more than decoding does: there the
// decoder's lockdown lets the sanitizer's own calls and /proc through and sets no memory limit,
// and the decoder keeps the program's standard error for the sanitizer's reports.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

// The descriptor on which the decoder finds the file it decodes, opened for it by the program: it
// opens nothing by name itself.
inline constexpr int decoder_input = 3;

// The format as the decoder's last three arguments take it, and back.
inline std::optional<OutputFormat> parse_decoder_format(std::string_view rate,
                                                        std::string_view channels,
                                                        std::string_view sample_format) {
    const auto number = [](std::string_view text, unsigned most) -> std::optional<unsigned> {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > most)
            return std::nullopt;
        return value;
    };
    OutputFormat format;
    const auto r = number(rate, 768000);
    const auto c = number(channels, 32);
    if (!r || !c) return std::nullopt;
    format.rate = *r;
    format.channels = *c;
    for (std::uint8_t i = 0; i < std::size(sample_format_names); ++i)
        if (sample_format == sample_format_names[i]) {
            format.format = static_cast<SampleFormat>(i);
            return format;
        }
    return std::nullopt;
}

// One open file, decoded and converted to the output's format piece by piece.
class Decoder {
public:
    virtual ~Decoder() = default;
    // The next interleaved frames, valid until the next call; empty at the end of the file.
    virtual std::expected<std::span<const std::byte>, std::string> next() = 0;
};

} // namespace mivora::sound
