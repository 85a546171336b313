#pragma once

// The sound layer's tuning numbers, each in one place with the reason for it. The measurements
// behind them are in bench/sound/README.md.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mivora::sound::tuning {

using namespace std::chrono_literals;

// --- A stream's setting (alsa_output.cpp) ---

// Short periods, so that a new effect joins the mix soon.
inline constexpr unsigned period_us = 5000;
// The buffer is room, not latency (how far ahead the player writes is its own choice): it must
// hold more than the server's longest cycle, which it takes whole.
inline constexpr unsigned buffer_us = 200000;
// Wake-ups two periods apart. PipeWire's plugin asks the server for cycles of this many frames
// (a power of two below): 256, so that an effect started while the server runs waits 2.7 ms for
// its next cycle on average; 128 was more than a busy machine could keep fed.
constexpr std::size_t wake_frames(std::size_t period_frames) {
    return 2 * period_frames;
}
// At long fixed cycles the plugin hands the server pieces of a sixteenth of the buffer: the
// server took at most eight pieces in one cycle, and with pieces of two periods that is at most
// 3840 frames, less than a cycle of 4096.
constexpr std::size_t long_piece_frames(std::size_t period_frames, std::size_t buffer_frames) {
    return std::max(wake_frames(period_frames), buffer_frames / 16);
}
// Frames so close to the device that it may hold them already are never taken back: sound
// servers keep such a margin when they rewind a card (PulseAudio 1.33 ms and at least 256
// bytes).
inline constexpr std::uint64_t keep_near_device_per_100000 = 133; // frames per 100000 of rate
inline constexpr std::uint64_t keep_near_device_bytes = 256;

// --- The probe (stream_probe.cpp) ---

// How long priming waits for a server to take its first period of silence, in looks 1 ms apart.
inline constexpr int first_take_looks = 200;
// How long the probe watches the server take silence at most, and how many cycles it waits for
// (the first seen may be the rest of one that began before the stream started).
inline constexpr auto cycle_watch = 1s;
inline constexpr std::uint64_t cycles_watched = 3;
// A server seen to take more than this many periods at once runs long cycles of its own
// (PipeWire fixes 1024 frames or more for Bluetooth), which need long pieces.
inline constexpr std::uint64_t long_cycle_periods = 4;

// --- How far ahead the player writes (next_step.cpp) ---

// 40 ms where a new effect can take back what waits ahead (a busy machine kept the sound thread
// waiting that long), 20 ms where it cannot (10 ms ran dry through the pulse plugin).
inline constexpr std::uint64_t lead_ms_taking_back = 40;
inline constexpr std::uint64_t lead_ms_queue = 20;
// How long the thread sleeps on a full buffer when the device does not wake it sooner.
inline constexpr int full_buffer_wait_ms = 100;
// Nothing taken for this many periods (and two cycles) is a stall; after more than
// `stalls_before_backing_off` in a row the thread backs off: it waits on a timer,
// `stall_wait_first_ms` doubling to `stall_wait_most_ms`, never on the device, which PipeWire's
// plugin shows ready all through a stall.
inline constexpr std::uint64_t stall_periods = 4;
inline constexpr int stalls_before_backing_off = 3;
inline constexpr int stall_wait_first_ms = 10;
inline constexpr int stall_wait_most_ms = 250;

// --- What a stream learns of its server's cycle (learned_cycle.hpp) ---

// A learned cycle comes down only after a window of this long with this many cycles begun.
inline constexpr auto cycle_window = 500ms;
inline constexpr std::uint64_t cycle_window_least_cycles = 8;

// --- The player (player.cpp) ---

// Streams opened beside the first where it goes to a server: with the first, enough for a burst
// of three presses within one effect, each started at the server's next cycle.
inline constexpr std::size_t streams_beside = 2;
// A stream beside that fails to open is tried again by the next press, this many times in all:
// a server that refuses more is not asked at every press.
inline constexpr int beside_tries = 3;
// How long the player stays ready for overlapping effects after the last one before it goes to
// rest: longer than a pause between two games.
inline constexpr std::chrono::milliseconds rest_after = 30s;
// A press of an effect that another thread was decoding sounds when the decode ends within this,
// the way a press a little slow to sound would.
inline constexpr auto late_press_limit = 500ms;
// Without an eventfd (none left to the process), the sound thread looks again this often.
inline constexpr int poll_without_wake_ms = 2;

} // namespace mivora::sound::tuning
