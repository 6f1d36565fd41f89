# Sourced by the scripts that install packages and use namespaces: they need root.
if [ "$(id -u)" -ne 0 ]; then
  echo "$(basename "$0"): run this as root (for example: su -c 'bash $0'); it installs Debian packages and uses mount namespaces" >&2
  exit 1
fi
