#!/usr/bin/env bash
# Installs what is missing, builds and starts the workbench with the built-in programmer stand-in
# listed as a port, so every button can be tried without hardware. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/default/bin/Kiv_Tool_ --simulate "$@"
