#!/bin/sh
# Installs the Debian packages given as arguments when any of them is missing
# (through apt-install.sh: what is named and its dependencies, nothing
# recommended).
set -e
missing=""
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing (run as root or install them)" >&2
    exit 1
fi
apt-get update -qq
"$(dirname "$0")/apt-install.sh" $missing
