# The services a package install enables, found and switched off again
# (sourced by tools/install-deps). An enabled unit is a link in a
# *.wants or *.requires folder of ROOT/etc/systemd/system: the packages'
# scripts make those links whether or not systemd runs (in a container or
# a chroot it does not), so the links are compared, not systemd's view.

# The enabled units under root, one a line, sorted.
enabled_units() {
    local root=$1
    [ -d "$root/etc/systemd/system" ] || return 0
    find "$root/etc/systemd/system" -mindepth 2 -maxdepth 2 \
         \( -path '*.wants/*' -o -path '*.requires/*' \) -type l -printf '%f\n' 2>/dev/null | sort -u
}

# The units of the list after that the list before lacks (both as
# enabled_units prints them).
new_units() {
    comm -13 <(printf '%s\n' "$1") <(printf '%s\n' "$2") | grep -v '^$' || true
}

# Disables the units named under root: through systemctl (the running
# systemd's, which also stops them, when root is / and systemd runs; else
# on the files under root), then by removing the links that are left (no
# systemctl, or one that failed). Says each failure; returns 1 when a link stays.
disable_units() {
    local root=$1 unit out status=0
    shift
    local cmd=()
    if command -v systemctl >/dev/null; then
        if [ "$root" = / ] && [ -d /run/systemd/system ]; then
            cmd=(systemctl disable --now)
        else
            cmd=(systemctl --root="$root" disable)
        fi
    fi
    for unit in "$@"; do
        if [ ${#cmd[@]} -gt 0 ] && ! out=$(${SUDO:-} "${cmd[@]}" "$unit" 2>&1); then
            echo "install-deps: ${cmd[*]} $unit failed: ${out:-no message}" >&2
        fi
        # What systemctl left (it leaves a unit it cannot read) goes by hand.
        if enabled_units "$root" | grep -qxF "$unit"; then
            ${SUDO:-} find "$root/etc/systemd/system" -mindepth 2 -maxdepth 2 \
                 \( -path '*.wants/*' -o -path '*.requires/*' \) -type l -name "$unit" -delete || true
        fi
        if enabled_units "$root" | grep -qxF "$unit"; then
            echo "install-deps: $unit stays enabled under $root" >&2
            status=1
        fi
    done
    return $status
}
