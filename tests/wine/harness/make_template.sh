#!/usr/bin/env bash
# Makes the Wine template prefix that every Wine test clones (once; later runs
# find it ready). CTest runs it as the fixture ahead of the Wine tests.
set -euo pipefail
# shellcheck source=wine_env.sh
source "$(dirname "$0")/wine_env.sh"
kwine_template
echo "template: $KWINE_TEMPLATE"
