#!/bin/sh
# Runs a script as root in a throw-away copy of this machine's system: an
# overlay whose lower layer is / and whose upper layer is a tmpfs, in a mount
# namespace of its own (run it under `unshare --mount --propagation private`).
# Nothing it does reaches the real system.
#
#   raiz_descartavel.sh PASTA SCRIPT [FILE...] [-- VAR=VALUE...]
#
# PASTA is an empty folder for the overlay; each FILE is copied into /tmp of
# the copy under its own name; SCRIPT runs there as /tmp/cenario.sh with an
# environment of PATH, LANG and the VAR=VALUE pairs. When SELV_SECURITYFS is
# among them, /sys/kernel/security holds a stand-in AppArmor folder whose
# features/namespaces/mask holds its value.
set -eu
pasta=$1
script=$2
shift 2
arquivos=
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    arquivos="$arquivos $1"
    shift
done
[ $# -gt 0 ] && shift

mount -t tmpfs -o mode=0755 selv-raiz "$pasta"
mkdir "$pasta/acima" "$pasta/trabalho" "$pasta/raiz"
mount -t overlay overlay -o "lowerdir=/,upperdir=$pasta/acima,workdir=$pasta/trabalho" "$pasta/raiz"
raiz=$pasta/raiz
mount --rbind /dev "$raiz/dev"
mount -t proc proc "$raiz/proc"
mount --bind /sys "$raiz/sys"
mount -o remount,bind,ro "$raiz/sys"
mount -t tmpfs -o mode=1777 selv-tmp "$raiz/tmp"
mount -t tmpfs -o mode=0755 selv-run "$raiz/run"

for par in "$@"; do
    case "$par" in
    SELV_SECURITYFS=*)
        mount -t tmpfs -o mode=0755 selv-securityfs "$raiz/sys/kernel/security"
        mkdir -p "$raiz/sys/kernel/security/apparmor/features/namespaces"
        printf '%s\n' "${par#SELV_SECURITYFS=}" > "$raiz/sys/kernel/security/apparmor/features/namespaces/mask"
        ;;
    esac
done
for arquivo in $arquivos; do
    cp -a "$arquivo" "$raiz/tmp/"
done
cp "$script" "$raiz/tmp/cenario.sh"
exec chroot "$raiz" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@" \
    sh /tmp/cenario.sh
