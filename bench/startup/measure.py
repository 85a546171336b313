#!/usr/bin/env python3
"""Cold start and memory of mivora beside a bare Qt Widgets window, under a private Xvfb.

Runs the bare window, mivora, and mivora without its decoder in turn, N rounds, each round
beginning with the next of them, and reports the median time from the spawn to the first
painted frame (the screen, polled through Xlib, shows more than the root's black), the peak RSS
of each and the RSS and private dirty memory 4 s after the spawn (by then mivora has opened its
sound stream and decoded its effects), with the ratios, and whether FFmpeg is still mapped then.
The ratios are given twice: of the medians, and as the median of each round's own ratio, which
leaves out the machine's drift during the run. Then leaves mivora open and idle for ten seconds
and reports the CPU time it used. Last, the bare window and mivora rest side by side, untouched
(started 5 s apart), `--rest-runs` times: their memory, threads and sound streams 4 s after the
start and after `--rest` seconds (a minute by default) with no press.

    python3 bench/startup/measure.py [--runs 20] [--build build/release] [--rest 60]

Sound goes to ALSA's null device unless --system-alsa is given; inside a private PipeWire server,
as a desktop runs it, the program keeps real streams open, which the figures count:

    tests/sound/pipewire_session.sh python3 bench/startup/measure.py --system-alsa
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import typing

SCREEN_W, SCREEN_H = 640, 720
# The band of the screen read for a frame: across the board of both programs. A read of the
# whole screen took about 11 ms and kept a core busy, which made the measure coarse and slowed
# the program measured; this band takes well under a millisecond.
BAND_Y, BAND_ROWS = 200, 16


class Screen:
    """The root window of an X display, read through Xlib."""

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.c_void_p
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage = None
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.display)

    def painted(self):
        """Whether the screen shows a drawn window: more than a few byte values in a sample of
        the band across the board."""
        image = self.x.XGetImage(self.display, self.root, 0, BAND_Y, SCREEN_W, BAND_ROWS,
                                 0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not image:
            return False
        # XImage: width, height, xoffset, format, char* data at offset 16.
        data = ctypes.c_void_p.from_address(image + 16).value
        raw = ctypes.string_at(data, SCREEN_W * BAND_ROWS * 4)
        # XImage's destroy function pointer is in its funcs table; freeing the data and the
        # struct with XFree is what XDestroyImage does for an image from XGetImage.
        self.x.XFree(data)
        self.x.XFree(image)
        return len(set(raw[::61])) > 6

    def wait_blank(self):
        while self.painted():
            time.sleep(0.01)


def start_xvfb():
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
         "-br", "-nolisten", "tcp", "-noreset"],
        pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read)
    return server, ":" + number.decode().strip()


def cpu_seconds(pid):
    """utime + stime of the whole process (clock ticks) and the sum of its threads' run time."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    run_ns = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as sched:
                run_ns += int(sched.read().split()[0])
        except OSError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK"), run_ns / 1e9


