#!/bin/sh
# End-to-end test: the real applet under Xvfb, run as an ordinary user, with
# a fake status file rewritten between ticks and stub apm, poweroff and su
# programs first on the search path.
#
# usage: xvfb-test.sh VELU PROBE PICS-DIR DATA-DIR [LAYOUT-TEST]
# With VELU_RECORD=DIR set, the screenshots are saved there as the new
# expected pictures instead of being compared.
set -eu

if [ "${1:-}" != --inner ]; then
    VELU=$1 PROBE=$2 PICS=$3 DATA=$4 LAYOUT=${5:-}
    T=$(mktemp -d /tmp/velu-xvfb.XXXXXX)
    trap 'rm -rf "$T"' EXIT
    mkdir -p "$T/app" "$T/bin" "$T/share/velu/pics" "$T/home" "$T/config" "$T/run" "$T/log" \
             "$T/cache" "$T/data" "$T/shots"
    # Copies, so that the unprivileged user can reach them wherever the
    # build tree lies.
    cp "$VELU" "$T/app/velu"
    cp "$PROBE" "$T/app/probe"
    [ -z "$LAYOUT" ] || cp "$LAYOUT" "$T/app/layout"
    cp "$0" "$T/app/xvfb-test.sh"
    cp "$PICS"/* "$T/share/velu/pics/"
    cp "$DATA"/expected-*.xpm "$T/app/" 2>/dev/null || true

    cat > "$T/bin/apm" <<STUB
#!/bin/sh
echo "apm \$*" >> "$T/log/calls"
STUB
    cat > "$T/bin/poweroff" <<STUB
#!/bin/sh
echo "poweroff \$*" >> "$T/log/calls"
STUB
    cat > "$T/bin/notified" <<STUB
#!/bin/sh
echo "notified \$#" >> "$T/log/calls"
STUB
    # su takes the password from standard input only; it records its
    # arguments and environment so that the test can look for leaks.
    cat > "$T/bin/su" <<STUB
#!/bin/sh
echo "\$*" >> "$T/log/su.args"
env >> "$T/log/su.env"
IFS= read -r pw
echo "\$pw" >> "$T/log/su.stdin"
[ "\$1" = -c ] || exit 2
[ "\$pw" = secret ] || exit 1
exec /bin/sh -c "\$2"
STUB
    chmod 755 "$T/bin/"* "$T/app/"*
    chmod 700 "$T/run"

    if [ "$(id -u)" = 0 ]; then
        chown -R nobody:nogroup "$T"
        chmod 755 "$T"
        RUN="setpriv --reuid=nobody --regid=nogroup --clear-groups"
    else
        RUN=""
    fi
    RECORD=${VELU_RECORD:-}
    set +e
    $RUN env -i PATH="$T/bin:/usr/bin:/bin" HOME="$T/home" VELU_RECORD="$RECORD" \
        /bin/sh "$T/app/xvfb-test.sh" --inner "$T"
    rc=$?
    set -e
    if [ -n "$RECORD" ]; then
        mkdir -p "$RECORD" && cp "$T"/shots/*.png "$RECORD"/ 2>/dev/null || true
    fi
    if [ $rc -ne 0 ]; then
        echo "--- logs"; for f in "$T"/log/*; do echo "== $f"; cat "$f"; done
    fi
    exit $rc
fi

# ---- inner part, as the unprivileged user
T=$2
cd "$T"
export XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_DATA_DIRS="$T/share" \
       XDG_CACHE_HOME="$T/cache" XDG_RUNTIME_DIR="$T/run" QT_QPA_PLATFORM=xcb QT_STYLE_OVERRIDE=Fusion
PROBE="$T/app/probe"
[ "$(id -u)" != 0 ] || { echo "FAIL: end-to-end part must not run as root"; exit 1; }
pids=""
fail() { echo "FAIL: $*"; exit 1; }
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command to succeed.
wait_for() {
    n=$1; shift
    while [ "$n" -gt 0 ]; do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1; n=$((n - 1))
    done
    return 1
}

set_status() {
    printf '%s\n' "$1" > "$T/apm.new" && mv "$T/apm.new" "$T/apm"
}

# Takes a screenshot of the window and compares it, retrying while the
# applet catches up with the status file.
check_picture() {
    win=$1 name=$2
    if [ -n "${VELU_RECORD:-}" ]; then
        sleep 1
        "$PROBE" grab "$win" "$T/shots/$name.png" || fail "cannot grab $name"
        return 0
    fi
    n=150
    while [ $n -gt 0 ]; do
        if "$PROBE" grab "$win" "$T/shots/$name.png" \
            && "$PROBE" compare "$T/shots/$name.png" "$T/app/expected-$name.xpm" 8 2>"$T/log/compare-$name"; then
            echo "ok: picture $name"; return 0
        fi
        sleep 0.1; n=$((n - 1))
    done
    cat "$T/log/compare-$name"
    fail "picture $name differs"
}

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$T/display" 2>"$T/log/xvfb" &
pids="$pids $!"
wait_for 100 test -s "$T/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$T/display")"

cat > "$XDG_CONFIG_HOME/velurc" <<EOF2
[General]
updateInterval=200
notifications=2
statusFile=$T/apm
powerDevice=$T/no-such-device

[Icon]
showIcon=true
dockIcon=false

[notification0]
name=warn
threshold=40
comparison=0
unit=0
command=notified
notify=false
beep=false

[notification1]
name=rest
threshold=15
comparison=0
unit=0
notify=false
beep=false
standbyComputer=true
EOF2

# 0. No status file: the applet says so and ends with status 1.
rm -f "$T/apm"
"$T/app/velu" 2>"$T/log/velu.err" &
VELU_PID=$!
BOX=$("$PROBE" wait-window Velu 20000) || fail "no message about missing support"
# The box is the applet's one window: no empty applet window behind it.
[ "$("$PROBE" count-class velu)" = "1 1" ] || fail "windows beside the box: $("$PROBE" count-class velu) (all, shown)"
echo "ok: the box stands alone"
xdotool windowfocus --sync "$BOX" >/dev/null 2>&1 || xdotool windowfocus "$BOX"
sleep 0.5
xdotool key Return
wait_for 100 sh -c "! kill -0 $VELU_PID" || { kill "$VELU_PID"; fail "velu did not end without a status file"; }
set +e; wait "$VELU_PID"; rc=$?; set -e
[ "$rc" = 1 ] || fail "exit status without a status file was $rc"
echo "ok: missing status file ends the applet with status 1"

# 1. Battery high at 75 %: the window shows the meter three quarters full.
set_status "1.13 1.2 0x03 0x00 0x00 0x01 75% 120 min"
"$T/app/velu" 2>"$T/log/velu.err" &
VELU_PID=$!
pids="$pids $VELU_PID"
WIN=$("$PROBE" wait-window Velu 20000 16 24) || fail "no Velu window"
echo "ok: window $WIN"
[ "$("$PROBE" wmcommand "$WIN")" = "velu -s" ] || fail "restart command is '$("$PROBE" wmcommand "$WIN")'"
echo "ok: restart command"
check_picture "$WIN" high-75

# 1a. The options dialog from the menu comes up at least at its starting size.
xdotool mousemove --window "$WIN" 8 12 click 3
sleep 0.5
xdotool key o
OPT=$("$PROBE" wait-window "Velu Options" 20000 -350 -350) || fail "no options dialog from the menu"
echo "ok: options dialog $OPT"
xdotool windowfocus --sync "$OPT" >/dev/null 2>&1 || xdotool windowfocus "$OPT"
sleep 0.3
xdotool key Escape
wait_for 100 sh -c "! \"$PROBE\" wait-window 'Velu Options' 100" || fail "options dialog did not close"

# The applet's windows on the screen: the meter, the menu while it is open
# (and a tool tip, at times).
velu_shown() { [ "$("$PROBE" count-class velu | cut -d' ' -f2)" -ge "$1" ]; }

# 1b. The status box closed with Return, the key still held down, then the
# menu: the server's repeats of that key choose nothing in it (its first
# item is Standby, which here would ask for the password).
xdotool mousemove --window "$WIN" 8 12 click 2
BOXS=$("$PROBE" wait-window "APM Status" 20000) || fail "no status box on the middle button"
xdotool windowfocus --sync "$BOXS" >/dev/null 2>&1 || xdotool windowfocus "$BOXS"
sleep 0.3
xdotool keydown Return
wait_for 100 sh -c "! \"$PROBE\" wait-window 'APM Status' 100" || { xdotool keyup Return; fail "status box did not close on Return"; }
xdotool mousemove --window "$WIN" 8 12 click 3
wait_for 100 velu_shown 2 || { xdotool keyup Return; fail "no menu on the right button"; }
# Held past the server's repeat delay (660 ms): repeats reach the open menu.
sleep 1.5
xdotool keyup Return
if "$PROBE" wait-window Velu 500 -300 -90 >/dev/null 2>&1; then
    fail "a Return held from the status box chose Standby in the menu"
fi
velu_shown 2 || fail "the menu did not stay open under a Return held from the status box"
echo "ok: a key held from the status box chooses nothing in the menu"
xdotool key Escape
sleep 0.3

# 2. Low at 30 %: the first rule fires and runs its command.
set_status "1.13 1.2 0x03 0x00 0x01 0x01 30% 40 min"
check_picture "$WIN" low-30
wait_for 100 grep -q "^notified 0$" "$T/log/calls" || fail "notification command did not run"
echo "ok: notification command"

# 3. Critical at 10 %: the second rule asks for standby; the password dialog
# appears and the password goes to su on its standard input.
set_status "1.13 1.2 0x03 0x00 0x02 0x01 10% 12 min"
SU=$("$PROBE" wait-window Velu 20000 -300 -90) || fail "no password dialog"
xdotool windowfocus --sync "$SU" >/dev/null 2>&1 || xdotool windowfocus "$SU"
sleep 0.5
xdotool type --delay 20 secret
xdotool key Return
wait_for 150 grep -q "^apm -S$" "$T/log/calls" || fail "standby did not run"
echo "ok: standby through su"
[ "$(cat "$T/log/su.args")" = "-c true
-c apm -S" ] || fail "su arguments: $(cat "$T/log/su.args")"
[ "$(cat "$T/log/su.stdin")" = "secret
secret" ] || fail "su input: $(cat "$T/log/su.stdin")"
if grep -rq secret "$T/log/su.args" "$T/log/su.env" "$T/log/calls" "$XDG_CONFIG_HOME"; then
    fail "password leaked outside su's standard input"
fi
echo "ok: password only on su's standard input"
check_picture "$WIN" critical-10
[ "$(grep -c notified "$T/log/calls")" = 1 ] || fail "notification fired more than once"
kill "$VELU_PID"
wait_for 50 sh -c "! kill -0 $VELU_PID" || fail "velu did not stop"

# 4a. Docking asked for, but no tray on the display: the meter is shown in
# its window, and the applet says why.
sed -i 's/^dockIcon=false/dockIcon=true/' "$XDG_CONFIG_HOME/velurc"
# Back to a state in which no rule fires: the first tick runs at start.
set_status "1.13 1.2 0x03 0x01 0x03 0x01 90% 20 min"
"$T/app/velu" 2>"$T/log/velu-notray.err" &
VELU_PID=$!
pids="$pids $VELU_PID"
"$PROBE" wait-window Velu 20000 16 24 >/dev/null || fail "no window without a tray"
wait_for 50 grep -q "no system tray" "$T/log/velu-notray.err" || fail "no word on the missing tray"
echo "ok: without a tray the meter is a window, and the applet says so"
kill "$VELU_PID"
wait_for 50 sh -c "! kill -0 $VELU_PID" || fail "velu did not stop"

# 4. Docked: with a tray on the display, the applet asks to be docked into it.
"$PROBE" tray "$T/log/tray" 60000 &
pids="$pids $!"
wait_for 100 grep -q ready "$T/log/tray" || fail "tray did not start"
"$T/app/velu" 2>>"$T/log/velu.err" &
pids="$pids $!"
wait_for 150 grep -q "^dock " "$T/log/tray" || fail "no dock request"
echo "ok: docked"
if "$PROBE" wait-window Velu 1000 16 24 >/dev/null 2>&1; then
    fail "docked applet also shows its own window"
fi
echo "ok: no separate window while docked"

# 5. Every dialog's layout on the real display server at both font sizes.
if [ -x "$T/app/layout" ]; then
    VELU_TEST_PICS="$T/share/velu/pics" "$T/app/layout" >"$T/log/layout" 2>&1 || { cat "$T/log/layout"; fail "dialog layout"; }
    echo "ok: dialog layouts on the display"
fi
echo "all end-to-end checks passed"
