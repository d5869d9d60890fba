#!/usr/bin/env bash
# The tray under Wine, seen as a user sees it: the icon shows in the notification area of
# a virtual desktop, hovering shows its tooltip, a click opens the menu (Chinese text
# readable), and "退出" ends the program cleanly (exit code 0, quit callback ran).
#
# usage: tests/wine/tray_check.sh <exe> <out-dir>
#   <exe>      a Windows x86-64 program running the tray: the tray driver
#              (tests/wine/tray/tray_driver.cpp) or the agent
#   <out-dir>  gets the Wine prefix, the screenshots tray-tooltip.png and tray-menu.png,
#              the program's log and exit code
# For a program other than the driver:
#   TRAY_ARGS       its arguments, split at blanks (default: the driver's log file)
#   TRAY_LOG        the log file to read (default: <out-dir>/tray-driver.log)
#   TRAY_QUIT_LINE  the text the quit callback logs (default: "quit")
#   TRAY_DRIVER=0   skips what only the driver does: the connected state after a second,
#                   and the double click and second menu item writing log lines
#   TRAY_CONNECTED_LINE  the log line after which the icon must show the connected state
#                   (the driver's own line by default; none when TRAY_DRIVER=0)
#   TRAY_CTRLC=0    skips the Ctrl+C runs (a program without a console gets no Ctrl+C)
#
# Needs Xvfb, wine (64-bit), xdotool, ImageMagick and fonts-wqy-microhei.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
exe=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
driver=${TRAY_DRIVER:-1}
log=${TRAY_LOG:-$out/tray-driver.log}
quit_line=${TRAY_QUIT_LINE:-quit}
connected_line=${TRAY_CONNECTED_LINE:-}
[[ $driver == 1 && -z $connected_line ]] && connected_line="tooltip KIV 本地消息代理（已连接）"

for tool in Xvfb wine wineserver winepath xdotool import convert compare; do
  command -v "$tool" >/dev/null || { echo "tray check: $tool is missing" >&2; exit 2; }
done
[[ -f /usr/share/fonts/truetype/wqy/wqy-microhei.ttc ]] || echo "tray check: fonts-wqy-microhei missing, Chinese text will show as boxes" >&2

export WINEPREFIX=$out/wineprefix WINEDEBUG=-all
rm -rf "$WINEPREFIX"
rm -f "$out"/tray-*.png "$out"/shot-*.png "$out/exit-code.txt"
[[ -n ${TRAY_LOG:-} ]] || rm -f "$log"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

xvfb_pid=""
wine_pid=""
cleanup() {
  [[ -n $wine_pid ]] && kill "$wine_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -f "$out/.display"
}
trap cleanup EXIT

# Xvfb picks a free display itself and tells which.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$out/.display" 2>"$out/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $out/.display ]] && break
  sleep 0.1
done
[[ -s $out/.display ]] || { echo "tray check: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$out/.display")

wineboot -i >/dev/null 2>&1
# Wine's Tahoma and dialog fonts have no Chinese glyphs: link them to WenQuanYi.
for face in Tahoma "MS Shell Dlg" "Segoe UI"; do
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v "$face" /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1
done
wineserver -w

# The virtual desktop's explorer does not pass the exit code on; a batch file records it.
if [[ -n ${TRAY_ARGS+x} ]]; then
  read -ra args <<<"$TRAY_ARGS"
else
  args=("$(winepath -w "$log")")
