# Sourced by the install scripts: apt_install WHO PACKAGE... installs the
# packages with apt, as root or through sudo, quietly unless apt fails.
apt_install() {
    who=$1
    shift
    if [ "$(id -u)" -eq 0 ]; then
        as_root=""
    elif command -v sudo >/dev/null 2>&1; then
        as_root="sudo"
    else
        echo "$who: missing: $*; run as root or install sudo" >&2
        exit 1
    fi
    echo "$who: installing $*"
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
    # What apt said goes to standard error only when it fails.
    if ! log=$($as_root apt-get install -y -qq "$@" 2>&1); then
        echo "$log" >&2
        exit 1
    fi
}
