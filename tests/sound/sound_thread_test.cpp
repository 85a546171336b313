// The sound thread's rules on a fake stream and a fake clock: no server, no ALSA. Each test
// drives the thread one pass at a time on its own thread.
#include "sound/sound_thread.hpp"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace mivora::sound {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr OutputFormat mono{.rate = 48000, .channels = 1, .format = SampleFormat::S16};

// What a fake stream leaves behind for the test to look at once the thread has it.
struct Trace {
    std::vector<std::int16_t> frames; // as the device holds them: rewritten where taken back
    int writes = 0;
    int take_backs = 0; // that took frames back
    Clock::time_point stopped_at{};
    bool closed = false;
};

// A device that takes frames at the rate as the fake clock runs, from the moment it starts.
class FakeStream final : public Stream {
public:
    FakeStream(const Clock::time_point& now, std::shared_ptr<Trace> trace, Drive drive)
        : now_(now), trace_(std::move(trace)), drive_(drive) {}
    ~FakeStream() override { trace_->closed = true; }

    // Every write fails, as one whose server went away.
    bool broken = false;
    // A rewind that does not take frames back, as through the pulse plugin.
    bool rewind_fails = false;

    const OutputFormat& format() const override { return format_; }
    std::size_t frame_bytes() const override { return 2; }
    std::size_t period_frames() const override { return 240; }
    std::size_t buffer_frames() const override { return 9600; }
    Drive drive() const override { return drive_; }
    std::uint64_t underruns() const override { return 0; }
    std::uint64_t written() const override { return written_; }

    std::expected<void, std::string> write(std::span<const std::byte> bytes) override {
        if (broken) return std::unexpected("write audio: broken");
        if (!running_) running_ = true, started_ = now_;
        const std::size_t count = bytes.size() / 2;
        auto& frames = trace_->frames;
        frames.resize(std::max(frames.size(), base_ + written_ + count));
        std::memcpy(frames.data() + base_ + written_, bytes.data(), bytes.size());
        written_ += count;
        ++trace_->writes;
        return {};
    }
    std::expected<std::size_t, std::string> writable() override {
        return buffer_frames() - (written_ - *taken());
    }
    std::expected<std::uint64_t, std::string> taken() override {
        if (!running_) return written_;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now_ - started_);
        return std::min<std::uint64_t>(written_, us.count() * format_.rate / 1'000'000);
    }
    std::uint64_t take_back(std::size_t keep) override {
        if (!takes_back(drive_)) return 0;
        const std::uint64_t ahead = written_ - *taken();
        const std::uint64_t margin = std::max<std::uint64_t>(period_frames(), keep);
        if (ahead < margin + period_frames()) return 0;
        if (rewind_fails) {
            drive_ = without_taking_back(drive_);
            return 0;
        }
        written_ -= ahead - margin;
        ++trace_->take_backs;
        return ahead - margin;
    }
    std::expected<void, std::string> stop() override {
        base_ += written_;
        written_ = 0;
        trace_->stopped_at = now_;
        running_ = false;
        return {};
    }
    std::expected<std::vector<pollfd>, std::string> poll_descriptors() override { return {}; }
    void clear_wakeup(std::span<pollfd>) override {}

private:
    const Clock::time_point& now_;
    std::shared_ptr<Trace> trace_;
    OutputFormat format_ = mono;
    Drive drive_;
    bool running_ = false;
    Clock::time_point started_{};
    std::uint64_t written_ = 0;
    std::uint64_t base_ = 0; // where the trace of the stream's present run begins
};

// The clock moves only when the thread waits, by as long as it would sleep.
class FakeDevice final : public SoundDevice {
public:
    Clock::time_point clock = Clock::time_point{} + 100s;
    std::deque<std::unique_ptr<FakeStream>> reopened; // what reopen() gives, in turn

