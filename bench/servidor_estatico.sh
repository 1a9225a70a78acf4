#!/bin/sh
# Builds and runs the static server benchmark beside nginx (nginx-light), both driven by wrk.
# Usage: bench/servidor_estatico.sh [build folder, default build] [seconds per run, default 5] [rounds, default 3]
set -eu
raiz=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$raiz/build"}
segundos=${2:-5}
rodadas=${3:-3}
cmake -S "$raiz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench_servidor_estatico
exec "$build/bench/bench_servidor_estatico" "$segundos" "$rodadas"
