#include "sound/stream_probe.hpp"

#include "sound/cycle_meter.hpp"
#include "sound/failure_text.hpp"
#include "sound/tuning.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace mivora::sound {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::byte> silence(const AlsaOutput& output, std::size_t frames) {
    return std::vector<std::byte>(frames * output.frame_bytes());
}

// Takes back half a period of what was just written, and writes it again; whether that was
// verifiably taken back. (No margin: silence taken back too late does no harm.) 15 frames of the
// delay's 120 are enough to tell: through the pulse plugin it does not change at all.
std::expected<bool, std::string> try_taking_back(AlsaOutput& output) {
    const std::uint64_t half = output.period_frames() / 2;
    if (output.rewindable() < half) return false;
    const std::uint64_t back = output.try_rewind(half, half - half / 8);
    if (back == 0) return false;
    if (auto rewritten = output.write(silence(output, back)); !rewritten)
        return std::unexpected(rewritten.error());
    return true;
}

// Primes a stream: one just set up is linked into PipeWire's graph and woken every cycle until it
// has once been started and stopped; then it stays stopped until the first effect. Letting the
// server take a period of silence also readies its side of the stream, which the first effect
// would otherwise wait for. Whether the stream takes back is found out here too, unless it is
// `known`: the pulse plugin shows it on the first period, which it has handed on, while its device
// shows nothing taken until the server asks for more, which the wait below would sit out.
std::expected<bool, std::string> prime(AlsaOutput& output, std::optional<bool> known) {
    if (auto written = output.write(silence(output, output.period_frames())); !written)
        return std::unexpected(written.error());
    auto takes = known ? std::expected<bool, std::string>(*known) : try_taking_back(output);
    if (!takes) return std::unexpected(takes.error());
    for (int i = 0; *takes && i < tuning::first_take_looks; ++i) {
        const auto taken = output.taken();
        if (!taken || *taken > 0) break;
        std::this_thread::sleep_for(1ms);
    }
    if (auto stopped = output.stop(); !stopped) return std::unexpected(stopped.error());
    return takes;
}

// Watches the device take silence for up to a second, with a period of it kept written ahead,
// until two whole cycles have followed the first seen (which may be the rest of one that began
// before the stream started); returns the most taken at once.
std::expected<std::uint64_t, std::string> watch_cycles(AlsaOutput& output) {
    CycleMeter meter(output.format().rate);
    const auto period = silence(output, output.period_frames());
    const auto until = Clock::now() + tuning::cycle_watch;
    while (meter.cycles() < tuning::cycles_watched && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        const auto taken = output.taken();
        if (!taken) return std::unexpected(taken.error());
        meter.saw(*taken, Clock::now());
        const auto room = output.writable();
        if (!room) return std::unexpected(room.error());
        if (*room >= output.period_frames())
            if (auto written = output.write(period); !written)
                return std::unexpected(written.error());
    }
    return meter.largest();
}

// A whole buffer of silence, more than any server cycle, written for the server to take; the
// take-back is tried again there (the server may have taken the first period whole).
std::expected<bool, std::string> fill_and_try_again(AlsaOutput& output) {
    if (auto written = output.write(silence(output, output.buffer_frames())); !written)
        return std::unexpected(written.error());
    return try_taking_back(output);
}

} // namespace

std::expected<StreamFindings, std::string> probe(AlsaOutput& output) {
    const auto fail = [](const std::string& why) { return std::unexpected(opening_failed(why)); };
    auto takes = prime(output, std::nullopt);
    if (!takes) return fail(takes.error());
    if (*takes) {
        takes = fill_and_try_again(output);
        if (!takes) return fail(takes.error());
    }
    StreamFindings found{output.period_frames()};
    // Where the stream takes back, the device's own position says what the server took; a
    // stream that cannot take back hands each write on at once, so what it "took" says nothing
    // about the server's cycle.
    if (*takes) {
        auto largest = watch_cycles(output);
        if (!largest) return fail(largest.error());
        // The server runs long cycles of its own (PipeWire fixes 1024 frames or more for
        // Bluetooth output or a configured minimum), which the short pieces may not fill: watched
        // again in larger pieces, which the server sees once the stream is prepared anew.
        if (*largest > tuning::long_cycle_periods * output.period_frames()) {
            found.long_pieces = true;
            auto stopped = output.stop();
            if (stopped) stopped = output.use_long_pieces();
            if (stopped) stopped = output.write(silence(output, output.buffer_frames()));
            if (!stopped) return fail(stopped.error());
            largest = watch_cycles(output);
            if (!largest) return fail(largest.error());
        }
        found.cycle_frames = std::max<std::size_t>(
            found.cycle_frames, std::min<std::size_t>(*largest, output.buffer_frames()));
    }
    if (!*takes) output.stop_taking_back();
    // Stopped again only if written to since: through the pulse plugin every stop makes a new
    // stream on the server, which PipeWire's PulseAudio server takes 30 ms to ready.
    if (output.written() > 0)
        if (auto stopped = output.stop(); !stopped) return fail(stopped.error());
    return found;
}

std::expected<void, std::string> ready_like(AlsaOutput& output, const StreamFindings& findings,
                                            Drive first) {
    if (!takes_back(first)) output.stop_taking_back();
    if (findings.long_pieces)
        if (auto set = output.use_long_pieces(); !set)
            return std::unexpected(opening_failed(set.error()));
    if (auto primed = prime(output, takes_back(first)); !primed)
        return std::unexpected(opening_failed(primed.error()));
    return {};
}

} // namespace mivora::sound
