#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (only the missing
# ones) and builds. Usage: scripts/preparar.sh [release|teste|asan|tsan]
#   release  the application (build/release)
#   teste    the test build: the application and every test (build/teste)
#   asan     the unit tests under AddressSanitizer and UBSan (build/asan)
#   tsan     the unit tests under ThreadSanitizer (build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
tipo="${1:-release}"

pacotes=(build-essential cmake pkg-config ninja-build git
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libnotify-dev libcurl4-openssl-dev libssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libarchive-dev libsodium-dev libidn2-dev libseccomp-dev passt
  xvfb xauth dbus-x11 at-spi2-core)
# The build draws the icons from their SVG file (ImageMagick, with its SVG
# reader) and embeds them with GLib's resource compiler.
pacotes+=(imagemagick libmagickcore-6.q16-6-extra libglib2.0-dev-bin)
if [ "$tipo" != release ]; then
  pacotes+=(libgtest-dev libgmock-dev xdotool minisign openssl nginx-light wrk procps dunst
    desktop-file-utils appstream gtk-update-icon-cache hicolor-icon-theme libglib2.0-bin x11-utils)
  # The package's checks: lintian, man for the manual page, and apparmor for
  # the parser that reads the launcher's profile (and an install beside it).
  pacotes+=(lintian man-db apparmor)
fi
if [ "$tipo" != release ]; then
  # The Wayland session of the end-to-end tests: a headless compositor.
  pacotes+=(weston)
fi
faltam=()
for p in "${pacotes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltam+=("$p")
done
if [ "${#faltam[@]}" -gt 0 ]; then
  echo "instalando: ${faltam[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${faltam[@]}"
fi

# The sandbox's user-mode networking opens the tun device inside its own
# namespace: Debian's udev rule makes it usable by every user; a machine
# without udev (a container, a bare VM) keeps the kernel's root-only mode.
if [ "$tipo" = teste ] && [ -c /dev/net/tun ] && [ "$(stat -c %a /dev/net/tun)" != 666 ] && [ "$(id -u)" -eq 0 ]; then
  chmod 0666 /dev/net/tun
fi

# A compiler cache, where there is one, serves every build folder.
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
teste=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELV_BUILD_TESTE=ON -DSELV_TESTES=ON)
case "$tipo" in
  teste)
    cmake -S . -B build/teste -G Ninja "${teste[@]}" "${cache[@]}"
    cmake --build build/teste -j"$(nproc)" ;;
  asan|tsan)
    opcao=SELV_ASAN
    [ "$tipo" = tsan ] && opcao=SELV_TSAN
    cmake -S . -B "build/$tipo" -G Ninja "${teste[@]}" "-D$opcao=ON" "${cache[@]}"
    cmake --build "build/$tipo" -j"$(nproc)" --target testes_unidade ;;
  release)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELV_BUILD_TESTE=OFF -DSELV_TESTES=OFF "${cache[@]}"
    cmake --build build/release -j"$(nproc)" ;;
  *)
    echo "uso: scripts/preparar.sh [release|teste|asan|tsan]" >&2
    exit 2 ;;
esac
