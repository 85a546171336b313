#pragma once

#include "sound/stream_drive.hpp"

#include <chrono>
#include <cstdint>
#include <span>

namespace mivora::sound {

// What the sound loop knows of one stream when it decides what to do next. Frames count from
// where the stream last started.
struct StreamFigures {
    std::uint32_t rate = 48000;
    std::uint64_t period = 240;  // the stream's period: what the loop writes at a time
    std::uint64_t buffer = 9600; // the stream's buffer
    std::uint64_t cycle = 240;   // the most the server was seen to take in one cycle
    Drive drive = Drive::card;   // how the stream is driven
    bool running = false;        // whether the stream has started since it last stopped
    std::uint64_t written = 0;   // frames written
    std::uint64_t taken = 0;     // frames the device has taken of them
    std::uint64_t sound_end = 0; // where the last effect's last frame lies
    std::uint64_t room = 0;      // frames that can be written without waiting
    // Whether another stream of the program still sounds: this one does not stop meanwhile.
    bool others_sound = false;
    std::chrono::steady_clock::time_point now{};
};

// What the loop remembers of a stream from one step to the next.
struct StreamMemory {
    // What the device had taken when last seen, and when that last changed.
    std::uint64_t last_taken = 0;
    std::chrono::steady_clock::time_point progress_at{};
    // What it had taken when the loop last waited for it to take the rest.
    std::uint64_t waited_at = UINT64_MAX;
    // How often in a row the device took nothing for four periods.
    int stalls = 0;
    // When the stream last started.
    std::chrono::steady_clock::time_point started_at{};
};

struct Step {
    enum class Action {
        write, // a period: sound, or the silence after it
        stop,  // the device has taken the last frame of sound
        wait,  // until the time is up, an effect arrives, or (if `on_device`) a period has room
    };
    Action action = Action::wait;
    int timeout_ms = 0;
    bool on_device = false;
    // The server was seen to take nothing until this many frames were waiting: the lead grows to
    // hold it (0: nothing learned).
    std::uint64_t server_waits_for = 0;

    friend bool operator==(const Step&, const Step&) = default;
};

struct Decision {
    Step step;
    StreamMemory memory;
};

// How far ahead of the device to write.
std::uint64_t lead_frames(const StreamFigures& figures);

// The next step for one stream, and what to remember for the one after.
Decision next_step(const StreamFigures& figures, const StreamMemory& memory);

// What one stream is doing, as far as choosing where a new effect plays goes.
struct LaneState {
    bool running = false;
    std::uint64_t left = 0; // frames of sound it has still to write
};

// Where new effects play: on a stopped stream, which starts them at the server's next cycle
// while the server mixes them with what plays; if there is none, where the first stream takes
// back (`first`: how it is driven), on the first, which mixes them in at once, and otherwise on
// the one with least sound still to write, behind which they wait.
std::size_t lane_for_new_effects(Drive first, std::span<const LaneState> lanes);

} // namespace mivora::sound
