#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a staging root and checks it there: what it holds and needs,
# then the installed programs started with their default configuration (the configuration the package's
# postinst makes, written by the packaged script into the staging root, and a user's password set as the
# installation guide says), one wbemcli call, and a clean stop. BUILD_DIR (default build-package) is the
# package's build, configured for the prefix /usr.
#
#   packaging/check-package.sh [--help]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  case "$1" in
    -h|--help) sed -n '2,8p' packaging/check-package.sh | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: packaging/check-package.sh [--help]" >&2; exit 2 ;;
  esac
fi
build_dir=${BUILD_DIR:-build-package}

fail() { echo "check-package: $*" >&2; exit 1; }

cmake -S . -B "$build_dir" -DCMAKE_INSTALL_PREFIX=/usr -DKAVEL_SANITIZE=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
rm -f "$build_dir"/kavel_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/kavel_*.deb)
echo "check-package: built $deb"

# ---------------------------------------------------------------- what the package holds and needs
depends=$(dpkg-deb -f "$deb" Depends)
for needed in adduser libc6 libstdc++6 libmicrohttpd12 libsqlite3-0 libjemalloc2; do
  grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
contents=$(dpkg-deb -c "$deb")
# (Lists are read whole before grep -q looks at them: with pipefail, a writer cut off early would fail.)
for file in ./usr/sbin/kavel-cimserver ./usr/bin/kavel-array ./usr/share/kavel/schema/providers.toml \
    ./etc/kavel/cimserver.toml ./usr/lib/systemd/system/kavel-cimserver.service \
    ./usr/lib/systemd/system/kavel-array.service; do
  grep -q " $file\$" <<<"$contents" || fail "the package lacks $file"
done
# Every provider library the registration names.
for library in $(sed -n 's/^library *= *"\([^"]*\)".*/\1/p' schema/providers.toml | sort -u); do
  grep -Eq "kavel/providers/lib$library\.so( |$)" <<<"$contents" || fail "the package lacks the provider library lib$library.so"
done
! grep -Eq "_tests|cimserver_load|test_provider" <<<"$contents" || fail "the package holds tests"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm conffiles; do
  grep -qx "./$script" <<<"$control" || fail "the package has no $script"
done

stage=$(mktemp -d "${TMPDIR:-/tmp}/kavel-package-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$stage"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$stage/root"
dpkg-deb -e "$deb" "$stage/control"
for script in postinst prerm postrm; do sh -n "$stage/control/$script" || fail "$script does not parse"; done
root="$stage/root"

# No installed file may point into the build or source tree.
while IFS= read -r -d '' file; do
  if readelf -d "$file" 2>/dev/null | grep -Eq "R(UN)?PATH.*$PWD"; then fail "$file has an RPATH into $PWD"; fi
done < <(find "$root" -type f -print0)

# ---------------------------------------------------------------- the installed programs, started as installed
port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
array_port=""
for port in $(seq 18080 18180); do if port_is_free "$port"; then array_port=$port; break; fi; done
[ -n "$array_port" ] || fail "no free port for the simulator"
port_is_free 5988 || fail "port 5988, the object manager's default, is in use"

# As root, the configuration and state belong to the services' user, as postinst makes them, the documented
# steps run as root (docs/install.md), and the servers run as that user: kavel when it exists, else nobody
# (any user other than root shows the same). As another user, everything is that user's.
as_service=()
if [ "$(id -u)" = 0 ]; then
  service_user=kavel
  getent passwd "$service_user" >/dev/null || service_user=nobody
  as_service=(setpriv --reuid="$service_user" --regid="$(id -g "$service_user")" --init-groups)
  chmod 0755 "$stage"
else
  service_user=$(id -un)
fi
"$root/usr/share/kavel/make-configuration" --root "$root" --array-port "$array_port" --owner "$service_user"
"$root/usr/bin/kavel-array" seed-lun --path /vol/vol0/lun0 --uuid 6000c29a-0000-4000-8000-000000000000 \
  --size 1048576 >/dev/null
chown "$service_user:" "$root/var/lib/kavel/array.db"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
users="$root/etc/kavel/users"
printf '%s\n' "$password" | "$root/usr/sbin/kavel-cimserver" passwd --users "$users" --user kavel 2>/dev/null ||
  fail "kavel-cimserver passwd --users /etc/kavel/users --user kavel failed as $(id -un)"
[ "$(stat -c '%U %a' "$users")" = "$service_user 600" ] ||
  fail "passwd left the users file as $(stat -c '%U %a' "$users"), not $service_user 600"
(umask 077 && printf 'kavel: http://kavel:%s@127.0.0.1:5988\n' "$password" > "$stage/wbemcli.ind")

wait_for_line() { # file pattern pid what
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; fail "$4 ended at start"; }
    sleep 0.1
  done
  cat "$1" >&2
  fail "$4 did not start within 30 s"
}

"${as_service[@]}" "$root/usr/bin/kavel-array" serve >"$stage/array.log" 2>&1 &
array_pid=$!
pids+=("$array_pid")
wait_for_line "$stage/array.log" "listening on http://127.0.0.1:$array_port" "$array_pid" "the installed simulator"

# The registry's place is fixed (/etc/kavel): the staging root's is named here. The intent journal's
# follows the install tree.
KAVEL_STORAGE_SYSTEMS="$root/etc/kavel/storage-systems.toml" "${as_service[@]}" "$root/usr/sbin/kavel-cimserver" \
  >"$stage/cimserver.log" 2>&1 &
cim_pid=$!
pids+=("$cim_pid")
wait_for_line "$stage/cimserver.log" "listening on http://127.0.0.1:5988" "$cim_pid" "the installed object manager"
grep -q "schema: .* from $root/usr/share/kavel/schema" "$stage/cimserver.log" ||
  fail "the installed object manager did not read its own schema: $(cat "$stage/cimserver.log")"
grep -q "state directory: $root/var/lib/kavel\$" "$stage/cimserver.log" ||
  fail "the installed object manager does not keep its state in its own tree: $(cat "$stage/cimserver.log")"

answer=$(WBEMCLI_IND="$stage/wbemcli.ind" wbemcli ei -nl 'kavel/root/kavel:KAVEL_StorageSystem' 2>&1) ||
  fail "wbemcli ei failed: $answer"
grep -q 'Name="KAVEL:array1"' <<<"$answer" || fail "wbemcli ei did not show the storage system: $answer"

for pid in "$cim_pid" "$array_pid"; do
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "an installed server exited with $status on SIGTERM"
done
pids=()
echo "check-package: the installed package, its users set by passwd as $(id -un), starts as $service_user with its default configuration, answers wbemcli ei and stops"
