#pragma once

namespace mivora::sound {

// How a stream is driven, as the probe found it when the stream opened: whether it goes to a
// sound server (which mixes it with the program's other streams, so that more streams can rest
// beside it), and whether what is written can still be taken back (so that a new effect is mixed
// into what the device has not played yet instead of waiting behind it).
enum class Drive {
    card,         // a sound card or dmix, alone: it takes back
    server,       // a sound server through PipeWire's ALSA plugin: it takes back
    card_queue,   // a device that cannot take back: a new effect waits behind what is written
    server_queue, // a sound server through the pulse plugin, which hands each write on at once
};

constexpr Drive drive_of(bool reaches_a_server, bool takes_back) {
    if (reaches_a_server) return takes_back ? Drive::server : Drive::server_queue;
    return takes_back ? Drive::card : Drive::card_queue;
}

constexpr bool reaches_a_server(Drive drive) {
    return drive == Drive::server || drive == Drive::server_queue;
}

constexpr bool takes_back(Drive drive) {
    return drive == Drive::card || drive == Drive::server;
}

// The same way, once taking back has failed on the stream.
constexpr Drive without_taking_back(Drive drive) {
    return drive_of(reaches_a_server(drive), false);
}

} // namespace mivora::sound
