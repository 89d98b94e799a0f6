#!/bin/sh
# Builds the studio page: installs its npm packages when package-lock.json is newer than the last
# install, then runs vite into the build directory. Presets that build at once share the page's
# node_modules, so all of it runs under a lock.
# Usage: build-page.sh PAGE_DIR OUT_DIR STAMP NPM NPX FLOCK
set -eu
page=$1 out=$2 stamp=$3 npm=$4 npx=$5 flock=$6
(
  "$flock" 9
  cd "$page"
  if [ ! -f node_modules/.zelk-npm-ci ] || [ package-lock.json -nt node_modules/.zelk-npm-ci ]; then
    "$npm" ci --no-audit --no-fund
    touch node_modules/.zelk-npm-ci
  fi
  "$npx" vite build --outDir "$out" --emptyOutDir
) 9>"$page/.npm-ci.lock"
touch "$stamp"
