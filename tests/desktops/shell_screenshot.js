// shell_screenshot.js FILE.ppm: the whole screen of the GNOME Shell on the session bus, as a
// binary PPM. The shell answers only a caller that owns org.gnome.Screenshot.
const { Gio, GLib, GdkPixbuf } = imports.gi;
const [out] = ARGV;
const bus = Gio.DBus.session;
const loop = new GLib.MainLoop(null, false);
let status = 0;

function save() {
    const png = `${out}.png`;
    const [taken] = bus.call_sync('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot',
        'org.gnome.Shell.Screenshot', 'Screenshot', new GLib.Variant('(bbs)', [false, false, png]),
        null, Gio.DBusCallFlags.NONE, 20000, null).deep_unpack();
    if (!taken)
        throw new Error('the shell took no screenshot');
    const picture = GdkPixbuf.Pixbuf.new_from_file(png);
    GLib.unlink(png);
    const [width, height] = [picture.get_width(), picture.get_height()];
    const [channels, stride, pixels] = [picture.get_n_channels(), picture.get_rowstride(), picture.get_pixels()];
    const rgb = new Uint8Array(width * height * 3);
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
            for (let c = 0; c < 3; c++)
                rgb[(y * width + x) * 3 + c] = pixels[y * stride + x * channels + c];
        }
    }
    const stream = Gio.File.new_for_path(out).replace(null, false, Gio.FileCreateFlags.NONE, null);
    stream.write_all(new TextEncoder().encode(`P6\n${width} ${height}\n255\n`), null);
    stream.write_all(rgb, null);
    stream.close(null);
}

Gio.bus_own_name_on_connection(bus, 'org.gnome.Screenshot', Gio.BusNameOwnerFlags.NONE, () => {
    try {
        save();
    } catch (e) {
        printerr(e.message);
        status = 1;
    }
    loop.quit();
}, () => {
    printerr('cannot own org.gnome.Screenshot');
    status = 1;
    loop.quit();
});
loop.run();
imports.system.exit(status);
