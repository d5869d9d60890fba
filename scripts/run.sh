#!/usr/bin/env bash
# Builds the agent, the demonstration back-end and the update site, then runs a local
# NATS server with JetStream (own data folder under build/run), the back-end (which
# creates the streams KIV_SESSIONS and KIV_ACTIONS when they are missing), a local
# update site whose one release is the agent just built, and the agent pointed at that
# server. Extra arguments go to the agent. Once the agent is up it prints the
# dashboard's address and how to send a first message from its test tab. Ctrl+C stops
# them all.
#   KIV_NATS_PORT (default 4222), KIV_DEMO_PORT (default 8080),
#   KIV_UPDATE_SITE_PORT (default 8081, the dashboard's preset "主站点")
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset default >/dev/null
cmake --build --preset default --target kiv-nats-agent kiv-demo-backend kiv-update-site

RUN_DIR="$PWD/build/run"
NATS_PORT="${KIV_NATS_PORT:-4222}"
DEMO_PORT="${KIV_DEMO_PORT:-8080}"
SITE_PORT="${KIV_UPDATE_SITE_PORT:-8081}"
NATS_URL="nats://127.0.0.1:$NATS_PORT"
mkdir -p "$RUN_DIR/nats"

PIDS=()
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_port() {  # port, what
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$2 did not start listening on 127.0.0.1:$1" >&2
  return 1
}

NATS_SERVER="$(command -v nats-server || echo /usr/sbin/nats-server)"
"$NATS_SERVER" -js -a 127.0.0.1 -p "$NATS_PORT" -sd "$RUN_DIR/nats" >"$RUN_DIR/nats-server.log" 2>&1 &
PIDS+=($!)
wait_port "$NATS_PORT" nats-server
echo "nats-server listening on 127.0.0.1:$NATS_PORT (log: $RUN_DIR/nats-server.log)" >&2

build/default/tools/demo-backend/kiv-demo-backend --listen "127.0.0.1:$DEMO_PORT" --nats "$NATS_URL" \
  2>"$RUN_DIR/demo-backend.log" &
PIDS+=($!)
wait_port "$DEMO_PORT" kiv-demo-backend
echo "demo back-end on http://127.0.0.1:$DEMO_PORT (log: $RUN_DIR/demo-backend.log)" >&2

# The update site offers the build being run, so a check from the dashboard has an
# answer ("已是最新版本") rather than a 404 for an unknown application.
AGENT_BIN=build/default/src/cmd/agent/kiv-nats-agent
SITE_BIN=build/default/tools/update-site/kiv-update-site
SITE_DIR="$RUN_DIR/update-site"
AGENT_VERSION="$("$AGENT_BIN" -version 2>&1)"
"$SITE_BIN" add --dir "$SITE_DIR" --file "$AGENT_BIN" --version "$AGENT_VERSION" \
  --notes "scripts/run.sh 的本地构建" >/dev/null
"$SITE_BIN" serve --dir "$SITE_DIR" --listen "127.0.0.1:$SITE_PORT" >/dev/null 2>"$RUN_DIR/update-site.log" &
PIDS+=($!)
wait_port "$SITE_PORT" kiv-update-site
echo "update site on http://127.0.0.1:$SITE_PORT offering this build, v$AGENT_VERSION (log: $RUN_DIR/update-site.log)" >&2

# The nats:// link sets the agent's server the same way a clicked link would. Its log
# still reaches the terminal; a copy tells which port it took (the configured one may
# be busy) and when it reached NATS. Ctrl+C ends the script, whose exit stops them all.
AGENT_LOG="$RUN_DIR/agent.log"
: >"$AGENT_LOG"
"$AGENT_BIN" "$@" "$NATS_URL" 2> >(tee -a "$AGENT_LOG" >&2) &
AGENT_PID=$!
PIDS+=("$AGENT_PID")

AGENT_PORT=""
for _ in $(seq 1 300); do
  kill -0 "$AGENT_PID" 2>/dev/null || break
  if [[ -z "$AGENT_PORT" ]]; then
    AGENT_PORT="$(grep -o '服务已启动.*addr=127\.0\.0\.1:[0-9]*' "$AGENT_LOG" | head -n1 | sed 's/.*://' || true)"
  fi
  if [[ -n "$AGENT_PORT" ]] && grep -q 'NATS 连接成功' "$AGENT_LOG"; then break; fi
  sleep 0.1
done
if [[ -n "$AGENT_PORT" ]]; then
  echo >&2
  echo "Dashboard: http://127.0.0.1:$AGENT_PORT/" >&2
  echo "Try the message path: open the dashboard's 测试 tab, click 创建会话, 连接, then 发送消息 (its 后端服务地址 must read http://127.0.0.1:$DEMO_PORT)." >&2
  echo "Update site: http://127.0.0.1:$SITE_PORT (设置 › 使用主站点 when the port is 8081); it lists this build only — add a newer one with $SITE_BIN add --dir $SITE_DIR --file <build> --version <newer>." >&2
  echo >&2
fi

# A restart (立即重启, a new port, an update) replaces the agent with a process that is
# no child of this script and names itself in the old one's last line; the script
# follows it, so the others stay up for it, and stops it on exit like the rest.
restarted_as() {  # pid of the old process
  local line
  for _ in $(seq 1 20); do
    line="$(grep -o '已拉起新进程，正在退出\.\.\..*pid=[0-9]*' "$AGENT_LOG" | tail -n1 || true)"
    if [[ -n "$line" && "${line##*pid=}" != "$1" ]]; then echo "${line##*pid=}"; return; fi
    sleep 0.05
  done
}
running() {  # gone, or a zombie its new parent has not reaped yet, counts as ended
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)"
  [[ -n "$state" && "$state" != Z ]]
}
status=0
wait "$AGENT_PID" || status=$?
follow="$AGENT_PID"
seen=" $AGENT_PID "
while next="$(restarted_as "$follow")" && [[ -n "$next" && "$seen" != *" $next "* ]]; do
  follow="$next"
  seen+="$next "
  PIDS+=("$follow")
  echo "agent restarted as pid $follow" >&2
  while running "$follow"; do sleep 0.5; done
done
exit "$status"
