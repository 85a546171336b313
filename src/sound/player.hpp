#pragma once

#include "sound/alsa_output.hpp"
#include "sound/effect_cache.hpp"
#include "sound/learned_cycle.hpp"
#include "sound/next_step.hpp"
#include "sound/stream_probe.hpp"
#include "sound/tuning.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace mivora {

// Plays the sound effects through output streams kept for the life of the player, mixed on one
// sound thread of its own, which owns the streams. Effects are decoded once and kept (see
// EffectCache); a stream stops while nothing plays and starts again with the next effect. Where
// the first stream goes to a sound server, two more rest beside it, so that an effect joining one
// that plays starts at the server's next cycle on a stream of its own (docs/sound.md). Once no
// effect has played for `rest_after`, those two close, the audio library's threads for them end
// and so does the sound thread; the next effect starts it again, plays on the first stream at
// once and opens the other two while it plays. After an error the streams are opened anew, at
// once by the sound thread and otherwise by the next effect; an effect not heard at all when the
// error came plays on the new stream.
class SoundPlayer {
public:
    static constexpr std::chrono::milliseconds resting_after = sound::tuning::rest_after;

    explicit SoundPlayer(std::chrono::milliseconds rest_after = resting_after);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    // Opens the output and decodes `paths` ahead, on a thread of its own; returns at once.
    void prepare(std::vector<std::string> paths);
    // Blocks until what prepare() started is done.
    void wait_until_prepared();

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
    // The first stream's format, opening it if there is none.
    std::expected<sound::OutputFormat, std::string> output_format();
    // Opens the streams beside the first, where it wants them and they are not open yet.
    void open_streams_beside();
    void hand_over(std::shared_ptr<const sound::Sound> sound);
    // Forgets the presses of `path` that came while another thread decoded it; whether one came
    // recently enough to be played now.
    bool take_late_presses(const std::string& path);
    // One stream and what plays on it: the sound thread's own, once handed to it.
    struct Lane {
        std::unique_ptr<sound::AlsaOutput> output;
        sound::LearnedCycle cycle;
        std::vector<sound::Voice> voices;  // playing, or ended in what can be taken back
        std::vector<sound::Voice> unheard; // arrived, and not yet written to the device
        bool running = false;
        sound::StreamMemory memory;

        Lane(std::unique_ptr<sound::AlsaOutput> opened, const sound::StreamFindings& findings);
        bool active() const { return running || !voices.empty(); }
        // Whether sound is still to be taken from it.
        bool sounding() const {
            return std::any_of(voices.begin(), voices.end(),
                               [&](const sound::Voice& v) { return v.end() > memory.last_taken; });
        }
    };
    // A stream opened by another thread for the sound thread, which owns it once it takes it:
    // only if it belongs with the streams open now (`set` is theirs).
    struct Opened {
        std::unique_ptr<sound::AlsaOutput> output;
        std::uint64_t set = 0;
    };
    // The sound thread starts with the first work for it (prepare(), a stream opened or an
    // effect), not with the player, and ends after `rest_after_` with nothing to do: a program
    // that makes its player early, or leaves it at rest, pays for the thread only while it plays.
    void start_sound_thread();
    void run();
    // One line on standard error for each effect that will not be heard, naming its file.
    static void tell_dropped(const std::vector<sound::Voice>& dropped, const std::string& why);
    // Places newly arrived effects on the lane that starts them soonest.
    void place(std::vector<sound::Voice> arrived, std::vector<Lane>& lanes);
    // Decides the lane's next step and takes it, unless it is a wait; `others_sound` if another
    // lane still sounds.
    std::expected<sound::Step, std::string> advance(Lane& lane, bool others_sound);
    // Sleeps until woken, `timeout_ms` has passed (-1: no limit), or one of `lanes` has room for
    // a period.
    void wait_for(std::span<Lane* const> lanes, int timeout_ms);
    // Takes the streams beside the first out of `lanes` (all at rest), to be closed, and leaves
    // them for the next effect to open again. Under `mutex_`.
    std::vector<Lane> take_streams_beside(std::vector<Lane>& lanes);
    // Reports the failure, closes the streams and opens the first anew; the lane for it, if it
    // opened.
    std::optional<Lane> reopen_after(const std::string& failure);
    // Notes a first stream just opened and probed: its figures are what the program tells others
    // and what streams beside it reuse. Under `mutex_`.
    void note_first(const sound::AlsaOutput& first, const sound::StreamFindings& findings);
    void wake_sound_thread();
    void drain_wake();

    const std::chrono::milliseconds rest_after_;
    sound::EffectCache effects_;
    // Serialises opening streams; held without `mutex_`, so mixing goes on meanwhile.
    std::mutex opening_;
    std::mutex mutex_;
    // Wakes the sound thread, whether it sleeps on its own or on the device too.
    int wake_;
    std::condition_variable quiet_;
    // The streams open now: what the probe found on the first and its format, fixed while they
    // are open (none: no stream is open), how many there are, and which set they are (counted up
    // each time the sound thread closes them all). The streams themselves are the sound
    // thread's; those opened elsewhere wait in `opened_` until it takes them.
    std::optional<sound::StreamFindings> findings_;
    sound::OutputFormat format_;
    // How the first stream is driven, as its owner last told: streams beside start out so.
    sound::Drive first_drive_ = sound::Drive::card;
    std::size_t streams_open_ = 0;
    std::uint64_t set_ = 0;
    std::vector<Opened> opened_;
    std::vector<std::byte> chunk_; // the sound thread's
    // Whether the first stream goes to a server and the streams beside it are still to open.
    bool beside_wanted_ = false;
    int beside_failures_ = 0;
    std::vector<sound::Voice> incoming_;
    // Presses of effects that another thread was decoding, and when each came. Played when the
    // decode ends within `late_press_limit`, the way a press a little slow to sound would be.
    struct LatePress {
        std::string path;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<LatePress> late_presses_;
    std::atomic<std::uint64_t> dropouts_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread preparing_;
    // Whether the sound thread runs; the streams it left when it ended at rest.
    bool sound_thread_running_ = false;
    std::vector<Lane> resting_;
    std::thread sound_thread_;
};

} // namespace mivora
