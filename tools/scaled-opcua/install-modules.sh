#!/bin/sh
# Installs the node modules that package-lock.json pins into node_modules beside it (npm ci),
# unless they are installed already: then it needs no network. npm's cache serves a repeat
# install offline. One install at a time: several build trees share this folder.
#   install-modules.sh [NPM]
set -eu
cd "$(dirname "$0")"
npm=${1:-npm}
installed=node_modules/.package-lock.json
if [ -f "$installed" ] && [ "$installed" -nt package-lock.json ] && [ "$installed" -nt package.json ]; then
  exit 0
fi
exec flock node_modules.lock sh -c '
  if [ -f "$2" ] && [ "$2" -nt package-lock.json ] && [ "$2" -nt package.json ]; then exit 0; fi
  exec "$1" ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error' sh "$npm" "$installed"
