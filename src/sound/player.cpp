#include "sound/player.hpp"

#include "sound/alsa_device.hpp"
#include "sound/alsa_output.hpp"
#include "sound/sound_thread.hpp"

#include <algorithm>
#include <malloc.h>
#include <utility>

namespace mivora {

using namespace sound;

namespace {

// Holds the rest off from a press's beginning to its end (Mailbox::press_began).
class Pressing {
public:
    explicit Pressing(Mailbox& mailbox) : mailbox_(mailbox) { mailbox_.press_began(); }
    ~Pressing() { mailbox_.press_ended(); }
    Pressing(const Pressing&) = delete;
    Pressing& operator=(const Pressing&) = delete;

private:
    Mailbox& mailbox_;
};

} // namespace

SoundPlayer::SoundPlayer(std::chrono::milliseconds rest_after) : rest_after_(rest_after) {}

SoundPlayer::~SoundPlayer() {
    std::thread sound_thread = mailbox_.stop();
    if (preparing_.joinable()) preparing_.join();
    if (sound_thread.joinable()) sound_thread.join();
}

void SoundPlayer::start_sound_thread() {
    mailbox_.start_thread([this] {
        ask_for_real_time();
        AlsaDevice device(mailbox_);
        SoundThread(mailbox_, device, rest_after_, dropouts_).run();
    });
}

void SoundPlayer::prepare(std::vector<std::string> paths) {
    start_sound_thread();
    if (preparing_.joinable()) preparing_.join();
    preparing_ = std::thread([this, paths = std::move(paths)] {
        // Late presses are handed over from here.
        const Pressing pressing(mailbox_);
        // A failure here is reported by each effect when it is played.
        auto format = output_format();
        if (!format) return;
        effects_.prepare(paths, *format);
        for (const auto& path : paths) {
            auto sound = effects_.get(path, *format);
            // A press that came while this decoded the effect sounds now, if it came moments ago.
            if (late_presses_.take(path) && sound) hand_over(*sound);
        }
        open_streams_beside();
        // Opening the output and decoding leave freed memory behind in this thread's share of
        // the heap (the sound configuration read, the decoder's output as it came): handed back
        // now, once, instead of being kept for the life of the program.
        ::malloc_trim(0);
    });
}

void SoundPlayer::wait_until_prepared() {
    if (preparing_.joinable()) preparing_.join();
}

void SoundPlayer::get_ready() {
    if (!mailbox_.begin_getting_ready()) return;
    // The thread that opened the first stream last time ended long ago: at least a rest ago.
    if (preparing_.joinable()) preparing_.join();
    preparing_ = std::thread([this] {
        // A failure here is reported by the next press, which tries again.
        (void)output_format();
        ::malloc_trim(0);
    });
}

void SoundPlayer::LatePresses::add(const std::string& path) {
    Lock lock(mutex_);
    presses_.push_back({path, std::chrono::steady_clock::now()});
}

bool SoundPlayer::LatePresses::take(const std::string& path) {
    const auto recent = std::chrono::steady_clock::now() - tuning::late_press_limit;
    Lock lock(mutex_);
    bool any = false;
    std::erase_if(presses_, [&](const Press& press) {
        if (press.path == path && press.at >= recent) any = true;
        return press.path == path || press.at < recent;
    });
    return any;
}

void SoundPlayer::hand_over(std::shared_ptr<const Sound> sound) {
    mailbox_.hand_over(Voice{std::move(sound), 0});
    start_sound_thread();
}

std::expected<OutputFormat, std::string> SoundPlayer::output_format() {
    if (auto first = mailbox_.first()) return first->format;
    Lock opening(mailbox_.opening);
    if (auto first = mailbox_.first()) return first->format;
    return open_first();
}

std::expected<OutputFormat, std::string> SoundPlayer::open_first() {
    auto probed = open_first_stream();
    if (!probed) return std::unexpected(probed.error());
    const OutputFormat format = probed->stream->format();
    mailbox_.adopt_first(std::move(probed->stream), probed->findings);
    start_sound_thread();
    return format;
}

void SoundPlayer::open_streams_beside() {
    // A press never waits for another thread opening streams.
    if (!mailbox_.opening.try_lock()) return;
    if (auto first = mailbox_.begin_beside()) open_beside(*first);
    mailbox_.opening.unlock();
}

void SoundPlayer::open_beside(const FirstStream& first) {
    // Opened one after another, each readied as the first was found to need, with the first
    // playing meanwhile.
    while (mailbox_.room_beside(first.set)) {
        auto opened = AlsaOutput::open();
        const auto fits = [&] {
            return opened->format() == first.format && reaches_a_server(opened->drive());
        };
        std::expected<void, std::string> readied;
        if (opened && fits()) readied = ready_like(*opened, first.findings, first.drive);
        if (!opened || !readied || !fits()) {
            // One that fails to open, or differs from the first, is tried again by a later press.
            mailbox_.beside_failed(first.set);
            return;
        }
        std::unique_ptr<Stream> beside = std::make_unique<AlsaOutput>(std::move(*opened));
        if (!mailbox_.adopt_beside(first.set, beside)) return;
        start_sound_thread();
    }
}

std::expected<void, std::string> SoundPlayer::play(const std::string& path) {
    const Pressing pressing(mailbox_);
    // The output first: on a machine without one, nothing else needs to be looked at.
    auto format = output_format();
    if (!format) return std::unexpected(format.error());
    auto found = effects_.find_or_decode(path, *format);
    if (std::holds_alternative<EffectCache::Decoding>(found)) {
        // Another thread is decoding this effect: the press neither waits for it nor holds its
        // thread, and sounds when the decode ends, if that is moments later.
        late_presses_.add(path);
        return {};
    }
    auto& sound = std::get<EffectCache::Result>(found);
    // The presses that came while this one decoded the effect are heard in it.
    late_presses_.take(path);
    if (!sound) return std::unexpected(sound.error());
    hand_over(std::move(*sound));
    // The streams beside a stream opened anew, once this effect plays.
    open_streams_beside();
    return {};
}

void SoundPlayer::wait_until_quiet() {
    mailbox_.wait_until_quiet();
}

bool SoundPlayer::wait_until_quiet_for(std::chrono::milliseconds limit) {
    return mailbox_.wait_until_quiet_for(limit);
}

} // namespace mivora
