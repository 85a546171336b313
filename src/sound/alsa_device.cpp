#include "sound/alsa_device.hpp"

#include "sound/alsa_output.hpp"
#include "sound/tuning.hpp"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <vector>

namespace mivora::sound {

std::chrono::steady_clock::time_point AlsaDevice::now() {
    return std::chrono::steady_clock::now();
}

void AlsaDevice::wait(std::span<Stream* const> streams, int timeout_ms) {
    const int wake = mailbox_.wake_descriptor();
    if (wake < 0 && (timeout_ms < 0 || timeout_ms > tuning::poll_without_wake_ms))
        timeout_ms = tuning::poll_without_wake_ms;
    std::vector<pollfd> fds{{wake, POLLIN, 0}};
    std::vector<std::size_t> firsts;
    for (Stream* stream : streams) {
        firsts.push_back(fds.size());
        // A stream whose descriptors cannot be had is looked at again after the timeout, which
        // reports its failure.
        if (auto own = stream->poll_descriptors(); own)
            fds.insert(fds.end(), own->begin(), own->end());
    }
    ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::size_t end = i + 1 < streams.size() ? firsts[i + 1] : fds.size();
        streams[i]->clear_wakeup(std::span(fds).subspan(firsts[i], end - firsts[i]));
    }
    mailbox_.drain();
}

std::expected<Probed, std::string> open_first_stream() {
    auto opened = AlsaOutput::open();
    if (!opened) return std::unexpected(opened.error());
    auto stream = std::make_unique<AlsaOutput>(std::move(*opened));
    const auto findings = probe(*stream);
    if (!findings) return std::unexpected(findings.error());
    return Probed{std::move(stream), *findings};
}

std::expected<Probed, std::string> AlsaDevice::reopen() {
    // Opened at the ordinary policy: the audio library starts threads of its own, which take the
    // policy of the thread that starts them, and must not run in real time because of ours.
    int policy = SCHED_OTHER;
    sched_param priority{};
    ::pthread_getschedparam(::pthread_self(), &policy, &priority);
    const sched_param ordinary{};
    ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &ordinary);
    auto probed = open_first_stream();
    ::pthread_setschedparam(::pthread_self(), policy, &priority);
    return probed;
}

void ask_for_real_time() {
    sched_param lowest{};
    lowest.sched_priority = sched_get_priority_min(SCHED_RR);
    ::pthread_setschedparam(::pthread_self(), SCHED_RR, &lowest);
}

} // namespace mivora::sound
