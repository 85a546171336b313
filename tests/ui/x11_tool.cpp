// Does what the end-to-end tests need of X11 beyond xdotool and xprop:
//   x11_tool close WINDOW          asks the window to close, as a window manager's close button
//   x11_tool shot WINDOW FILE.ppm  saves the window's pixels as a binary PPM
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <xcb/xcb.h>

namespace {

// Interning with the only-if-exists flag at 0 creates the name when the server lacks it, so
// XCB_ATOM_NONE comes back only when the request fails. Each call waits for one round trip.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// Returns 0 once the server has accepted the event. Closing is then up to the client that owns the
// window, so a caller must still wait for the window to go.
int close_window(xcb_connection_t* c, xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window. The checked form holds any error for xcb_request_check, which also flushes the
    // request and waits.
    auto cookie = xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                         reinterpret_cast<const char*>(&event));
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    if (error) std::fprintf(stderr, "send_event error %d\n", error->error_code);
    std::free(error);
    return error ? 1 : 0;
}

// The result names the step that failed: 2 for the geometry, 3 for the pixels, 4 for opening the
// output file.
int save_shot(xcb_connection_t* c, xcb_window_t window, const char* path) {
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return 2;
    const int width = geometry->width, height = geometry->height;
    std::free(geometry);
    // The server refuses this request for a window that is not viewable, for example an unmapped
    // one, and that ends in result 3.
    auto* image =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                          std::uint16_t(width), std::uint16_t(height), ~0u),
                            nullptr);
    if (!image) return 3;
    const std::uint8_t* data = xcb_get_image_data(image);
    std::FILE* out = std::fopen(path, "wb");
    if (!out) return 4;
    std::fprintf(out, "P6\n%d %d\n255\n", width, height);
    // A 24-bit visual stores each pixel as 32 bits: blue, green, red, unused.
    for (int i = 0; i < width * height; ++i) {
        // PPM wants red first, so the bytes are reversed: pixel 1 occupies bytes 4 to 7 and is
        // written as bytes 6, 5, 4.
        const std::uint8_t rgb[3] = {data[i * 4 + 2], data[i * 4 + 1], data[i * 4]};
        std::fwrite(rgb, 1, 3, out);
    }
    std::fclose(out);
    std::free(image);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 65;
    // Base 0 accepts both decimal and 0x-prefixed window ids.
    const auto window = xcb_window_t(std::stoul(argv[2], nullptr, 0));
    const std::string command = argv[1];
    int status = 64;
    if (command == "close")
        status = close_window(c, window);
    else if (command == "shot" && argc == 4)
        status = save_shot(c, window, argv[3]);
    xcb_disconnect(c);
    return status;
}
