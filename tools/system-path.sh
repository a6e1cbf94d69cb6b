# Sourced by the scripts: the file-system tools (mke2fs, debugfs, e2fsck,
# dumpe2fs, sfdisk) live in the system directories, which an ordinary
# user's PATH on Debian leaves out. Adds those that are missing, at the end.
for dir in /usr/local/sbin /usr/sbin /sbin; do
    case ":$PATH:" in
        *":$dir:"*) ;;
        *) PATH="$PATH:$dir" ;;
    esac
done
export PATH