def status_kib(pid, field):
    """A memory figure of /proc/<pid>/status, such as VmHWM (peak) or VmRSS (now)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def high_water_kib(pid):
    return status_kib(pid, "VmHWM")


def resident_kib(pid):
    return status_kib(pid, "VmRSS")


def private_dirty_kib(pid):
    """Memory written by the process itself and shared with none (smaps_rollup's Private_Dirty)."""
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def sound_streams(pid):
    """How many audio output streams the sound server lists for the process (None without a
    PipeWire server to ask)."""
    try:
        dump = subprocess.run(["pw-dump"], capture_output=True, text=True, timeout=10,
                              check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    objects = json.loads(dump or "[]")
    def props(thing):
        return (thing.get("info") or {}).get("props") or {}
    # A stream is its client's, whose process is the program (through the PulseAudio server as
    # well, which opens a client for each of its own).
    clients = {o["id"] for o in objects if o.get("type") == "PipeWire:Interface:Client"
               and str(props(o).get("application.process.id")) == str(pid)}
    return sum(1 for o in objects if o.get("type") == "PipeWire:Interface:Node"
               and props(o).get("media.class") == "Stream/Output/Audio"
               and props(o).get("client.id") in clients)


class Sample(typing.NamedTuple):
    """What a running program holds at one moment."""
    rss: int            # KiB
    dirty: int          # private dirty KiB
    threads: int
    streams: int | None


def sample(pid):
    return Sample(resident_kib(pid), private_dirty_kib(pid), thread_count(pid), sound_streams(pid))


def maps_ffmpeg(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return "libavcodec" in maps.read()


class Run(typing.NamedTuple):
    """One start of a program."""
    first_frame: float          # seconds from the spawn to the first frame on the screen
    peak_rss: int               # KiB, over the whole run
    in_process: float | None    # seconds from the spawn to the first paint, as the program says
    idle_cpu: tuple | None      # (utime+stime, run time of all threads) in s, when measured
    rss_at_frame: int           # peak RSS in KiB at the first frame
    rss_later: int              # RSS in KiB at `sample_at`
    ffmpeg_later: bool          # whether FFmpeg was mapped then
    dirty_later: int            # private dirty memory in KiB then
    threads_later: int          # threads then
    streams_later: int | None   # sound streams the server lists for it then


def run_once(screen, argv, env, cwd, settle, idle=0.0, sample_at=4.0):
    """Spawns `argv`, polls until the first frame, lets it run `settle` s (and until `sample_at`
    s after the spawn), ends it, and returns what was seen as a Run."""
    screen.wait_blank()
    spawned = time.monotonic()
    child = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    deadline = spawned + 10
    while not screen.painted():
        if time.monotonic() > deadline or child.poll() is not None:
            child.kill()
            raise RuntimeError(f"{argv[0]} showed no frame")
        time.sleep(0.001)
    first_frame = time.monotonic() - spawned
    rss_at_frame = high_water_kib(child.pid)
    settled = time.monotonic() + settle
    time.sleep(max(0.0, spawned + sample_at - time.monotonic()))
    rss_later, ffmpeg_later = resident_kib(child.pid), maps_ffmpeg(child.pid)
    dirty_later = private_dirty_kib(child.pid)
    threads_later, streams_later = thread_count(child.pid), sound_streams(child.pid)
    time.sleep(max(0.0, settled - time.monotonic()))
    idle_cpu = None
    if idle:
        before = cpu_seconds(child.pid)
        time.sleep(idle)
        after = cpu_seconds(child.pid)
        idle_cpu = (after[0] - before[0], after[1] - before[1])
    child.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    out = child.stdout.read().decode(errors="replace")
    child.stdout.close()
    in_process = None
    for line in out.splitlines():
        if line.startswith("first_paint_monotonic_ns "):
            in_process = int(line.split()[1]) / 1e9 - spawned
    return Run(first_frame, usage.ru_maxrss, in_process, idle_cpu, rss_at_frame, rss_later,
               ffmpeg_later, dirty_later, threads_later, streams_later)


def rest_side_by_side(programs, env, cwd, work, rest, stagger=5.0):
    """Starts `programs` (name: argv) `stagger` s apart, so that none starts beside another
    starting (which made each keep more memory), and leaves them untouched; returns for each its
    Sample 4 s and `rest` s after its start."""
    begin = time.monotonic() + 0.1
    starts = {name: begin + k * stagger for k, name in enumerate(programs)}
    events = sorted([(at, name, "start") for name, at in starts.items()] +
                    [(at + 4.0, name, "sample") for name, at in starts.items()] +
                    [(at + rest, name, "sample") for name, at in starts.items()])
    children, samples = {}, {name: [] for name in programs}
    try:
        for at, name, what in events:
            time.sleep(max(0.0, at - time.monotonic()))
            if what == "start":
                home = tempfile.mkdtemp(dir=work)
                children[name] = subprocess.Popen(
                    programs[name], env=dict(env, XDG_CONFIG_HOME=home), cwd=cwd,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            else:
                if children[name].poll() is not None:
                    raise RuntimeError(f"{name} ended while resting")
                samples[name].append(sample(children[name].pid))
    finally:
        for child in children.values():
            child.send_signal(signal.SIGTERM)
            child.wait()
    return samples


def print_rest(rounds, rest):
    """The medians of the rest rounds, and each mivora's ratios to the bare window."""
    def median(name, moment, field):
        values = [getattr(r[name][moment], field) for r in rounds]
        if any(v is None for v in values):
            return None
        return statistics.median(values)

    names = list(rounds[0])
    print(f"resting untouched, side by side, {len(rounds)} rounds (medians); "
          f"times are from each program's start:")
    print(f"{'program':22} {'when':>8} {'RSS':>10} {'private dirty':>14} {'threads':>8} "
          f"{'streams':>8}")
    for moment, when in ((0, "4 s"), (1, f"{rest:g} s")):
        for name in names:
            streams = median(name, moment, "streams")
            print(f"{name:22} {when:>8} {median(name, moment, 'rss') / 1024:6.1f} MiB "
                  f"{median(name, moment, 'dirty') / 1024:10.1f} MiB "
                  f"{median(name, moment, 'threads'):8.0f} "
                  f"{'-' if streams is None else f'{streams:.0f}':>8}")
        for name in names[1:]:
            rss = median(name, moment, "rss") / median("bare", moment, "rss")
            dirty = median(name, moment, "dirty") / median("bare", moment, "dirty")
            threads = median(name, moment, "threads") - median("bare", moment, "threads")
            goals = " (goals <= 1.15x, <= 1.25x, <= +2)" if moment == 1 else ""
            label = name.replace("mivora", "mivora / bare", 1)
            print(f"{label:22} {when:>8} {rss:9.2f}x {dirty:13.2f}x {threads:+8.0f}{goals}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--build", default=os.path.join(root, "build", "release"))
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds each program runs after its first frame")
    parser.add_argument("--system-alsa", action="store_true",
                        help="play through the system's ALSA default instead of the null device")
    parser.add_argument("--rest", type=float, default=60.0,
                        help="seconds the programs rest untouched before the last sample "
                             "(0: no resting rounds)")
    parser.add_argument("--rest-runs", type=int, default=3,
                        help="rounds of resting side by side")
    parser.add_argument("--against", metavar="BUILD",
                        help="another build whose mivora runs in every round too, as "
                             "'mivora (against)', for figures before and after a change")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "bin")

    work = tempfile.mkdtemp(prefix="mivora-startup-")
    try:
        no_decoder = os.path.join(work, "bin-no-decoder")
        shutil.copytree(bin_dir, no_decoder)
        os.remove(os.path.join(no_decoder, "mivora-decoder"))
        with_decoder = os.path.join(work, "bin")
        shutil.copytree(bin_dir, with_decoder)
        # Written out before any start: a copied file's pages stay dirty in the page cache until
        # the kernel writes them back (after 10 minutes on one machine), and each page of the
        # program mapped meanwhile counted as its own private dirty memory, 0.6 MiB of it.
        os.sync()
        alsa = os.path.join(work, "asound.conf")
        with open(alsa, "w") as conf:
            conf.write("pcm.!default { type null }\n")

        server, display = start_xvfb()
        try:
            screen = Screen(display)
            env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
            env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb")
            if not args.system_alsa:
                env.update(ALSA_CONFIG_PATH=alsa)
            assets = os.path.join(root, "assets")
            programs = {
                "bare": [os.path.join(with_decoder, "bare_window")],
                "mivora": [os.path.join(with_decoder, "mivora")],
                "mivora (no decoder)": [os.path.join(no_decoder, "mivora")],
            }
            if args.against:
                against = os.path.join(work, "bin-against")
                shutil.copytree(os.path.join(args.against, "bin"), against)
                os.sync()
                programs["mivora (against)"] = [os.path.join(against, "mivora")]
            results = {name: [] for name in programs}
            names = list(programs)
            for run in range(-1, args.runs):  # one untimed round fills the file caches
                # Each round begins with the next program, so that none always follows the same
                # one: a start is slowed by the teardown of the program before it.
                turn = max(run, 0) % len(names)
                for name in names[turn:] + names[:turn]:
                    argv = programs[name]
                    home = tempfile.mkdtemp(dir=work)
                    run_env = dict(env, XDG_CONFIG_HOME=home)
                    result = run_once(screen, argv, run_env, assets, args.settle)
                    if run >= 0:
                        results[name].append(result)

            print(f"{'program':22} {'first frame':>12} {'in-process':>11} {'peak RSS':>10} "
                  f"{'RSS at frame':>13} {'RSS at 4 s':>11} {'dirty at 4 s':>13} "
                  f"{'FFmpeg at 4 s':>14} {'threads at 4 s':>15} {'streams at 4 s':>15}")
            medians = {}
            for name, rows in results.items():
                frame = statistics.median(r.first_frame for r in rows) * 1e3
                rss = statistics.median(r.peak_rss for r in rows) / 1024
                inner = [r.in_process for r in rows if r.in_process is not None]
                inner_text = f"{statistics.median(inner) * 1e3:8.1f} ms" if inner else "       -   "
                at_frame = statistics.median(r.rss_at_frame for r in rows) / 1024
                later = statistics.median(r.rss_later for r in rows) / 1024
                mapped = sum(1 for r in rows if r.ffmpeg_later)
                dirty = statistics.median(r.dirty_later for r in rows) / 1024
                medians[name] = dict(frame=frame, rss=rss, at_frame=at_frame, later=later,
                                     dirty=dirty)
                threads = statistics.median(r.threads_later for r in rows)
                streams = [r.streams_later for r in rows if r.streams_later is not None]
                streams_text = f"{statistics.median(streams):.0f}" if streams else "-"
                print(f"{name:22} {frame:9.1f} ms {inner_text} {rss:7.1f} MiB "
                      f"{at_frame:9.1f} MiB {later:7.1f} MiB {dirty:9.1f} MiB "
                      f"{mapped:>8}/{len(rows)} runs {threads:15.0f} {streams_text:>15}")
            bare, program = medians["bare"], medians["mivora"]
            print(f"ratio mivora / bare: time {program['frame'] / bare['frame']:.2f}x "
                  f"(goal <= 1.0), "
                  f"memory {program['rss'] / bare['rss']:.2f}x (goal < 1.2), "
                  f"memory at the first frame {program['at_frame'] / bare['at_frame']:.2f}x, "
                  f"memory 4 s after the start {program['later'] / bare['later']:.2f}x "
                  f"(goal <= 1.1), "
                  f"private dirty then {program['dirty']:.1f} MiB (bare {bare['dirty']:.1f} MiB)")
            without = medians["mivora (no decoder)"]
            print(f"mivora with / without decoder: time {program['frame'] / without['frame']:.3f}x "
                  f"(goal within 5 %)")
            # The machine's own speed drifts during a run (all three programs were seen to start
            # 30 % slower in the last rounds than in the first), which moves each program's median
            # by a few per cent. Within a round the three start back to back: the median of each
            # round's own ratio leaves the drift out.
            def paired(name, base):
                return statistics.median(a.first_frame / b.first_frame
                                         for a, b in zip(results[name], results[base]))
            print(f"median of the rounds' own ratios: mivora / bare {paired('mivora', 'bare'):.2f}x, "
                  f"mivora with / without decoder "
                  f"{paired('mivora', 'mivora (no decoder)'):.3f}x")

            home = tempfile.mkdtemp(dir=work)
            idle = run_once(screen, programs["mivora"], dict(env, XDG_CONFIG_HOME=home), assets,
                            settle=2.0, idle=10.0).idle_cpu
            print(f"mivora idle for 10 s: {idle[0] * 1e3:.0f} ms utime+stime (clock ticks), "
                  f"{idle[1] * 1e3:.2f} ms run time of all threads (schedstat); goal < 10 ms")

            if args.rest > 0:
                resting = {name: programs[name] for name in programs if "decoder" not in name}
                rounds = [rest_side_by_side(resting, env, assets, work, args.rest)
                          for _ in range(args.rest_runs)]
                print_rest(rounds, args.rest)
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
