#!/usr/bin/env bash
# Runs the test command on a fresh clone of this repository inside a root
# of a Debian release, by its code name (trixie, the stable release, when
# none is given; sid for unstable): that release's compiler, libraries,
# packaging tools and lintian, on this machine's kernel (not the
# release's).
#
# The root is made once with debootstrap into a cache outside the clone
# (WAVELOT_DEBIAN_CACHE/<code name>, /var/cache/wavelot-debian/<code name>
# by default) and is never run in: each run works in a throwaway overlay
# of it, and every mount lives in a private mount namespace, so nothing of
# a run outlives it. Downloaded packages are kept beside the root for the
# next run. Needs root (or sudo).
#
#   bash tests/debian.sh                    the test command, bash tests/run.sh,
#                                           on Debian 13 (trixie)
#   bash tests/debian.sh sid                the same on Debian unstable
#   bash tests/debian.sh trixie CMD ARG...  another command of the clone's,
#                                           such as bash bench/run.sh
# Exit status: the command's.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    exec sudo -E bash "$0" "$@"
fi
suite=trixie
if [ $# -gt 0 ]; then
    suite=$1
    shift
fi
if ! [[ $suite =~ ^[a-z]+$ ]] || command -v "$suite" >/dev/null; then
    echo "usage: bash tests/debian.sh [CODE-NAME [COMMAND ARG...]]" >&2
    exit 2
fi
cache=${WAVELOT_DEBIAN_CACHE:-/var/cache/wavelot-debian}/$suite
command="bash tests/run.sh"
[ $# -eq 0 ] || command=$(printf '%q ' "$@")

bash "$repo/tools/install-deps.sh" debootstrap debian-archive-keyring util-linux git

# The archive this machine's apt uses, for `suite` ("" for the main one,
# "-security" for security updates).
archive() {
    local want=$1 uri
    uri=$( (cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true) | awk -v want="$want" '
        /^URIs:/ { uris = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ((want == "" && $i !~ /-/) ||
                                                   (want != "" && $i ~ want "$")) { print uris; exit } }')
    if [ -z "$uri" ]; then
        uri=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true) |
            awk -v want="$want" '$1 == "deb" {
                i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ((want == "" && $(i + 1) !~ /-/) || (want != "" && $(i + 1) ~ want "$")) {
                    print $i; exit } }')
    fi
    [ -n "$uri" ] || { echo "debian.sh: no Debian archive in this machine's apt sources" >&2; exit 1; }
    echo "$uri"
}

if [ ! -e "$cache/root/etc/debian_version" ]; then
    main=$(archive "")
    echo "== Debian $suite: debootstrap into $cache/root (once)"
    rm -rf "$cache/root.new"
    mkdir -p "$cache"
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
        "$suite" "$cache/root.new" "$main" >"$cache/debootstrap.log" 2>&1 ||
        { tail -30 "$cache/debootstrap.log"; exit 1; }
    if [ "$suite" = sid ]; then
        # Unstable has no updates or security suites of its own. The archive
        # reached from here may serve it as a dated snapshot, whose Release
        # file is past its Valid-Until: that is accepted for unstable alone.
        echo "deb $main $suite main" >"$cache/root.new/etc/apt/sources.list"
        echo 'Acquire::Check-Valid-Until "false";' \
            >"$cache/root.new/etc/apt/apt.conf.d/99wavelot-dated-archive"
    else
        security=$(archive "-security")
        printf 'deb %s %s main\ndeb %s %s-updates main\ndeb %s %s-security main\n' \
            "$main" "$suite" "$main" "$suite" "$security" "$suite" \
            >"$cache/root.new/etc/apt/sources.list"
    fi
    mv "$cache/root.new" "$cache/root"
fi
mkdir -p "$cache/archives/partial"

work=$(mktemp -d /var/tmp/wavelot-debian.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/upper" "$work/work" "$work/root"

# Inside a private mount namespace: the overlay, a /dev of its own, fresh
# proc, sys and devpts, the clone; then the overlay becomes / (a mount
# point, as on a real system) and the old root is let go.
inner='
set -euo pipefail
r=$work/root
mount -t overlay overlay -o "lowerdir=$cache/root,upperdir=$work/upper,workdir=$work/work" "$r"
mount -t proc proc "$r/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
mount -t tmpfs -o nosuid,mode=0755 tmpfs "$r/dev"
for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0" "fuse 10 229"; do
    set -- $node
    mknod -m 0666 "$r/dev/$1" c "$2" "$3"
done
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
ln -s /proc/self/fd "$r/dev/fd"
ln -s /proc/self/fd/0 "$r/dev/stdin"
ln -s /proc/self/fd/1 "$r/dev/stdout"
ln -s /proc/self/fd/2 "$r/dev/stderr"
mount -t tmpfs -o nosuid,nodev tmpfs "$r/dev/shm"
mount -t tmpfs -o nosuid,nodev tmpfs "$r/tmp"
mount --bind "$cache/archives" "$r/var/cache/apt/archives"
rm -f "$r/etc/resolv.conf"
cp -L /etc/resolv.conf "$r/etc/resolv.conf"
git clone -q "$repo" "$r/root/wavelot"
echo "== Debian $suite: $(cat "$r/etc/debian_version"), kernel $(uname -r) (this machine'"'"'s)"
cd "$r"
mkdir .old-root
pivot_root . .old-root
exec chroot . /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb CI="$ci" /bin/bash -c \
    "umount -l /.old-root && rmdir /.old-root && cd /root/wavelot && $command"
'
work=$work cache=$cache repo=$repo suite=$suite ci=${CI:-} command=$command \
    unshare --mount --propagation private -- bash -c "$inner"
