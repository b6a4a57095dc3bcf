#!/usr/bin/env bash
# Installs the packages of the list files given that are missing, by default of all three
# lists (run-time, build, test); does nothing when all are there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$@")
[ ${#lists[@]} -gt 0 ] ||
  lists=("$here/debian-packages-runtime.txt" "$here/debian-packages-build.txt" "$here/debian-packages-test.txt")
mapfile -t wanted < <(cat "${lists[@]}" | grep -Ev '^\s*(#|$)')
# What the installed packages provide counts as there too: a package from another archive
# (nodejs with its own npm, say) conflicts with the Debian package it stands in for.
mapfile -t provided < <(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null |
  awk '$1 == "ii" { for (i = 2; i <= NF; ++i) if ($i !~ /^\(|\)[,]?$/) { sub(/,$/, "", $i); print $i } }')
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" && continue
  printf '%s\n' "${provided[@]}" | grep -qxF "$pkg" && continue
  missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
