#!/usr/bin/env bash
# The whole program on a real X desktop: Xvfb with trayer as the tray host and
# no window manager. Checks that the icon docks, that closing the window hides
# it while the program goes on, that a second start shows and raises the first
# window and exits 0 without starting a second protector, and that the tray
# menu's "Wyjdź" ends the program with status 0. Every process it starts, it
# stops; on failure the logs and a screenshot stay in its work folder.
#
# Usage: tst_whole_program.sh <korvane binary>
set -uo pipefail

korvane=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-whole-program.XXXXXX")
started=()
display=""
readonly STARTUP_LINE="-> System włączony. Konfiguracja poprzez aplikacje okienkową."
readonly SETTINGS='{"target": "Telefon Ani", "threshold": -65, "timeout": 4.0}'

stop_started() {
    local pid
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null
    done
    started=()
}
trap stop_started EXIT

forget_started() {
    local pid kept=()
    for pid in "${started[@]}"; do
        [[ $pid == "$1" ]] || kept+=("$pid")
    done
    started=("${kept[@]}")
}

fail() {
    echo "FAIL: $*"
    if [[ -n $display ]]; then
        import -window root "$work/screenshot.png" 2>>"$work/import.log"
        xwininfo -root -tree >"$work/windows.log" 2>&1
    fi
    stop_started
    local log
    for log in "$work"/*.log; do
        echo "--- $log"
        cat "$log"
    done
    echo "logs and screenshot left in $work"
    exit 1
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false when time runs out.
wait_for() {
    local tries=$(($1 * 10))
    shift
    until "$@"; do
        ((--tries > 0)) || return 1
        sleep 0.1
    done
}

# A child that has ended stays a zombie until waited for, which kill -0 cannot tell.
has_ended() {
    [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]
}

root_window_with() { xwininfo -root -children 2>/dev/null | awk -v pattern="$1" '$0 ~ pattern {print $1; exit}'; }
map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ {print $3}'; }
is_mapped() { [[ $(map_state "$1") == IsViewable ]]; }
is_unmapped() { [[ $(map_state "$1") == IsUnMapped ]]; }
# x y width height, on the screen
geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
                             /Width:/ {w = $2} /Height:/ {h = $2} END {print x, y, w, h}'
}
# True when window $1 is above window $2: xwininfo lists the root's children top first.
is_above() {
    xwininfo -root -children | awk -v upper="$1" -v lower="$2" '
        $1 == upper && !seen {found = 1} $1 == lower {seen = 1} END {exit !found}'
}
tray_panel() { xwininfo -root -children | awk '/"panel": \("panel" "trayer"\)/ {print $1; exit}'; }
docked_icon() { xwininfo -id "$1" -tree 2>/dev/null | awk '/\("korvane" "korvane"\)/ {print $1; exit}'; }
# The tray menu: a shown untitled window of the program, taller than a tooltip;
# untitled windows carry the tray item's name.
tray_menu() {
    local id
    for id in $(xwininfo -root -children | awk '/"Pellorin": \("korvane" "korvane"\)/ {print $1}'); do
        if is_mapped "$id" && (($(geometry "$id" | awk '{print $4}') >= 40)); then
            echo "$id"
            return 0
        fi
    done
    return 1
}
shown_main_window() {
    local id
    for id in $(xwininfo -root -children | awk '/"Korvane": \("korvane" "korvane"\)/ {print $1}'); do
        is_mapped "$id" && echo "$id" && return 0
    done
    return 1
}
found() { [[ -n $("$@") ]]; }
logged() { grep -qxF -- "$2" "$work/$1.log"; }

# --- the desktop
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
wait_for 10 test -s "$work/display" || fail "the X server did not start"
display=":$(head -n1 "$work/display")"
export DISPLAY=$display QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8
# The lock file and socket of the program under test stay in the test's folder.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
# No session bus: Qt docks through XEmbed, and nothing starts a bus behind the test's back.
export DBUS_SESSION_BUS_ADDRESS=disabled:

trayer --edge top --align right --widthtype pixel --width 100 --height 32 >"$work/trayer.log" 2>&1 &
started+=($!)
wait_for 10 python3 "$here/x11_helper.py" tray-ready || fail "trayer did not take the tray"
panel=$(tray_panel)
[[ -n $panel ]] || fail "trayer's panel window is missing"

# --- first start: the icon docks
mkdir "$work/first" "$work/second"
printf '%s' "$SETTINGS" >"$work/first/config.json"
printf '%s' "$SETTINGS" >"$work/second/config.json"
(cd "$work/first" && exec "$korvane") >"$work/first.log" 2>&1 &
first=$!
started+=($first)
wait_for 10 logged first "$STARTUP_LINE" || fail "no start-up line from the first start"
wait_for 5 found docked_icon "$panel" || fail "the tray icon did not dock in trayer"
icon=$(docked_icon "$panel")
! grep -q "Tray creation failed" "$work/first.log" || fail "the first start found no tray"
wait_for 5 found shown_main_window || fail "the main window is not shown"
window=$(shown_main_window)

# --- closing the window hides it; the program goes on
python3 "$here/x11_helper.py" close "$window" || fail "could not send the close request"
wait_for 5 is_unmapped "$window" || fail "closing did not hide the window"
sleep 0.3
has_ended "$first" && fail "closing the window ended the program"

# Another window over it, so raising shows.
xmessage -geometry 500x700+0+0 cover >"$work/cover.log" 2>&1 &
started+=($!)
wait_for 5 found root_window_with '"xmessage": ' || fail "the covering window did not appear"
cover=$(root_window_with '"xmessage": ')
wait_for 5 is_mapped "$cover" || fail "the covering window is not shown"

# --- second start: shows the first window and exits 0
(cd "$work/second" && exec timeout 10 "$korvane") >"$work/second.log" 2>&1
second_status=$?
((second_status == 0)) || fail "the second start ended with status $second_status"
logged second "[Core] Program już działa: pokazano jego okno." || fail "the second start did not reach the first"
! logged second "$STARTUP_LINE" || fail "the second start ran a second protector"
[[ $(cat "$work/second/config.json") == "$SETTINGS" ]] || fail "the second start rewrote config.json"
# Qt may give the window a new X window when it changes its stay-on-top flag.
wait_for 5 found shown_main_window || fail "the second start did not show the first window"
# It stays on top for a moment, then goes back to an ordinary window; a popup
# opened meanwhile would close when it does.
sleep 0.5
found shown_main_window || fail "the first window did not stay shown"
is_above "$(shown_main_window)" "$cover" || fail "the first window was not raised"
has_ended "$first" && fail "the first start ended"

# --- "Wyjdź" from the tray menu ends the program with status 0
read -r x y w h < <(geometry "$icon")
xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
wait_for 5 found tray_menu || fail "right-clicking the tray icon opened no menu"
read -r x y w h < <(geometry "$(tray_menu)")
# Items of equal height; "Wyjdź" is the last.
items=7
xdotool mousemove $((x + w / 2)) $((y + h * (2 * items - 1) / (2 * items)))
sleep 0.2
xdotool click 1
wait_for 10 has_ended "$first" || fail "\"Wyjdź\" did not end the program"
wait "$first"
first_status=$?
forget_started "$first"
((first_status == 0)) || fail "the program ended with status $first_status"
! grep -q "nie zakończył się w czasie" "$work/first.log" || fail "the loop thread did not end in time"
[[ -z $(ls -A "$XDG_RUNTIME_DIR" | grep '^korvane-') ]] || fail "the lock file or socket was left behind"
[[ $(cat "$work/first/config.json") == "$SETTINGS" ]] || fail "config.json changed without protection started"

stop_started
rm -rf "$work"
echo "PASS"
