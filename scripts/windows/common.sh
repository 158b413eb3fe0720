# Shared by the scripts in scripts/windows/: where things are. Sourced, not run.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
qt_version=6.4.2
qt_name="qt-$qt_version-mingw-w64"
# The cross-compilers' own folder (the MinGW runtime DLLs live there and under the GCC folder).
mingw_triplet=x86_64-w64-mingw32
build_dir="${MOS_WINDOWS_BUILD:-$root/build-windows}"
cache_dir="${MOS_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sorventa-windows}"
wine64=/usr/lib/wine/wine64

# The folder with the Qt sources and the prebuilt archive: MOS_WINDOWS_SHARED when set, else
# shared/windows beside the clone (CI puts a copy of shared/ beside the folder it clones into),
# else beside the main checkout when this is a git worktree. Empty when none exists.
shared_folder() {
    if [ -n "${MOS_WINDOWS_SHARED:-}" ]; then
        printf '%s\n' "$MOS_WINDOWS_SHARED"
        return
    fi
    local candidates=("$root/../shared/windows")
    local common
    if common="$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)"; then
        candidates+=("$(dirname "$common")/../shared/windows")
    fi
    local c
    for c in "${candidates[@]}"; do
        if [ -d "$c" ]; then
            (cd "$c" && pwd)
            return
        fi
    done
}

# The Qt prefix the other scripts use: QT_MINGW_PREFIX when set, else the cache's.
qt_prefix() {
    printf '%s\n' "${QT_MINGW_PREFIX:-$cache_dir/$qt_name}"
}

# The Debian packages a script needs, beside those of scripts/setup (installed when missing).
need_packages() {
    "$root/scripts/setup" "$@" >&2
}

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}
