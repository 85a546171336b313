#include "sound/player.hpp"

#include "sound/alsa_output.hpp"
#include "sound/decoder_loader.hpp"
#include "sound/quiet_alsa.hpp"

namespace mivora {

using namespace sound;

void preload_decoder() {
    if (auto module = decoder_module()) (*module)->warm_up();
    // ALSA reads its configuration files on the first open; done here, the first sound does not
    // wait for it. Later opens reread them only if they have changed.
    QuietAlsa quiet;
    snd_config_update();
}

std::expected<void, std::string> play_sound_file(const std::string& path) {
    QuietAlsa quiet;
    // The output first: on a machine without one, nothing else needs to be looked at.
    auto output = AlsaOutput::open();
    if (!output) return std::unexpected(output.error());
    auto module = decoder_module();
    if (!module) return std::unexpected(module.error());
    {
        auto decoder = (*module)->open(path, output->format());
        if (!decoder) return std::unexpected(decoder.error());
        for (;;) {
            auto frames = (*decoder)->next();
            if (!frames) return std::unexpected(frames.error());
            if (frames->empty()) break;
            if (auto written = output->write(*frames); !written)
                return std::unexpected(written.error());
        }
        if (auto drained = output->drain(); !drained) return std::unexpected(drained.error());
    } // The decoder and the file go first, the output stream last.
    return {};
}

} // namespace mivora
