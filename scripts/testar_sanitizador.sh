#!/usr/bin/env bash
# Builds the unit tests instrumented by a sanitizer and runs them (label
# unidade) in the same session as scripts/testar.sh. Any report of the
# sanitizer fails its test. Usage: scripts/testar_sanitizador.sh asan|tsan [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
tipo="${1:-asan}"
shift || true
case "$tipo" in asan|tsan) ;; *) echo "uso: scripts/testar_sanitizador.sh asan|tsan" >&2; exit 2 ;; esac
bash scripts/preparar.sh "$tipo"
cd "build/$tipo"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" bash ../../scripts/sessao_teste.sh -L unidade "$@"
