# Sourced by the scripts that install packages or use mount namespaces, which need root.
if [ "$(id -u)" -ne 0 ]; then
  echo "$(basename "$0"): needs root (it installs Debian packages and uses private mount namespaces);" \
       "run it as root, e.g. from a root shell: bash scripts/$(basename "$0")" >&2
  exit 1
fi
