#pragma once

// Effects of noise for the tests: noise is found at one place only, so a mix of several can be
// taken apart again exactly.

#include "support/temp_dir.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mivora::testing {

inline constexpr unsigned noise_rate = 48000;

// A WAV file of 0.2 s of noise, mono at 48 kHz, at a tenth of full scale: ten of them summed
// never clip, and noise is found at one place only.
inline void write_noise(const std::string& path, unsigned seed) {
    std::vector<std::int16_t> samples(noise_rate / 5);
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
    put(std::uint32_t{noise_rate});
    put(std::uint32_t{noise_rate * 2});
    put(std::uint16_t{2});
    put(std::uint16_t{16});
    wav += "data";
    put(bytes);
    wav.append(reinterpret_cast<const char*>(samples.data()), bytes);
    const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
    std::memcpy(wav.data() + 4, &riff, 4);
    write_file(path, wav);
}

} // namespace mivora::testing
