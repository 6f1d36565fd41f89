#!/bin/sh
# Brings up, inside the caller's private mount and network namespace, what a
# share fetch needs: a desktop user "deskfw" with a login session that
# libsystemd reads, a D-Bus session of that user (gio and gvfs start from it),
# and Samba's smbd on loopback with a guest share and a password share.
#
#   share_env.sh up STATE_DIR     (prints nothing; files below STATE_DIR)
#   share_env.sh down STATE_DIR
# The shares' folders are STATE_DIR/guest and STATE_DIR/secure.
set -eu
cmd=$1
state=$2
user=deskfw
uid=4300

if [ "$cmd" = down ]; then
  for pid in "$state/smbd.pid" "$state/dbus.pid"; do
    [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null || true
  done
  for f in shadow group passwd; do
    grep -q " /etc/$f " /proc/self/mounts && umount "/etc/$f"
  done
  exit 0
fi

ip link set lo up
mkdir -p "$state"
chmod 711 "$state"
mkdir -p "$state/home" "$state/guest" "$state/secure" "$state/samba/private" "$state/samba/lock" \
         "$state/samba/state" "$state/samba/cache" "$state/samba/pid"
for f in passwd group shadow; do cp "/etc/$f" "$state/$f"; done
echo "$user:x:$uid:$uid::$state/home:/bin/sh" >> "$state/passwd"
echo "$user:x:$uid:" >> "$state/group"
echo "$user:*:19000:0:99999:7:::" >> "$state/shadow"
for f in passwd group shadow; do mount --bind "$state/$f" "/etc/$f"; done

# Session files of libsystemd's login API, in a /run of our own (a Sandbox
# brings its own: SHARE_KEEP_RUN=1).
[ "${SHARE_KEEP_RUN:-0}" = 1 ] || mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/sessions /run/systemd/users "/run/user/$uid"
printf 'UID=%s\nACTIVE=1\nSTATE=active\n' "$uid" > /run/systemd/sessions/c9
printf 'STATE=active\n' > "/run/systemd/users/$uid"
chown "$uid:$uid" "/run/user/$uid" "$state/home"
chmod 700 "/run/user/$uid"
cat > "$state/home/.profile" <<PROFILE
export XDG_RUNTIME_DIR=/run/user/$uid
export DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus
PROFILE
chown "$uid:$uid" "$state/home/.profile"
su - "$user" -c "dbus-daemon --session --address=unix:path=/run/user/$uid/bus --fork --print-pid=1" \
  > "$state/dbus.pid" < /dev/null

cat > "$state/smb.conf" <<CONF
[global]
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  private dir = $state/samba/private
  lock directory = $state/samba/lock
  state directory = $state/samba/state
  cache directory = $state/samba/cache
  pid directory = $state/samba/pid
  ncalrpc dir = $state/samba/ncalrpc
  log file = $state/samba/log.%m
  disable spoolss = yes
  load printers = no
  printing = bsd
  printcap name = /dev/null
  map to guest = Bad User
  server role = standalone server
  passdb backend = tdbsam
  server min protocol = SMB2
[guest]
  path = $state/guest
  guest ok = yes
  read only = yes
[secure]
  path = $state/secure
  valid users = $user
  read only = yes
CONF
mkdir -p /var/log/samba
printf 'Secret-42\nSecret-42\n' | smbpasswd -c "$state/smb.conf" -s -a "$user" > /dev/null
smbd -D -s "$state/smb.conf"
for i in $(seq 1 100); do
  [ -f "$state/samba/pid/smbd.pid" ] && break
  sleep 0.1
done
cp "$state/samba/pid/smbd.pid" "$state/smbd.pid"
