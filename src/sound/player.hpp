#pragma once

#include "base/guarded.hpp"
#include "sound/effect_cache.hpp"
#include "sound/mailbox.hpp"
#include "sound/tuning.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace mivora {

// Plays the sound effects through a few output streams, mixed on one sound thread of its own,
// which owns the streams (sound::SoundThread). Effects are decoded once and kept (see
// EffectCache); a stream stops while nothing plays and starts again with the next effect. Where
// the first stream goes to a sound server, two more are opened beside it, so that an effect
// joining one that plays starts at the server's next cycle on a stream of its own
// (docs/sound.md). Once no effect has played for `rest_after`, the player goes to rest: every
// stream closes, the audio library's threads for them end and so does the sound thread.
// get_ready() opens the first stream again ahead of a press; a press at rest opens it itself,
// and opens the other two while it plays.
// After an error the streams are opened anew, at once by the sound thread and otherwise by the
// next effect; an effect not heard at all when the error came plays on the new stream.
//
// This is the front, used by the program's threads: it opens streams and decodes effects, and
// hands both to the sound thread through a sound::Mailbox.
class SoundPlayer {
public:
    static constexpr std::chrono::milliseconds resting_after = sound::tuning::rest_after;

    explicit SoundPlayer(std::chrono::milliseconds rest_after = resting_after);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Opens the output and decodes `paths` ahead, on a thread of its own; returns at once.
    void prepare(std::vector<std::string> paths);
    // Blocks until what prepare() or get_ready() started is done.
    void wait_until_prepared();
    // The player may be pressed soon (the pointer came to the window): if it rests, its first
    // stream opens again on a thread of its own, so that the press sounds at once. Returns at
    // once, and does nothing unless the player rests. Called from the thread that calls
    // prepare().
    void get_ready();

    // Hands the effect at `path` to the mixer and returns as soon as it is mixing; the sound
    // plays on. A press of an effect that another press or the preparation is decoding returns
    // at once: it sounds when that decode ends, if the decode ends within moments. May be
    // called from several threads at once. An error text names the cause, prefixed by what
    // failed; the output is looked at first, the file only if there is one.
    std::expected<void, std::string> play(const std::string& path);

    // Blocks until every effect handed over has played and the stream has stopped.
    void wait_until_quiet();
    // The same for at most `limit`; whether it came.
    bool wait_until_quiet_for(std::chrono::milliseconds limit);

    // How often the device ran dry while an effect still had frames to play: each time, the
    // player heard a gap.
    std::uint64_t dropouts() const { return dropouts_; }

private:
    // Presses of effects that another thread was decoding, and when each came. Played when the
    // decode ends within moments, the way a press a little slow to sound would be.
    class LatePresses {
    public:
        void add(const std::string& path) EXCLUDES(mutex_);
        // Forgets the presses of `path`; whether one came recently enough to be played now.
        bool take(const std::string& path) EXCLUDES(mutex_);

    private:
        struct Press {
            std::string path;
            std::chrono::steady_clock::time_point at;
        };
        Mutex mutex_;
        std::vector<Press> presses_ GUARDED_BY(mutex_);
    };

    // The first stream's format, opening it if there is none.
    std::expected<sound::OutputFormat, std::string> output_format();
    std::expected<sound::OutputFormat, std::string> open_first() REQUIRES(mailbox_.opening);
    // Opens the streams beside the first, where it wants them and they are not open yet.
    void open_streams_beside();
    void open_beside(const sound::FirstStream& first) REQUIRES(mailbox_.opening);
    void hand_over(std::shared_ptr<const sound::Sound> sound);
    // The sound thread starts with the first work for it (prepare(), a stream opened or an
    // effect), not with the player, and ends at rest: a program that makes its player early, or
    // leaves it at rest, pays for the thread only while it plays.
    void start_sound_thread();

    const std::chrono::milliseconds rest_after_;
    sound::EffectCache effects_;
    sound::Mailbox mailbox_;
    LatePresses late_presses_;
    std::atomic<std::uint64_t> dropouts_ = 0;
    // Started and joined by the thread that calls prepare() and the destructor.
    std::thread preparing_;
};

} // namespace mivora
