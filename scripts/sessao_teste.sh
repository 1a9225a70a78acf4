#!/usr/bin/env bash
# Inside the test session (display and D-Bus ready): a notification server,
# then every test.
set -uo pipefail
dunst >/dev/null 2>&1 &
notificacoes=$!
trap 'kill $notificacoes 2>/dev/null' EXIT
ctest --output-on-failure --timeout 600 -j"$(( $(nproc) > 4 ? 4 : $(nproc) ))" "$@"
