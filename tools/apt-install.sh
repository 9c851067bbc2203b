# Sourced by the install scripts: apt_install WHO PACKAGE... installs the
# packages with apt, as root or through sudo, quietly unless apt fails (with
# no package it only updates apt's lists); apt_add_deb_src WHO adds the
# deb-src entries that apt-get source needs.

# Sets as_root to what runs a command as root: nothing, or sudo.
find_root() {
    if [ "$(id -u)" -eq 0 ]; then
        as_root=""
    elif command -v sudo >/dev/null 2>&1; then
        as_root="sudo"
    else
        echo "$1: $2; run as root or install sudo" >&2
        exit 1
    fi
}

apt_install() {
    who=$1
    shift
    find_root "$who" "missing: $*"
    [ $# -eq 0 ] || echo "$who: installing $*"
    export DEBIAN_FRONTEND=noninteractive
    case "$*" in
        *:i386*)
            case "$(dpkg --print-foreign-architectures)" in
                *i386*) ;;
                *) $as_root dpkg --add-architecture i386 ;;
            esac
            ;;
    esac
    $as_root apt-get update -qq
    [ $# -eq 0 ] && return 0
    # What apt said goes to standard error only when it fails.
    if ! log=$($as_root apt-get install -y -qq "$@" 2>&1); then
        echo "$log" >&2
        exit 1
    fi
}

# Beside each deb entry of this release's suites (bookworm, bookworm-updates,
# bookworm-security), the same entry for deb-src, in files of the project's
# own under sources.list.d: one-line entries from the .list files, deb822
# stanzas from the .sources files. Files already written are kept: then
# only apt's lists were missing, which apt_install updates.
apt_add_deb_src() {
    who=$1
    lists=/etc/apt/sources.list.d/vesperline-deb-src.list
    stanzas=/etc/apt/sources.list.d/vesperline-deb-src.sources
    [ -e "$lists" ] || [ -e "$stanzas" ] && return 0
    release=$(. /etc/os-release && echo "$VERSION_CODENAME")
    one_line=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v release="$release" '
        $1 == "deb" {
            entry = $0
            sub(/#.*/, "", entry)
            sub(/^[ \t]*deb[ \t]+/, "", entry)
            options = ""
            if (entry ~ /^\[/) {
                options = substr(entry, 1, index(entry, "]")) " "
                entry = substr(entry, index(entry, "]") + 1)
                sub(/^[ \t]+/, "", entry)
            }
            split(entry, field, /[ \t]+/)
            if (field[2] == release || index(field[2], release "-") == 1) print "deb-src " options entry
        }')
    deb822=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v release="$release" '
        BEGIN { RS = ""; FS = "\n" }
        {
            deb = 0; ours = 0; enabled = 1
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
                if ($i ~ /^Types:/ && $i ~ /deb-src/) enabled = 0
                if ($i ~ /^Enabled:[ \t]*no/) enabled = 0
                if ($i ~ /^Suites:/) {
                    n = split($i, suite, /[ \t]+/)
                    for (j = 2; j <= n; j++)
                        if (suite[j] == release || index(suite[j], release "-") == 1) ours = 1
                }
            }
            if (!deb || !ours || !enabled) next
            for (i = 1; i <= NF; i++) print ($i ~ /^Types:/ ? "Types: deb-src" : $i)
            print ""
        }')
    if [ -z "$one_line" ] && [ -z "$deb822" ]; then
        echo "$who: apt has no deb entry for $release to add a deb-src entry beside; add one for a Debian 12 mirror" >&2
        exit 1
    fi
    find_root "$who" "apt needs deb-src entries"
    echo "$who: adding deb-src entries for $release (apt-get source)"
    [ -z "$one_line" ] || echo "$one_line" | $as_root tee "$lists" >/dev/null
    [ -z "$deb822" ] || echo "$deb822" | $as_root tee "$stanzas" >/dev/null
}
