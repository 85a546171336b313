/*
 * Passes streams and effects from the threads that open or play them to the sound thread, through
 * queues under one mutex and an eventfd that wakes the sleeper. Senders queue first and ring after
 * letting the lock go; the sound thread drains the descriptor and collects both queues in one
 * step. Each stream carries the number of the set it was opened for, and closing the streams
 * raises that number, so late arrivals are recognised and dropped. Resting and ending are refused
 * while mail is still queued.
 */
#include "sound/mailbox.hpp"

#include "sound/tuning.hpp"

#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace mivora::sound {

Mailbox::Mailbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Mailbox::~Mailbox() {
    if (wake_ >= 0) ::close(wake_);
}

std::optional<FirstStream> Mailbox::first() const {
    Lock lock(mutex_);
    if (!findings_) return std::nullopt;
    return FirstStream{*findings_, format_, first_drive_, set_};
}

void Mailbox::note_first(const Stream& first, const StreamFindings& findings) {
    findings_ = findings;
    format_ = first.format();
    first_drive_ = first.drive();
    streams_open_ = 1;
    resting_ = false;
    // Only a server mixes streams: a card would be busy, and the file plugin would start its
    // file anew.
    beside_wanted_ = reaches_a_server(first.drive());
    beside_failures_ = 0;
}

void Mailbox::adopt_first(std::unique_ptr<Stream> first, const StreamFindings& findings) {
    {
        Lock lock(mutex_);
        note_first(*first, findings);
        opened_.push_back({std::move(first), set_});
    }
    ring();
}

std::optional<FirstStream> Mailbox::begin_beside() {
    Lock lock(mutex_);
    if (!beside_wanted_ || !findings_) return std::nullopt;
    beside_wanted_ = false;
    return FirstStream{*findings_, format_, first_drive_, set_};
}

// streams_open_ counts the first stream too, hence the <=: with a limit of 2 there is room at 1
// and 2 open, and none at 3.
bool Mailbox::room_beside(std::uint64_t set) const {
    Lock lock(mutex_);
    return set == set_ && streams_open_ <= tuning::streams_beside;
}

void Mailbox::beside_failed(std::uint64_t set) {
    Lock lock(mutex_);
    beside_wanted_ = set == set_ && ++beside_failures_ < tuning::beside_tries;
}

// When refused, `stream` has not been moved from and still belongs to the caller.
bool Mailbox::adopt_beside(std::uint64_t set, std::unique_ptr<Stream>& stream) {
    {
        Lock lock(mutex_);
        if (set != set_) return false;
        opened_.push_back({std::move(stream), set});
        ++streams_open_;
    }
    ring();
    return true;
}

// A count and not a flag, since presses from several threads may overlap.
void Mailbox::press_began() {
    Lock lock(mutex_);
    ++pressing_;
}

void Mailbox::press_ended() {
    {
        Lock lock(mutex_);
        --pressing_;
    }
    // A rest held off by the press is looked at again.
    ring();
}

bool Mailbox::begin_getting_ready() {
    Lock lock(mutex_);
    return std::exchange(resting_, false);
}

void Mailbox::hand_over(Voice voice) {
    {
        Lock lock(mutex_);
        incoming_.push_back(std::move(voice));
        // Stays set after collect() has emptied the queue, so that quiet() is false while the
        // effect plays.
        busy_ = true;
    }
    ring();
}

void Mailbox::wait_until_quiet() {
    Lock lock(mutex_);
    while (!quiet())
        quiet_changed_.wait(mutex_);
}

bool Mailbox::wait_until_quiet_for(std::chrono::milliseconds limit) {
    // Fixed once, so that wake-ups that bring no quiet do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Lock lock(mutex_);
    while (!quiet())
        if (!quiet_changed_.wait_until(mutex_, deadline)) return quiet();
    return true;
}

void Mailbox::start_thread(std::function<void()> body) {
    Lock lock(mutex_);
    if (thread_running_ || stopping_) return;
    // One that ended at rest has let go of the mutex for the last time: it is gone in moments.
    if (thread_.joinable()) thread_.join();
    // Set under the same lock as the check above, so two callers cannot both start a thread.
    thread_running_ = true;
    thread_ = std::thread(std::move(body));
}

void Mailbox::ring() {
    ::eventfd_write(wake_, 1);
}

// One read takes the whole count, so several rings make one wake-up; with none pending it returns
// at once, as the descriptor does not block.
void Mailbox::drain() {
    eventfd_t count = 0;
    ::eventfd_read(wake_, &count);
}

std::thread Mailbox::stop() {
    std::thread thread;
    {
        Lock lock(mutex_);
        stopping_ = true;
        // Moved out to be joined without the mutex, which the sound thread still needs to finish.
        // It is empty if no thread was ever started.
        thread = std::move(thread_);
    }
    ring();
    return thread;
}

Mail Mailbox::collect() {
    Lock lock(mutex_);
    Mail mail{.stopping = stopping_, .streams_came = !opened_.empty()};
    // A stream opened since for the streams open now has a lane of its own; one opened for
    // streams closed meanwhile is closed.
    for (Opened& opened : opened_)
        if (opened.set == set_) mail.lanes.emplace_back(std::move(opened.stream), *findings_);
    opened_.clear();
    mail.arrived = std::exchange(incoming_, {});
    return mail;
}

void Mailbox::quiet_unless_arrived() {
    Lock lock(mutex_);
    if (!incoming_.empty()) return;
    busy_ = false;
    quiet_changed_.notify_all();
}

// The check and the closing are one step, so a press either began before and holds the rest off,
// or finds the player resting.
bool Mailbox::rest() {
    Lock lock(mutex_);
    if (!incoming_.empty() || !opened_.empty() || pressing_ > 0 || stopping_) return false;
    close_set();
    resting_ = true;
    return true;
}

bool Mailbox::end_at_rest() {
    Lock lock(mutex_);
    if (!incoming_.empty() || !opened_.empty() || stopping_) return false;
    // From here a new start_thread() joins this thread and starts another.
    thread_running_ = false;
    return true;
}

void Mailbox::demoted(Drive drive) {
    Lock lock(mutex_);
    first_drive_ = drive;
}

void Mailbox::close_set() {
    findings_.reset();
    streams_open_ = 0;
    // A stream opened for set 4 that arrives when the count is 5 is refused by adopt_beside(), or
    // dropped by collect() if already queued.
    ++set_;
    beside_wanted_ = false;
}

void Mailbox::begin_new_set() {
    Lock lock(mutex_);
    close_set();
    // The sound thread reopens the first stream itself, so no press is to be told to do it.
    resting_ = false;
}

void Mailbox::note_reopened(const Stream& first, const StreamFindings& findings) {
    Lock lock(mutex_);
    note_first(first, findings);
}

void Mailbox::requeue(std::vector<Voice> voices) {
    Lock lock(mutex_);
    // Put in front in their own order: A and B requeued before a waiting C give A, B, C.
    incoming_.insert(incoming_.begin(), std::make_move_iterator(voices.begin()),
                     std::make_move_iterator(voices.end()));
}

} // namespace mivora::sound
