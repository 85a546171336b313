#pragma once

#include "sound/lane.hpp"
#include "sound/mailbox.hpp"
#include "sound/next_step.hpp"
#include "sound/stream.hpp"
#include "sound/stream_probe.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mivora::sound {

// A stream opened and probed.
struct Probed {
    std::unique_ptr<Stream> stream;
    StreamFindings findings;
};

// What the sound thread needs of the world beyond its streams: ALSA and the monotonic clock
// (AlsaDevice), or a fake stream and clock in the tests of the thread's rules.
class SoundDevice {
public:
    virtual ~SoundDevice() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Sleeps until the mailbox rings, `timeout_ms` has passed (-1: no limit), or one of `streams`
    // has room for a period.
    virtual void wait(std::span<Stream* const> streams, int timeout_ms) = 0;
    // Opens and probes a first stream anew after a failure.
    virtual std::expected<Probed, std::string> reopen() = 0;
};

// The sound thread: owns the lanes, mixes the effects handed over into them and writes them,
// one pass at a time, until the player goes or it goes to rest.
class SoundThread {
public:
    SoundThread(Mailbox& mailbox, SoundDevice& device, std::chrono::milliseconds rest_after,
                std::atomic<std::uint64_t>& dropouts);

    // Passes until the thread ends.
    void run();
    // One pass; whether the thread goes on.
    bool pass();

private:
    void play(std::vector<Voice> arrived);
    // Places newly arrived effects on the lane that starts them soonest.
    void place(std::vector<Voice> arrived);
    struct LanesOutcome {
        std::optional<std::string> failure;
        bool acted = false; // a lane wrote or stopped: the next pass comes at once
        int timeout_ms = -1;
        std::vector<Stream*> waiting_on_device;
    };
    LanesOutcome step_lanes();
    // Decides the lane's next step and takes it, unless it is a wait; `others_sound` if another
    // lane still sounds.
    std::expected<Step, std::string> advance(Lane& lane, bool others_sound);
    std::expected<void, std::string> take(const Step& step, Lane& lane, std::uint64_t end);
    // Reports the failure, closes the streams and opens the first anew; effects not heard at all
    // play on it, once.
    void recover(const std::string& failure);
    // Closes every stream, the mailbox having agreed to the rest; whether the thread may end.
    bool rest();
    // One line on standard error for each effect that will not be heard, naming its file.
    static void tell_dropped(const std::vector<Voice>& dropped, const std::string& why);

    Mailbox& mailbox_;
    SoundDevice& device_;
    const std::chrono::milliseconds rest_after_;
    std::atomic<std::uint64_t>& dropouts_;
    std::vector<Lane> lanes_;
    // Whether the effects unheard failed once already.
    bool retrying_ = false;
    // Since when nothing has played and no stream has opened.
    std::chrono::steady_clock::time_point busy_at_;
    std::vector<std::byte> chunk_;
};

} // namespace mivora::sound