    Clock::time_point now() override { return clock; }
    void wait(std::span<Stream* const>, int timeout_ms) override {
        clock += std::chrono::milliseconds(timeout_ms < 0 ? 1 : timeout_ms);
    }
    std::expected<Probed, std::string> reopen() override {
        if (reopened.empty()) return std::unexpected("open default audio stream: gone");
        std::unique_ptr<Stream> next = std::move(reopened.front());
        reopened.pop_front();
        return Probed{std::move(next), StreamFindings{240}};
    }
};

std::shared_ptr<const Sound> effect(std::int16_t level, std::size_t frames) {
    auto sound = std::make_shared<Sound>(Sound{"effect.wav", mono, {}, 2});
    sound->frames.resize(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        std::memcpy(sound->frames.data() + 2 * i, &level, 2);
    return sound;
}

struct Rig {
    FakeDevice device;
    Mailbox mailbox;
    std::atomic<std::uint64_t> dropouts = 0;

    std::unique_ptr<FakeStream> stream(std::shared_ptr<Trace> trace, Drive drive) {
        return std::make_unique<FakeStream>(device.clock, std::move(trace), drive);
    }
    void open_first(std::unique_ptr<FakeStream> first) {
        Lock opening(mailbox.opening);
        mailbox.adopt_first(std::move(first), StreamFindings{240});
    }
    // Passes until `done` holds or the thread ends; whether `done` came.
    template <typename Done> bool pass_until(SoundThread& thread, Done done, int most = 100000) {
        for (int i = 0; i < most; ++i) {
            if (done()) return true;
            if (!thread.pass()) return done();
        }
        return false;
    }
};

// Runs the thread until it ends; how many passes that took.
int run_to_end(SoundThread& thread) {
    int passes = 0;
    while (thread.pass() && passes < 100000)
        ++passes;
    return passes;
}

// Once nothing has played for the idle time, every stream closes, the first too, and the thread
// ends; not before. The player is then at rest: the first to ask gets it ready, once.
TEST(SoundThread, RestsAfterTheIdleTimeClosingEveryStream) {
    Rig rig;
    auto first = std::make_shared<Trace>(), beside = std::make_shared<Trace>();
    rig.open_first(rig.stream(first, Drive::server));
    std::unique_ptr<Stream> other = rig.stream(beside, Drive::server);
    ASSERT_TRUE(rig.mailbox.adopt_beside(rig.mailbox.first()->set, other));
    rig.mailbox.hand_over({effect(1000, 480), 0});
    EXPECT_FALSE(rig.mailbox.begin_getting_ready()) << "ready before any rest";
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    ASSERT_LT(run_to_end(thread), 100000);
    // Half a minute after the effect ended and its stream stopped.
    ASSERT_GE(first->writes, 2);
    EXPECT_GE(rig.device.clock - first->stopped_at, 30s);
    EXPECT_LE(rig.device.clock - first->stopped_at, 30s + 10ms);
    EXPECT_TRUE(beside->closed);
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(rig.mailbox.first(), std::nullopt);
    EXPECT_TRUE(rig.mailbox.begin_getting_ready());
    EXPECT_FALSE(rig.mailbox.begin_getting_ready()) << "got ready twice";
}

// Getting ready after a rest opens the first stream for the next thread, which keeps it until
// the next rest; a press then plays on it, and the streams beside are wanted again.
TEST(SoundThread, GettingReadyAfterARestOpensTheFirstStreamAgain) {
    Rig rig;
    rig.open_first(rig.stream(std::make_shared<Trace>(), Drive::server));
    {
        SoundThread resting(rig.mailbox, rig.device, 30s, rig.dropouts);
        ASSERT_LT(run_to_end(resting), 100000);
    }
    ASSERT_TRUE(rig.mailbox.begin_getting_ready());
    auto again = std::make_shared<Trace>();
    rig.open_first(rig.stream(again, Drive::server));
    EXPECT_FALSE(rig.mailbox.begin_getting_ready()) << "ready again with a stream open";
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    // The new stream is kept while the pointer waits for the press, short of a rest.
    const auto opened_at = rig.device.clock;
    ASSERT_TRUE(rig.pass_until(thread, [&] { return rig.device.clock - opened_at >= 29s; }));
    EXPECT_FALSE(again->closed);
    ASSERT_TRUE(rig.mailbox.begin_beside());
    rig.mailbox.hand_over({effect(1000, 480), 0});
    ASSERT_TRUE(rig.pass_until(thread, [&] { return rig.mailbox.wait_until_quiet_for(0ms); }));
    ASSERT_GE(again->frames.size(), 480u);
    EXPECT_EQ(again->frames[0], 1000);
}

// A press after a rest with nobody getting ready (a touch screen: no pointer moved) opens the
// first stream itself and plays on it, in a thread started anew.
TEST(SoundThread, APressAfterARestWithoutGettingReadyPlays) {
    Rig rig;
    rig.open_first(rig.stream(std::make_shared<Trace>(), Drive::card));
    {
        SoundThread resting(rig.mailbox, rig.device, 30s, rig.dropouts);
        ASSERT_LT(run_to_end(resting), 100000);
    }
    // As SoundPlayer::play does: no first stream, so it opens one, then hands the effect over.
    rig.mailbox.press_began();
    ASSERT_EQ(rig.mailbox.first(), std::nullopt);
    auto fresh = std::make_shared<Trace>();
    rig.open_first(rig.stream(fresh, Drive::card));
    rig.mailbox.hand_over({effect(1000, 480), 0});
    rig.mailbox.press_ended();
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    ASSERT_TRUE(rig.pass_until(thread, [&] { return rig.mailbox.wait_until_quiet_for(0ms); }));
    ASSERT_GE(fresh->frames.size(), 480u);
    EXPECT_EQ(fresh->frames[0], 1000);
    EXPECT_EQ(fresh->frames[479], 1000);
}

// A press on its way holds the rest off: its effect plays on the stream it found open, even
// where the idle time ran out while it decoded.
TEST(SoundThread, APressOnItsWayHoldsTheRestOff) {
    Rig rig;
    auto trace = std::make_shared<Trace>();
    rig.open_first(rig.stream(trace, Drive::card));
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    rig.mailbox.press_began();
    ASSERT_TRUE(
        rig.pass_until(thread, [&] { return rig.device.clock >= Clock::time_point{} + 131s; }));
    EXPECT_FALSE(trace->closed);
    rig.mailbox.hand_over({effect(1000, 480), 0});
    rig.mailbox.press_ended();
    ASSERT_TRUE(rig.pass_until(thread, [&] { return rig.mailbox.wait_until_quiet_for(0ms); }));
    ASSERT_GE(trace->frames.size(), 480u);
    EXPECT_EQ(trace->frames[0], 1000);
}

// An effect not heard at all when its stream failed plays on the stream opened anew.
TEST(SoundThread, AnUnheardEffectPlaysOnTheStreamOpenedAnew) {
    Rig rig;
    auto broken = std::make_shared<Trace>(), fresh = std::make_shared<Trace>();
    auto first = rig.stream(broken, Drive::card);
    first->broken = true;
    rig.open_first(std::move(first));
    rig.device.reopened.push_back(rig.stream(fresh, Drive::card));
    rig.mailbox.hand_over({effect(1000, 480), 0});
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    ASSERT_TRUE(rig.pass_until(thread, [&] { return rig.mailbox.wait_until_quiet_for(0ms); }));
    EXPECT_TRUE(broken->closed);
    ASSERT_GE(fresh->frames.size(), 480u);
    EXPECT_EQ(fresh->frames[0], 1000);
    EXPECT_EQ(fresh->frames[479], 1000);
}

// Once only: an effect that failed again on the new stream before any of it was written is
// dropped, and the stream opened after that stays silent.
TEST(SoundThread, AnUnheardEffectIsTriedAgainOnce) {
    Rig rig;
    auto broken = std::make_shared<Trace>(), again = std::make_shared<Trace>(),
         third = std::make_shared<Trace>();
    auto first = rig.stream(broken, Drive::card);
    first->broken = true;
    rig.open_first(std::move(first));
    auto second = rig.stream(again, Drive::card);
    second->broken = true;
    rig.device.reopened.push_back(std::move(second));
    rig.device.reopened.push_back(rig.stream(third, Drive::card));
    rig.mailbox.hand_over({effect(1000, 480), 0});
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    ASSERT_TRUE(rig.pass_until(
        thread, [&] { return again->closed && rig.mailbox.wait_until_quiet_for(0ms); }));
    EXPECT_TRUE(rig.device.reopened.empty());
    EXPECT_EQ(third->writes, 0);
}

// A new effect on a stream that takes back is mixed into what the device has not taken yet,
// instead of waiting behind it.
TEST(SoundThread, ANewEffectIsTakenBackIntoWhatWaits) {
    Rig rig;
    auto trace = std::make_shared<Trace>();
    rig.open_first(rig.stream(trace, Drive::card));
    rig.mailbox.hand_over({effect(1000, 9600), 0});
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    // Until the stream runs and a lead of at least a few periods waits ahead of the device.
    ASSERT_TRUE(rig.pass_until(thread, [&] { return trace->frames.size() >= 2400; }));
    const std::size_t written_then = trace->frames.size();
    rig.mailbox.hand_over({effect(2000, 480), 0});
    ASSERT_TRUE(rig.pass_until(thread, [&] { return rig.mailbox.wait_until_quiet_for(0ms); }));
    EXPECT_GE(trace->take_backs, 1);
    const auto joined = std::find(trace->frames.begin(), trace->frames.end(), 3000);
    ASSERT_NE(joined, trace->frames.end());
    EXPECT_LT(static_cast<std::size_t>(joined - trace->frames.begin()), written_then);
}

// A take-back that fails makes the stream a queue, and the player learns it: streams readied
// beside it from then on start out as queues.
TEST(SoundThread, AFailedTakeBackIsToldToThePlayer) {
    Rig rig;
    auto trace = std::make_shared<Trace>();
    auto first = rig.stream(trace, Drive::server);
    first->rewind_fails = true;
    rig.open_first(std::move(first));
    rig.mailbox.hand_over({effect(1000, 9600), 0});
    SoundThread thread(rig.mailbox, rig.device, 30s, rig.dropouts);
    ASSERT_TRUE(rig.pass_until(thread, [&] { return trace->frames.size() >= 2400; }));
    EXPECT_EQ(rig.mailbox.first()->drive, Drive::server);
    rig.mailbox.hand_over({effect(2000, 480), 0});
    thread.pass();
    EXPECT_EQ(rig.mailbox.first()->drive, Drive::server_queue);
}

// A stream opened for streams that were closed meanwhile is closed, not played on.
TEST(SoundThread, AStreamOfAClosedSetIsClosed) {
    Rig rig;
    auto first = std::make_shared<Trace>(), late = std::make_shared<Trace>();
    rig.open_first(rig.stream(first, Drive::server));
    const std::uint64_t set = rig.mailbox.first()->set;
    std::unique_ptr<Stream> beside = rig.stream(late, Drive::server);
    ASSERT_TRUE(rig.mailbox.adopt_beside(set, beside));
    {
        Lock opening(rig.mailbox.opening);
        rig.mailbox.begin_new_set();
    }
    EXPECT_TRUE(rig.mailbox.collect().lanes.empty());
    EXPECT_TRUE(first->closed);
    EXPECT_TRUE(late->closed);
    std::unique_ptr<Stream> later = rig.stream(std::make_shared<Trace>(), Drive::server);
    EXPECT_FALSE(rig.mailbox.adopt_beside(set, later));
    EXPECT_NE(later, nullptr);
}

} // namespace
} // namespace mivora::sound
