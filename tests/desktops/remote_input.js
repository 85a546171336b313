// A pointer and a keyboard of the test's own, through org.gnome.Mutter.RemoteDesktop. Reads one
// command a line from standard input and answers each with "ok" once the shell has taken it:
//   corner        the pointer to the bottom-right corner of the screen (no hot corner there)
//   by DX DY      the pointer moved by DX, DY pixels
//   down, up      the left button pressed, released
//   key KEYSYM    a key pressed and released
const { Gio, GLib } = imports.gi;
const bus = Gio.DBus.session;

function call(path, iface, method, args = null) {
    return bus.call_sync('org.gnome.Mutter.RemoteDesktop', path, iface, method, args, null,
        Gio.DBusCallFlags.NONE, 20000, null);
}

const [session] = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop',
    'CreateSession').deep_unpack();
const SESSION = 'org.gnome.Mutter.RemoteDesktop.Session';
const tell = (method, signature, ...args) => call(session, SESSION, method, new GLib.Variant(signature, args));
call(session, SESSION, 'Start');

const BUTTON_LEFT = 0x110;
const input = new Gio.DataInputStream({ base_stream: new Gio.UnixInputStream({ fd: 0 }) });
for (let [line] = input.read_line_utf8(null); line !== null; [line] = input.read_line_utf8(null)) {
    const [what, a, b] = line.split(' ');
    if (what === 'corner')
        tell('NotifyPointerMotionRelative', '(dd)', 100000, 100000);
    else if (what === 'by')
        tell('NotifyPointerMotionRelative', '(dd)', Number(a), Number(b));
    else if (what === 'down' || what === 'up')
        tell('NotifyPointerButton', '(ib)', BUTTON_LEFT, what === 'down');
    else if (what === 'key')
        [true, false].forEach(pressed => tell('NotifyKeyboardKeysym', '(ub)', Number(a), pressed));
    print('ok');
}
call(session, SESSION, 'Stop');
