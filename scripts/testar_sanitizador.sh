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
prefixo=()
if [ "$tipo" = tsan ]; then
  # Reports inside the uninstrumented system libraries, each with its reason,
  # are in scripts/tsan.supp; everything else fails its test.
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  # ThreadSanitizer's fixed memory layout does not fit every randomised one:
  # kernels that randomise more than 28 bits of the mmap base run the tests
  # without address randomisation.
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
    prefixo=(setarch "$(uname -m)" -R)
  fi
fi
cd "build/$tipo"
exec "${prefixo[@]}" dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" bash ../../scripts/sessao_teste.sh -L unidade "$@"
