#!/usr/bin/env bash
# Runs a command beside a private PipeWire server whose default output is a null sink named
# "mivora-null-sink", as Debian's desktops run it: PipeWire with WirePlumber, reached through
# ALSA "default". Everything lives in a temporary folder that goes with the server.
#   pipewire_session.sh [--pulse] COMMAND [ARGS...]
# With --pulse, the command reaches the server through its PulseAudio protocol instead
# (pipewire-pulse), as on a PulseAudio desktop: ALSA "default" is the pulse plugin of
# libasound2-plugins, given in an ALSA configuration of the session's own.
# With MIVORA_PIPEWIRE_QUANTUM=N, the server runs every cycle at N frames, as it does for
# Bluetooth output or with a configured minimum quantum; otherwise it follows its clients.
set -euo pipefail

if [ -z "${MIVORA_PIPEWIRE_INSIDE:-}" ]; then
  scratch="$(mktemp -d /tmp/mivora-pipewire-XXXXXX)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/config/pipewire/pipewire.conf.d" "$scratch/runtime" "$scratch/state"
  chmod 700 "$scratch/runtime"
  cat > "$scratch/config/pipewire/pipewire.conf.d/null-sink.conf" <<'CONF'
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "mivora-null-sink"
            node.description = "mivora null sink"
            media.class      = Audio/Sink
            audio.position   = FL,FR
        }
    }
]
CONF
  if [ -n "${MIVORA_PIPEWIRE_QUANTUM:-}" ]; then
    q="$MIVORA_PIPEWIRE_QUANTUM"
    cat > "$scratch/config/pipewire/pipewire.conf.d/quantum.conf" <<CONF
context.properties = {
    default.clock.quantum     = $q
    default.clock.min-quantum = $q
    default.clock.max-quantum = $q
}
CONF
  fi
  status=0
  MIVORA_PIPEWIRE_INSIDE="$scratch" XDG_CONFIG_HOME="$scratch/config" \
    XDG_RUNTIME_DIR="$scratch/runtime" XDG_STATE_HOME="$scratch/state" HOME="$scratch" \
    dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
  exit "$status"
fi

pulse=
if [ "${1:-}" = "--pulse" ]; then
  pulse=1
  shift
fi

# Waits up to 20 s for a command to succeed.
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$what" >&2
  cat "$log" >&2
  exit 1
}

log="$MIVORA_PIPEWIRE_INSIDE/server.log"
pipewire >"$log" 2>&1 &
server=$!
# WirePlumber gives up at once when the server's socket is not there yet.
wait_for "the PipeWire server did not start" pw-cli info 0
wireplumber >>"$log" 2>&1 &
session=$!
# PipeWire's PulseAudio server runs in both cases: the tests record through it.
pipewire-pulse >>"$log" 2>&1 &
pids="$server $session $!"
# For tests that restart the server.
export MIVORA_PIPEWIRE_PIDS="$pids"
stop() {
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  # shellcheck disable=SC2086
  wait $pids 2>/dev/null || true
}
trap stop EXIT

# The null sink is the default output once WirePlumber has chosen it.
null_sink_is_default() {
  wpctl status 2>/dev/null | grep -q '\*.*mivora null sink'
}
wait_for "the PipeWire null sink did not become the default output" null_sink_is_default

pulse_default_is_null_sink() {
  pactl info 2>/dev/null | grep -q '^Default Sink: mivora-null-sink$'
}
wait_for "the PulseAudio server did not take the null sink as its default" \
  pulse_default_is_null_sink
if [ -n "$pulse" ]; then
  # Given alone, so that pipewire-alsa's default from the system's configuration stays out.
  cat > "$MIVORA_PIPEWIRE_INSIDE/asound.conf" <<'CONF'
pcm.!default { type pulse }
ctl.!default { type pulse }
CONF
  export ALSA_CONFIG_PATH="$MIVORA_PIPEWIRE_INSIDE/asound.conf"
  export MIVORA_SOUND_SERVER=pulse
else
  export MIVORA_SOUND_SERVER=pipewire
fi
"$@"
