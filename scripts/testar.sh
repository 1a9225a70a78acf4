#!/usr/bin/env bash
# Sets up, builds the test build and runs every test (unit, display and
# end-to-end) under Xvfb with a D-Bus session and a notification server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/preparar.sh teste
cd build/teste
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" bash ../../scripts/sessao_teste.sh "$@"
