#!/bin/sh
# Installs playwright-core from the lock file into the build tree (once; no
# browser download: the test drives the system's Chromium), then runs the test.
#   run_browser_test.sh SOURCE_DIR WORK_DIR BOARDCTL VBOARD
set -eu
src=$1 work=$2
shift 2
mkdir -p "$work"
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
    cp "$src/package.json" "$src/package-lock.json" "$work/"
    (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
fi
NODE_PATH="$work/node_modules" exec node "$src/console_browser_test.js" "$@" "$work/screenshots"
