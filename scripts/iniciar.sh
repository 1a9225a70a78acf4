#!/usr/bin/env bash
# Sets up, builds and starts the application. Without a display it starts it
# under Xvfb (and says so).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/idioma.sh
bash scripts/preparar.sh release
bin="$PWD/build/release/selvarine"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case "$(idioma_ui)" in
    pt) echo "sem tela: iniciando a Selvarine sob Xvfb (DISPLAY virtual)" ;;
    es) echo "sin pantalla: iniciando Selvarine en Xvfb (DISPLAY virtual)" ;;
    *) echo "no display: starting Selvarine under Xvfb (a virtual DISPLAY)" ;;
  esac
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$bin" "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$bin" "$@"
fi
exec "$bin" "$@"
