#!/bin/sh
# Installs /tmp/selvarine.deb with dpkg and purges it again, on the copy of
# the system that raiz_descartavel.sh makes, and reports what it saw as
# "key value" lines on standard output.
#
# SELV_SEM_APPARMOR=1   purge the apparmor package first
# SELV_SUBSTITUTOS=1    stand-ins for aa-enabled and apparmor_parser come first
#                       on PATH: aa-enabled answers SELV_ATIVO (Yes/No);
#                       apparmor_parser writes its arguments to /tmp/chamadas,
#                       accepts a profile (-Q) when SELV_ACEITA=1, loads one
#                       (-r) with status SELV_CARGA and writes a cache file
#                       for -W, and unloads one (-R)
set -u
pacote=/tmp/selvarine.deb

if [ "${SELV_SEM_APPARMOR:-0}" = 1 ] && dpkg-query -W apparmor >/dev/null 2>&1; then
    dpkg --purge apparmor >/tmp/sem-apparmor.txt 2>&1
    echo "sem-apparmor $?"
    sed 's/^/saida-sem-apparmor /' /tmp/sem-apparmor.txt
fi
echo "apparmor $(dpkg-query -W -f='${db:Status-Status}' apparmor 2>/dev/null || echo ausente)"

if [ "${SELV_SUBSTITUTOS:-0}" = 1 ]; then
    cat >/usr/local/sbin/aa-enabled <<FIM
#!/bin/sh
echo "aa-enabled \$*" >>/tmp/chamadas
[ "\${1:-}" = --quiet ] || echo ${SELV_ATIVO:-No}
[ ${SELV_ATIVO:-No} = Yes ]
FIM
    cat >/usr/local/sbin/apparmor_parser <<FIM
#!/bin/sh
echo "apparmor_parser \$*" >>/tmp/chamadas
case " \$* " in
*" -Q "*) exit \$((1 - ${SELV_ACEITA:-0})) ;;
*" -r "*)
    case " \$* " in *" -W "*) mkdir -p /var/cache/apparmor/0a1b2c3d.0 && : >/var/cache/apparmor/0a1b2c3d.0/selv-sandbox ;; esac
    exit ${SELV_CARGA:-0} ;;
*" -R "*) exit 0 ;;
esac
exit 2
FIM
    chmod 755 /usr/local/sbin/aa-enabled /usr/local/sbin/apparmor_parser
fi

# What lies in the system's folders, but for dpkg's own records and logs.
listar() {
    find /etc /usr /opt /var /srv -xdev \
        \( -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/debconf -o -path /var/cache/man \
        -o -path /var/cache/ldconfig -o -path /var/tmp \) -prune -o -print | sort
}
listar >/tmp/antes

dpkg -i "$pacote" >/tmp/instalar.txt 2>&1
echo "instalar $?"
sed 's/^/saida-instalar /' /tmp/instalar.txt
echo "estado $(dpkg-query -W -f='${db:Status-Status}' selvarine 2>/dev/null)"
for arquivo in /usr/bin/selvarine /usr/libexec/selvarine/selv-sandbox /usr/share/selvarine/apparmor/selv-sandbox \
    /etc/apparmor.d/selv-sandbox; do
    if [ -e "$arquivo" ]; then echo "existe $arquivo"; fi
done
if [ -e /etc/apparmor.d/selv-sandbox ]; then
    cmp -s /etc/apparmor.d/selv-sandbox /usr/share/selvarine/apparmor/selv-sandbox && echo "perfil-igual 1"
fi
[ -e /tmp/chamadas ] && sed 's/^/chamada-instalar /' /tmp/chamadas && : >/tmp/chamadas

dpkg --purge selvarine >/tmp/purgar.txt 2>&1
echo "purgar $?"
sed 's/^/saida-purgar /' /tmp/purgar.txt
echo "estado-depois $(dpkg-query -W -f='${db:Status-Status}' selvarine 2>/dev/null || echo ausente)"
[ -e /tmp/chamadas ] && sed 's/^/chamada-purgar /' /tmp/chamadas

listar >/tmp/depois
diff /tmp/antes /tmp/depois | sed -n 's/^[<>] /resto /p'
echo fim
