#pragma once

#include "sound/mailbox.hpp"
#include "sound/sound_thread.hpp"

namespace mivora::sound {

// The sound thread's world on a real machine: ALSA streams, the monotonic clock, and poll() on
// the streams and the mailbox's bell.
class AlsaDevice final : public SoundDevice {
public:
    explicit AlsaDevice(Mailbox& mailbox) : mailbox_(mailbox) {}

    std::chrono::steady_clock::time_point now() override;
    void wait(std::span<Stream* const> streams, int timeout_ms) override;
    std::expected<Probed, std::string> reopen() override;

private:
    Mailbox& mailbox_;
};

// Opens the default output and probes it: the first stream.
std::expected<Probed, std::string> open_first_stream();

// The sound thread keeps the device a few tens of milliseconds ahead; on a busy machine an
// ordinary thread can be kept waiting longer than that, and the sound breaks up. Where the system
// allows it (a privileged user, or a real-time limit), the calling thread runs under the
// real-time round-robin policy at its lowest priority, as sound servers run their own; it spends
// nearly all its time asleep in poll. Elsewhere it stays as it is.
void ask_for_real_time();

} // namespace mivora::sound
