#!/usr/bin/env bash
# Installs every Debian package the build, tests and demo need.
# Package lists live in scripts/deps/*.txt, one file per component.
# Idempotent: when everything is installed it only asks dpkg.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

# Components that need more than Debian packages bring a script of their own.
extras() {
  for script in "$here"/deps/*.sh; do
    [[ -e "$script" ]] && bash "$script"
  done
  return 0
}

if ((${#missing[@]} == 0)); then
  echo "deps: all ${#wanted[@]} packages present"
  extras
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "deps: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq || true
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
extras
