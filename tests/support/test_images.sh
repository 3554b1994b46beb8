#!/bin/sh
# tests/support/test_images.sh KIND OUT.tar: writes the root file system of a
# container image for the tests, made from this machine's own files (no image
# registry is needed): KIND is
#   busybox  a static busybox as /bin/sh and its applets;
#   mariadb  the MariaDB server and client of the Debian packages with the
#            libraries they load, busybox, and an entry point that behaves
#            like the upstream MariaDB image's: MYSQL_ROOT_PASSWORD,
#            MYSQL_USER, MYSQL_PASSWORD and MYSQL_DATABASE set up the server,
#            a command "mariadbd OPTIONS..." passes the options on, and the
#            server prints "port: 3306" once it accepts connections.
# The tests import the tar file with the entry point (/entrypoint.sh for
# mariadb) and the command.
set -eu
kind=$1
out=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/vhtest-rootfs.XXXXXX")
trap 'rm -rf "$root"' EXIT

busybox=/bin/busybox
[ -x "$busybox" ] || busybox=/usr/bin/busybox
mkdir -p "$root/bin" "$root/etc" "$root/tmp" "$root/root"
chmod 1777 "$root/tmp"
cp "$busybox" "$root/bin/busybox"
for applet in $("$root/bin/busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"

if [ "$kind" = mariadb ]; then
  progs="/usr/sbin/mariadbd /usr/bin/mariadb /usr/bin/my_print_defaults /usr/bin/resolveip"
  mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/share" "$root/usr/lib/mysql" "$root/run/mysqld" \
    "$root/var/lib/mysql"
  for p in $progs /usr/bin/mariadb-install-db; do cp "$p" "$root$p"; done
  # The shared libraries of the programs, at the paths the loader finds.
  for lib in $(ldd $progs | awk '/=>/ { print $3 } /^\t\// { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  cp -a /usr/share/mysql "$root/usr/share/mysql"
  cp -a /usr/lib/mysql/plugin "$root/usr/lib/mysql/plugin"
  cat >"$root/entrypoint.sh" <<'EOS'
#!/bin/sh
set -e
case "${1:-}" in mariadbd|mysqld) shift;; esac
if [ ! -d /var/lib/mysql/mysql ]; then
  mariadb-install-db --no-defaults --datadir=/var/lib/mysql --user=root \
    --auth-root-authentication-method=normal --skip-test-db >/tmp/install.log 2>&1 || {
    cat /tmp/install.log >&2
    exit 1
  }
fi
# One statement per line: the server runs the file before it listens.
{
  echo "ALTER USER 'root'@'localhost' IDENTIFIED BY '${MYSQL_ROOT_PASSWORD}';"
  echo "CREATE USER IF NOT EXISTS 'root'@'%' IDENTIFIED BY '${MYSQL_ROOT_PASSWORD}';"
  echo "GRANT ALL ON *.* TO 'root'@'%' WITH GRANT OPTION;"
  if [ -n "${MYSQL_DATABASE:-}" ]; then
    echo "CREATE DATABASE IF NOT EXISTS \`${MYSQL_DATABASE}\`;"
  fi
  if [ -n "${MYSQL_USER:-}" ]; then
    echo "CREATE USER IF NOT EXISTS '${MYSQL_USER}'@'%' IDENTIFIED BY '${MYSQL_PASSWORD:-}';"
    echo "CREATE USER IF NOT EXISTS '${MYSQL_USER}'@'localhost' IDENTIFIED BY '${MYSQL_PASSWORD:-}';"
    if [ -n "${MYSQL_DATABASE:-}" ]; then
      echo "GRANT ALL ON \`${MYSQL_DATABASE}\`.* TO '${MYSQL_USER}'@'%';"
      echo "GRANT ALL ON \`${MYSQL_DATABASE}\`.* TO '${MYSQL_USER}'@'localhost';"
    fi
  fi
} >/tmp/init.sql
exec mariadbd --no-defaults --datadir=/var/lib/mysql --user=root --port=3306 --bind-address=0.0.0.0 \
  --socket=/run/mysqld/mysqld.sock --skip-name-resolve --skip-log-bin --init-file=/tmp/init.sql "$@"
EOS
  chmod 755 "$root/entrypoint.sh"
fi

tar -C "$root" -cf "$out" .
