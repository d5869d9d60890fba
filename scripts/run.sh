#!/usr/bin/env bash
# Builds the agent and runs it against a local NATS server with JetStream.
# Extra arguments go to the agent. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default --target kiv-nats-agent

RUN_DIR="$PWD/build/run"
NATS_PORT="${KIV_NATS_PORT:-4222}"
mkdir -p "$RUN_DIR/nats"

nats-server -js -a 127.0.0.1 -p "$NATS_PORT" -sd "$RUN_DIR/nats" >"$RUN_DIR/nats-server.log" 2>&1 &
NATS_PID=$!
trap 'kill $NATS_PID 2>/dev/null || true; wait $NATS_PID 2>/dev/null || true' EXIT

for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$NATS_PORT") 2>/dev/null && break
  sleep 0.1
done
echo "nats-server listening on 127.0.0.1:$NATS_PORT (log: $RUN_DIR/nats-server.log)" >&2

# The nats:// link sets the agent's server the same way a clicked link would.
build/default/src/cmd/agent/kiv-nats-agent "$@" "nats://127.0.0.1:$NATS_PORT"
