#!/usr/bin/env bash
# install-deps' switching off of the services an install enabled, on a fake
# root as a container leaves it (no systemd running): the units whose links
# the "install" added are found and disabled, those enabled before stay;
# with systemctl failing, the failure is said and the links still go.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
. "$top/tools/enabled-units.sh"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A root with the units a, b (multi-user) and c (sockets), a enabled.
make_root() {
    local root=$1 u
    mkdir -p "$root/lib/systemd/system" "$root/etc/systemd/system/multi-user.target.wants" \
             "$root/etc/systemd/system/sockets.target.wants"
    for u in a.service b.service; do
        printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
            > "$root/lib/systemd/system/$u"
    done
    printf '[Socket]\nListenStream=/run/c\n[Install]\nWantedBy=sockets.target\n' \
        > "$root/lib/systemd/system/c.socket"
    ln -s /lib/systemd/system/a.service "$root/etc/systemd/system/multi-user.target.wants/a.service"
}

# What a package install does to it: b and c enabled.
install() {
    local root=$1
    ln -s /lib/systemd/system/b.service "$root/etc/systemd/system/multi-user.target.wants/b.service"
    ln -s /lib/systemd/system/c.socket "$root/etc/systemd/system/sockets.target.wants/c.socket"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A systemctl that fails as one without its manager does.
mkdir "$tmp/bin"
printf '#!/bin/sh\necho "Failed to connect to bus: No such file or directory" >&2\nexit 1\n' > "$tmp/bin/systemctl"
chmod 755 "$tmp/bin/systemctl"

# case: PATH for systemctl (the real one, when installed, works on files)
cases=()
command -v systemctl >/dev/null && cases+=("real systemctl:$PATH") || echo "skipped: no systemctl here (case real systemctl)"
cases+=("failing systemctl:$tmp/bin:$PATH")
for c in "${cases[@]}"; do
    name=${c%%:*}
    root="$tmp/root-${name// /-}"
    make_root "$root"
    before=$(enabled_units "$root")
    install "$root"
    added=$(new_units "$before" "$(enabled_units "$root")" | tr '\n' ' ')
    [ "$added" = "b.service c.socket " ] || fail "$name: the install enabled '$added', want 'b.service c.socket '"
    # shellcheck disable=SC2086
    said=$(PATH=${c#*:} disable_units "$root" $added 2>&1)
    status=$?
    left=$(enabled_units "$root" | tr '\n' ' ')
    [ "$left" = "a.service " ] || fail "$name: enabled afterwards '$left', want 'a.service '"
    [ $status -eq 0 ] || fail "$name: disable_units returned $status ($said)"
    case $name in
        failing*)
            grep -q "systemctl --root=$root disable b.service failed: Failed to connect to bus" <<<"$said" ||
                fail "$name: the failure was not said: '$said'" ;;
    esac
    echo "ok: $name"
done

# A root without a systemd folder has nothing enabled (and no error).
out=$(enabled_units "$tmp/empty" 2>&1) && [ -z "$out" ] || fail "a root without systemd: '$out'"

[ $failures -eq 0 ] || exit 1
echo "all passed"