fi
{
  printf '@echo off\r\n"%s"' "$(winepath -w "$exe")"
  ((${#args[@]})) && printf ' "%s"' "${args[@]}"
  printf '\r\n>"%s" echo %%ERRORLEVEL%%\r\n' "$(winepath -w "$out/exit-code.txt")"
} >"$out/run.bat"
(cd "$out" && exec wine explorer /desktop=kivtray,1024x768 cmd /c "$(winepath -w "$out/run.bat")" >"$out/wine.out" 2>&1) &
wine_pid=$!

shot() { import -window root "$1"; }

# The icon: pixels of the bubble's blue in the taskbar strip at the bottom.
find_icon() {
  convert "$1" -crop 1024x32+0+736 +repage txt:- |
    awk -F'[,:() ]+' 'NR > 1 && $3 < 70 && $4 >= 100 && $4 <= 145 && $5 >= 200 { n++; sx += $1; sy += $2 }
      END { if (n >= 10) printf "%d %d\n", sx / n, sy / n + 736 }'
}

icon=""
for _ in $(seq 60); do
  shot "$out/shot-start.png"
  icon=$(find_icon "$out/shot-start.png")
  [[ -n $icon ]] && break
  sleep 1
done
if [[ -z $icon ]]; then
  fail "no tray icon within 60 s"
  exit 1
fi
read -r ix iy <<<"$icon"
ok "tray icon at $ix,$iy"

wait_line() {  # wait_line <text> <seconds>
  for _ in $(seq $(($2 * 10))); do
    grep -qF -- "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The status dot's green, next to the bubble.
green_pixels() {
  convert "$1" -crop 24x24+$((ix - 12))+$((iy - 12)) +repage txt:- |
    awk -F'[,:() ]+' 'NR > 1 && $4 >= 150 && $3 < 100 && $5 < 130 { n++ } END { print n + 0 }'
}
if [[ -n $connected_line ]]; then
  if wait_line "$connected_line" 20; then ok "connected state reached the program (\"$connected_line\")"; else fail "no \"$connected_line\" in $log"; fi
  # The state travels from the program's thread to the icon's window; a few tries.
  green=0
  for _ in $(seq 10); do
    sleep 0.5
    shot "$out/shot-connected.png"
    green=$(green_pixels "$out/shot-connected.png")
    ((green >= 3)) && break
  done
  if ((green >= 3)); then ok "the icon shows the green dot ($green pixels)"; else fail "no green dot on the icon after connecting"; fi
fi

# Pointer away from the tray for a clean reference picture.
xdotool mousemove 500 300
sleep 0.5
shot "$out/shot-base.png"

xdotool mousemove "$ix" "$iy"
sleep 2.5
shot "$out/tray-tooltip.png"
changed=$(compare -metric AE "$out/shot-base.png" "$out/tray-tooltip.png" null: 2>&1 || true)
if ((${changed%%.*} > 200)); then ok "hovering shows the tooltip ($changed pixels changed)"; else fail "no tooltip on hover"; fi

if [[ $driver == 1 ]]; then
  xdotool click --repeat 2 --delay 80 1
  if wait_line "open dashboard" 5; then ok "double click opens the dashboard"; else fail "double click did not run open dashboard"; fi
  sleep 1.5
  shot "$out/shot-double-click.png"
  # The tooltip may show again (one line); a menu would be taller.
  changed_h=$(convert "$out/shot-base.png" "$out/shot-double-click.png" -compose difference -composite -threshold 1% -trim -format '%h\n' info: 2>/dev/null)
  if ((changed_h < 30)); then ok "a double click opens no menu"; else fail "a double click also opened the menu"; fi
  xdotool mousemove 500 300
  sleep 0.5
fi

# A single click opens the menu once a double click is no longer possible.
open_menu() {
  xdotool mousemove "$ix" "$iy" click 1
  sleep 1.5
  shot "$1"
  # What the menu changed, as WxH+X+Y.
  convert "$out/shot-base.png" "$1" -compose difference -composite -threshold 1% -trim -format '%w %h %X %Y\n' info: 2>/dev/null
}
read -r mw mh mx my < <(open_menu "$out/tray-menu.png")
mx=${mx#+}
my=${my#+}
if ((mh >= 40 && mw >= 60)); then ok "a click opens the menu (${mw}x${mh} at $mx,$my)"; else fail "no menu after a click"; fi

# Items by their place in the menu: two items, a separator, the last item. Near the right
# edge, which the menu shares with a tooltip that may have come up beside it.
item_y() { echo $((my + mh * $1 / 100)); }
click_x=$((mx + mw - 40))
if [[ $driver == 1 ]]; then
  xdotool mousemove "$click_x" "$(item_y 42)" click 1
  if wait_line "open settings" 5; then ok "the second item opens the settings"; else fail "the second item did not run open settings"; fi
  sleep 0.5
  open_menu "$out/shot-menu-again.png" >/dev/null
fi
xdotool mousemove "$click_x" "$(item_y 82)" click 1

for _ in $(seq 300); do
  [[ -s $out/exit-code.txt ]] && break
  sleep 0.1
done
code=$(tr -d '\r\n ' <"$out/exit-code.txt" 2>/dev/null || true)
if [[ $code == 0 ]]; then ok "退出 ends the program with exit code 0"; else fail "exit code after 退出: '${code:-none within 30 s}'"; fi
if grep -qF -- "$quit_line" "$log" 2>/dev/null; then ok "the quit callback ran"; else fail "no \"$quit_line\" in $log"; fi
if [[ $driver == 1 ]]; then
  if [[ $(tail -n2 "$log" | tr -d '\r') == $'quit\nrun returned' ]]; then
    ok "Run returned after the quit callback"
  else
    fail "the log does not end with the quit callback and Run returning"
  fi
fi

# Ctrl+C in the console: Wine turns SIGINT into a console control event, which must end
# the program as cleanly as the menu does. Started directly, so that its process id is
# known; once on the desktop, once without a display, where there is no icon to show but
# the program must keep running until asked to quit.
ctrlc_run() {  # ctrlc_run <label> [env arguments]
  local label=$1
  shift
  local quits_before size_before pid code=""
  quits_before=$(grep -cF -- "$quit_line" "$log" 2>/dev/null || true)
  size_before=$(stat -c %s "$log" 2>/dev/null || echo 0)
  (cd "$out" && exec env "$@" wine "$exe" "${args[@]}" >>"$out/wine-ctrlc.out" 2>&1) &
  pid=$!
  for _ in $(seq 300); do
    (($(stat -c %s "$log" 2>/dev/null || echo 0) > size_before)) && break
    sleep 0.1
  done
  sleep 3
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    fail "$label: the program ended before Ctrl+C"
    return
  fi
  kill -INT "$pid"
  for _ in $(seq 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" && code=0 || code=$?
      break
    fi
    sleep 0.1
  done
  if [[ $code == 0 ]]; then ok "$label: Ctrl+C ends the program with exit code 0"; else fail "$label: exit code after Ctrl+C: '${code:-still running after 30 s}'"; fi
  if (($(grep -cF -- "$quit_line" "$log" 2>/dev/null || true) > quits_before)); then ok "$label: Ctrl+C ran the quit callback"; else fail "$label: no \"$quit_line\" after Ctrl+C"; fi
  [[ -n $code ]] || kill "$pid" 2>/dev/null || true
}
if [[ ${TRAY_CTRLC:-1} == 1 ]]; then
  ctrlc_run "desktop" DISPLAY="$DISPLAY"
  ctrlc_run "no display" -u DISPLAY -u WAYLAND_DISPLAY
fi
if [[ $driver == 1 && ${TRAY_CTRLC:-1} == 1 ]]; then
  if [[ $(tail -n3 "$log" | tr -d '\r') == $'tooltip KIV 本地消息代理（已连接）\nquit\nrun returned' ]]; then
    ok "no display: the connection state is still followed"
  else
    fail "no display: the log does not end with the connected state, quit and Run returning"
  fi
fi

if ((failures)); then
  echo "tray check: $failures failure(s); pictures and log in $out" >&2
  exit 1
fi
echo "tray check passed; pictures in $out"
