#!/usr/bin/env bash
# Runs a command beside a private PipeWire server whose default output is a null sink named
# "mivora-null-sink", as Debian's desktops run it: PipeWire with WirePlumber, reached through
# ALSA "default". Everything lives in a temporary folder that goes with the server.
#   pipewire_session.sh COMMAND [ARGS...]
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
  status=0
  MIVORA_PIPEWIRE_INSIDE="$scratch" XDG_CONFIG_HOME="$scratch/config" \
    XDG_RUNTIME_DIR="$scratch/runtime" XDG_STATE_HOME="$scratch/state" HOME="$scratch" \
    dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
  exit "$status"
fi

log="$MIVORA_PIPEWIRE_INSIDE/server.log"
pipewire >"$log" 2>&1 &
server=$!
sleep 1
wireplumber >>"$log" 2>&1 &
session=$!
# For tests that restart the server.
export MIVORA_PIPEWIRE_PIDS="$server $session"
stop() {
  kill "$session" "$server" 2>/dev/null || true
  wait "$session" "$server" 2>/dev/null || true
}
trap stop EXIT

# The null sink is the default output once WirePlumber has chosen it.
for _ in $(seq 100); do
  wpctl status 2>/dev/null | grep -q '\*.*mivora null sink' && break
  sleep 0.1
done
if ! wpctl status 2>/dev/null | grep -q '\*.*mivora null sink'; then
  echo "the PipeWire null sink did not become the default output" >&2
  cat "$log" >&2
  exit 1
fi
"$@"
