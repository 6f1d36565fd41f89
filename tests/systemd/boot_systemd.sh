#!/bin/bash
# Boots systemd as PID 1 of the private PID, mount, UTS and cgroup namespaces
# that `unshare` made for this script (see systemd_harness.py).
#   boot_systemd.sh STAGE SEED TARGET [FOLDER...]
# STAGE: an empty folder for the private root (a fresh tmpfs is mounted on it);
# SEED: a tree copied over the new root's upper layer (units, masks);
# TARGET: the unit systemd starts; FOLDER: folders bound into the new root at
# their own paths (the build and source trees, wherever they live).
set -euo pipefail
stage=$1 seed=$2 target=$3
shift 3

[ "$$" = 1 ] || { echo "boot_systemd.sh: not PID 1 of a new PID namespace" >&2; exit 1; }

mount -t tmpfs -o mode=0755 tmpfs "$stage"
mkdir "$stage/upper" "$stage/work" "$stage/root"
mount -t overlay -o "lowerdir=/,upperdir=$stage/upper,workdir=$stage/work" overlay "$stage/root"
root=$stage/root

# The machine's /tmp, /run and /var/tmp lie in the lower layer: hide them.
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/var/tmp"
mount -t proc proc "$root/proc"
# Kernel settings stay the machine's: systemd may read them, not change them.
mount --bind "$root/proc/sys" "$root/proc/sys"
mount -o remount,bind,ro "$root/proc/sys"
mount --rbind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
# A cgroup tree of our own (this process sits in a sub-group made for it).
mount -t tmpfs -o mode=0755 tmpfs "$root/sys/fs/cgroup"
mkdir "$root/sys/fs/cgroup/unified" "$root/sys/fs/cgroup/systemd"
mount -t cgroup2 -o nsdelegate cgroup2 "$root/sys/fs/cgroup/unified"
mount -t cgroup -o none,name=systemd cgroup "$root/sys/fs/cgroup/systemd"
# A /dev of our own with the usual nodes: nothing systemd makes there reaches
# the machine's.
mount -t tmpfs -o mode=0755 tmpfs "$root/dev"
for node in null zero full random urandom tty; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm" "$root/dev/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"

for folder in "$@"; do
    mkdir -p "$root$folder"
    mount --rbind "$folder" "$root$folder"
done
cp -a "$seed/." "$root/"

cd "$root"
mkdir -p .old-root
pivot_root . .old-root
cd /
umount -l /.old-root
rmdir /.old-root

# Last look before systemd-tmpfiles runs: /tmp, /var/tmp and /run must be
# fresh tmpfs, holding nothing but the mount points of the bound folders
# (and mount(8)'s own table in /run/mount).
tops=$(for folder in "$@"; do echo "$folder"; done | sed -n -E 's:^(/tmp|/var/tmp|/run)/([^/]*).*:\1/\2:p')
for folder in /tmp /var/tmp /run; do
    [ "$(stat -f -c %T "$folder")" = tmpfs ] || { echo "boot_systemd.sh: $folder is not private" >&2; exit 1; }
    for entry in "$folder"/* "$folder"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        [ "$entry" = /run/mount ] && continue
        grep -qxF -- "$entry" <<<"$tops" || { echo "boot_systemd.sh: $folder is not empty: $entry" >&2; exit 1; }
    done
done

export container=zorvex-test
exec /lib/systemd/systemd --system --unit="$target" --log-target=journal --show-status=no
