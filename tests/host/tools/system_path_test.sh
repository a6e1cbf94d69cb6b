#!/usr/bin/env bash
# The scripts find the file-system tools (in /sbin and /usr/sbin) with the
# PATH of an ordinary user, which leaves those directories out: the shell
# scripts through tools/system-path.sh, mkroot by itself.
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
plain=/usr/local/bin:/usr/bin:/bin
status=0
for t in mke2fs debugfs e2fsck dumpe2fs sfdisk; do
    if ! PATH=$plain bash -c ". '$top/tools/system-path.sh'; command -v $t" >/dev/null; then
        if [ ! -x "/sbin/$t" ] && [ ! -x "/usr/sbin/$t" ]; then
            echo "$t: skipped (not installed on this machine)"
            continue
        fi
        echo "FAIL: $t not found through tools/system-path.sh"
        status=1
    fi
done
for script in boot test; do
    if ! grep -q 'tools/system-path.sh' "$top/tools/$script"; then
        echo "FAIL: tools/$script does not source tools/system-path.sh"
        status=1
    fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo hello > "$tmp/file"
if ! PATH=$plain python3 "$top/tools/mkroot" "$tmp/img" --size-kb 512 --add "$tmp/file=/file" >"$tmp/out" 2>&1; then
    echo "FAIL: mkroot with an ordinary user's PATH:"
    cat "$tmp/out"
    status=1
fi
[ $status -eq 0 ] && echo "system path checks passed"
exit $status
