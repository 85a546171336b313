#pragma once

#include "base/guarded.hpp"
#include "sound/lane.hpp"
#include "sound/mixer.hpp"
#include "sound/stream.hpp"
#include "sound/stream_probe.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace mivora::sound {

// The first stream open now, as the threads that open streams beside it need to know it.
struct FirstStream {
    StreamFindings findings;
    OutputFormat format;
    Drive drive = Drive::card; // as its owner, the sound thread, last told
    std::uint64_t set = 0;
};

// What the sound thread finds when it looks: whether the player is stopping, the streams opened
// for it since (each in a lane of its own; those opened for a set closed meanwhile are gone),
// whether any stream came at all, and the effects handed over.
struct Mail {
    bool stopping = false;
    bool streams_came = false;
    std::vector<Lane> lanes;
    std::vector<Voice> arrived;
};

// All that the player's threads share: the callers of play() and prepare(), which open streams
// and hand effects over, and the sound thread, which owns the streams once it takes them. Each
// operation is one step under the mutex; nothing else is reached from two threads.
class Mailbox {
public:
    Mailbox();
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // Serialises opening streams; held without the mailbox's own mutex, so mixing goes on
    // meanwhile.
    Mutex opening;

    // --- The threads that open streams and hand effects over ---

    // The first stream, if one is open.
    std::optional<FirstStream> first() const EXCLUDES(mutex_);
    // Adopts a first stream just opened and probed, for the sound thread to take.
    void adopt_first(std::unique_ptr<Stream> first, const StreamFindings& findings)
        REQUIRES(opening) EXCLUDES(mutex_);
    // The first stream, if streams beside it are wanted now; they are not wanted again until
    // beside_failed() or a rest says so.
    std::optional<FirstStream> begin_beside() EXCLUDES(mutex_);
    // Whether a stream beside is still wanted for `set`.
    bool room_beside(std::uint64_t set) const EXCLUDES(mutex_);
    // A stream beside failed to open or differs from the first: tried again by a later press, a
    // few times at the most.
    void beside_failed(std::uint64_t set) EXCLUDES(mutex_);
    // Adopts `stream` beside the first, if `set` is still the set open now (else leaves it).
    bool adopt_beside(std::uint64_t set, std::unique_ptr<Stream>& stream) EXCLUDES(mutex_);
    // A press is on its way to hand an effect over: no rest closes the streams until it has
    // ended (press_ended), so that its effect never reaches a player that closed them meanwhile.
    void press_began() EXCLUDES(mutex_);
    void press_ended() EXCLUDES(mutex_);
    // Hands an effect over to the sound thread.
    void hand_over(Voice voice) EXCLUDES(mutex_);
    // Whether the player is at rest and nobody has begun to open its first stream again since:
    // if so, the caller is to open it (once, whoever asks first).
    bool begin_getting_ready() EXCLUDES(mutex_);
    // Until every effect handed over has played and the streams have stopped (at most `limit`:
    // whether it came).
    void wait_until_quiet() EXCLUDES(mutex_);
    bool wait_until_quiet_for(std::chrono::milliseconds limit) EXCLUDES(mutex_);

    // Starts the sound thread with `body`, unless it runs or the player is stopping.
    void start_thread(std::function<void()> body) EXCLUDES(mutex_);
    // Wakes the sound thread, whether it sleeps on its own or on its streams too.
    void ring();
    // The player is going: the sound thread ends, and is handed back to be joined.
    std::thread stop() EXCLUDES(mutex_);

    // --- The sound thread ---

    Mail collect() EXCLUDES(mutex_);
    // Nothing plays: the callers waiting for quiet are told, unless an effect came since.
    void quiet_unless_arrived() EXCLUDES(mutex_);
    // The player goes to rest, unless an effect, a stream, a press or the stop came meanwhile:
    // the streams are to close, and those opened for them are closed instead of used; the next
    // press or get-ready opens the first anew. Whether it rests.
    bool rest() EXCLUDES(mutex_);
    // Lets the sound thread end once its streams are closed, unless an effect, a stream or the
    // stop came meanwhile; whether it may end.
    bool end_at_rest() EXCLUDES(mutex_);
    // A take-back failed: the streams readied beside from now on start out driven as `drive`.
    void demoted(Drive drive) EXCLUDES(mutex_);
    // The streams are all closing after a failure: those opened for them are closed, not used.
    void begin_new_set() REQUIRES(opening) EXCLUDES(mutex_);
    // A first stream opened anew by the sound thread, which keeps it.
    void note_reopened(const Stream& first, const StreamFindings& findings) REQUIRES(opening)
        EXCLUDES(mutex_);
    // Effects to try once more, ahead of any that came since.
    void requeue(std::vector<Voice> voices) EXCLUDES(mutex_);
    // The descriptor that ring() makes ready (-1: none could be had), and emptying it.
    int wake_descriptor() const { return wake_; }
    void drain();

private:
    // A stream opened by another thread for the sound thread: only used if it belongs with the
    // streams open now (`set` is theirs).
    struct Opened {
        std::unique_ptr<Stream> stream;
        std::uint64_t set = 0;
    };
    void note_first(const Stream& first, const StreamFindings& findings) REQUIRES(mutex_);
    bool quiet() const REQUIRES(mutex_) { return !busy_ && incoming_.empty(); }
    void close_set() REQUIRES(mutex_);

    mutable Mutex mutex_;
    CondVar quiet_changed_;
    const int wake_;
    // The streams open now: what the probe found on the first and its format, fixed while they
    // are open (none: no stream is open), how the first is driven, how many there are, and which
    // set they are (counted up each time the sound thread closes them all).
    std::optional<StreamFindings> findings_ GUARDED_BY(mutex_);
    OutputFormat format_ GUARDED_BY(mutex_);
    Drive first_drive_ GUARDED_BY(mutex_) = Drive::card;
    std::size_t streams_open_ GUARDED_BY(mutex_) = 0;
    std::uint64_t set_ GUARDED_BY(mutex_) = 0;
    std::vector<Opened> opened_ GUARDED_BY(mutex_);
    // Whether the first stream goes to a server and the streams beside it are still to open.
    bool beside_wanted_ GUARDED_BY(mutex_) = false;
    int beside_failures_ GUARDED_BY(mutex_) = 0;
    std::vector<Voice> incoming_ GUARDED_BY(mutex_);
    bool busy_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    // Presses between press_began() and press_ended().
    int pressing_ GUARDED_BY(mutex_) = 0;
    // Whether the player rests, its streams closed, and no one has opened the first again yet.
    bool resting_ GUARDED_BY(mutex_) = false;
    bool thread_running_ GUARDED_BY(mutex_) = false;
    std::thread thread_ GUARDED_BY(mutex_);
};

} // namespace mivora::sound
