#!/usr/bin/env bash
# Runs the WebGPU harness against the shader and layouts dumped by the given
# program. Installs the pinned npm packages into WORK_DIR on first use (and
# again when the lockfile changes); the Vulkan software driver comes from the
# Debian packages in .ci/packages.
#   run-harness.sh DUMP_PROGRAM WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dump=$1
work=$2

icd=/usr/lib/chromium/vk_swiftshader_icd.json
if [ ! -f "$icd" ]; then
  echo "no Vulkan software driver at $icd: install chromium-common and libvulkan1 (scripts/install-deps)" >&2
  exit 1
fi

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/harness.mjs" "$work/"
stamp="$work/node_modules/.kelvarin-lock"
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi

# Dawn and the driver write caches and sockets under these; keep them out of $HOME.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export VK_ICD_FILENAMES="$icd" XDG_RUNTIME_DIR="$scratch" XDG_CACHE_HOME="$scratch" XDG_CONFIG_HOME="$scratch"
node "$work/harness.mjs" "$dump"
