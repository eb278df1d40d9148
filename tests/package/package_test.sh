#!/usr/bin/env bash
# Builds the Debian packages (skarvel, skarvel-desktop) as a Debian build would (a build of its own with dpkg-buildflags,
# never the sanitized test build), checks it with lintian, installs it with dpkg into a private
# root, and runs what it installed: the program, its manual pages, its completions and its
# systemd user units. Nothing is installed into the system itself.
# Usage: package_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Runs a step whose output matters only when it fails.
quiet() {
  local log=$work/step.log
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: $*" >&2
    exit 1
  fi
}
expect_lines() { # what, expected (one a line), actual
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$(tr '\n' ' ' <<<"$2")], got [$(tr '\n' ' ' <<<"$3")]"
  fi
}

# ---- build and package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_STRIP=-g
build=$work/build
# Debian's flags check more than the test build does (_FORTIFY_SOURCE warns of an ignored
# result): under CI their warnings fail the package as the test build's fail the tests.
werror=OFF
[ "${CI:-}" = true ] && werror=ON
quiet cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DSKARVEL_TESTS=OFF \
  -DSKARVEL_BENCH=OFF -DSKARVEL_WERROR="$werror" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
quiet cmake --build "$build" -j "${SKARVEL_BUILD_JOBS:-$(nproc)}"
(cd "$build" && quiet cpack -G DEB)
version=$(sed -n 's/^project(skarvel VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb=$build/skarvel_${version}_$(dpkg --print-architecture).deb
desktop_deb=$build/skarvel-desktop_${version}_$(dpkg --print-architecture).deb
for made in "$deb" "$desktop_deb"; do
  [ -f "$made" ] || { echo "FAIL: cpack made no $made" >&2; exit 1; }
done

# ---- control fields: the tools it drives, the libraries it links (from dpkg-shlibdeps)
field() { dpkg-deb -f "$deb" "$1" | tr ',' '\n' | sed 's/^ *//; s/ *(.*//' | sort; }
depends=$(field Depends)
for package in rsync openssh-client curl libc6 libstdc++6 libsecret-1-0 libfmt9; do
  grep -qx "$package" <<<"$depends" || fail "Depends lacks $package: $(dpkg-deb -f "$deb" Depends)"
done
expect_lines Recommends rclone "$(field Recommends)"
expect_lines Suggests "$(printf '%s\n' gnome-keyring libnotify-bin network-manager)" \
  "$(field Suggests)"
# skarvel-desktop runs the command line of its own version, and depends on the package of each
# shared library it links (found by dpkg-shlibdeps, so the Qt libraries of the window too).
desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends | tr ',' '\n' | sed 's/^ *//')
grep -qxF "skarvel (= $version)" <<<"$desktop_depends" ||
  fail "skarvel-desktop does not depend on skarvel (= $version): $desktop_depends"
dpkg-deb -x "$desktop_deb" "$work/desktop-files"
needed=$(objdump -p "$work/desktop-files/usr/bin/skarvel-desktop" | awk '$1 == "NEEDED" { print $2 }')
# Each library as the loader finds it: a name alone can match the package of another
# architecture (libc6-i386 also ships a libm.so.6).
resolved=$(ldd "$work/desktop-files/usr/bin/skarvel-desktop")
for library in $needed; do
  path=$(awk -v lib="$library" '$1 == lib && $2 == "=>" { print $3 }' <<<"$resolved")
  owner=""
  # With /lib a link to /usr/lib, a package may have registered the file under either name.
  for candidate in "$path" "/usr$path" "$(readlink -f "$path" 2>/dev/null)"; do
    [ -n "$path" ] && [ -z "$owner" ] || break
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1) || owner=""
  done
  [ -n "$owner" ] || { fail "no package of this machine has $library (${path:-not found})"; continue; }
  grep -q "^$owner\( \|$\)" <<<"$desktop_depends" ||
    fail "skarvel-desktop links $library of $owner but does not depend on it: $desktop_depends"
done
# The dependencies exist and are satisfied here (a simulation: nothing is installed).
quiet apt-get install --simulate --no-install-recommends "$deb" "$desktop_deb"

# ---- the files, in the standard places
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' | grep -v '/$' | sort)
expected=$(sort <<'EOF'
/usr/bin/skarvel
/usr/lib/systemd/user/skarvel-backup@.service
/usr/lib/systemd/user/skarvel-backup@.timer
/usr/share/bash-completion/completions/skarvel
/usr/share/doc/skarvel/changelog.gz
/usr/share/doc/skarvel/copyright
/usr/share/fish/vendor_completions.d/skarvel.fish
/usr/share/man/man1/skarvel.1.gz
/usr/share/man/man5/skarvel.toml.5.gz
/usr/share/zsh/vendor-completions/_skarvel
EOF
)
expect_lines "package contents" "$expected" "$contents"
contents=$(dpkg-deb -c "$desktop_deb" | awk '{ print $NF }' | sed 's|^\./|/|' | grep -v '/$' | sort)
expected=$(sort <<'EOF'
/usr/bin/skarvel-desktop
/usr/share/applications/org.skarvel.desktop.desktop
/usr/share/doc/skarvel-desktop/changelog.gz
/usr/share/doc/skarvel-desktop/copyright
/usr/share/icons/hicolor/scalable/apps/org.skarvel.desktop.svg
/usr/share/man/man1/skarvel-desktop.1.gz
/usr/share/metainfo/org.skarvel.desktop.metainfo.xml
EOF
)
expect_lines "skarvel-desktop package contents" "$expected" "$contents"

# ---- lintian: every tag is a failure; docs/packaging.md explains any that had to stay
if ! lintian --info --pedantic --display-experimental --fail-on error,warning,info,pedantic \
  "$deb" "$desktop_deb" >"$work/lintian.log" 2>&1; then
  grep -v 'running with root privileges' "$work/lintian.log" >&2
  fail "lintian found the tags above"
fi

# ---- install into a private root; its empty database knows none of the dependencies, which
# the simulation above found on this machine
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# (Whatever this machine's dpkg configuration leaves out, such as manual pages in a slimmed
# image, is put back: the test looks at all of it.)
quiet dpkg --root="$root" --force-depends --path-include='*' --install "$deb" "$desktop_deb"
quiet dpkg --root="$root" --status skarvel skarvel-desktop
skarvel=$root/usr/bin/skarvel

out=$("$skarvel" --version) || fail "installed skarvel --version exited $?"
[[ $out =~ ^skarvel\ ${version//./\\.}\ \(.+,\ [0-9]{4}-[0-9]{2}-[0-9]{2}\)$ ]] ||
  fail "installed skarvel --version printed '$out'"

export MANPATH=$root/usr/share/man
expect_lines "man -w skarvel" "$root/usr/share/man/man1/skarvel.1.gz" "$(man -w skarvel)"
expect_lines "man -w 5 skarvel.toml" "$root/usr/share/man/man5/skarvel.toml.5.gz" \
  "$(man -w 5 skarvel.toml)"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l \
  "$root/usr/share/man/man1/skarvel.1.gz" "$root/usr/share/man/man5/skarvel.toml.5.gz" 2>&1 \
  >/dev/null) || fail "man could not render the pages"
[ -z "$warnings" ] || fail "man warns: $warnings"

# ---- completions from the installed files, driving the installed program
cat >"$work/skarvel.toml" <<'EOF'
[[target]]
name = "nas"
host = "nas.example.com"
dest = "/srv"
sources = ["~/Documents"]
EOF
complete_bash() { # words...; the last one is completed
  bash -c 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _skarvel
    printf "%s\n" "${COMPREPLY[@]}"' \
    "$root/usr/share/bash-completion/completions/skarvel" "$@"
}
expect_lines "bash: skarvel run --backend" "$(printf '%s\n' ssh rclone ftp s3 local)" \
  "$(complete_bash "$skarvel" run --backend '')"
expect_lines "bash: skarvel -c FILE list -t" nas \
  "$(complete_bash "$skarvel" -c "$work/skarvel.toml" list -t '')"
expect_lines "bash: skarvel secrets s" set "$(complete_bash "$skarvel" secrets s)"
out=$(fish --no-config -c "source $root/usr/share/fish/vendor_completions.d/skarvel.fish
  complete -C '$skarvel secrets set --field c'" | cut -f1)
expect_lines "fish: skarvel secrets set --field c" "$(printf '%s\n' crypt_password crypt_salt)" \
  "$out"
zsh -n "$root/usr/share/zsh/vendor-completions/_skarvel" || fail "zsh cannot parse _skarvel"

# ---- systemd user units. They name the program by its installed path, which here lies under
# the private root: a copy of each names that one.
units=$work/units
mkdir "$units"
for unit in skarvel-backup@.service skarvel-backup@.timer; do
  sed "s|/usr/bin/skarvel|$skarvel|" "$root/usr/lib/systemd/user/$unit" >"$units/$unit"
done
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# It also looks up the Documentation= pages, through MANPATH.
if ! systemd-analyze --user verify "$units/skarvel-backup@.service" \
  "$units/skarvel-backup@.timer" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify rejects the units"
fi
timer=$root/usr/lib/systemd/user/skarvel-backup@.timer
for setting in OnCalendar=daily Persistent=true 'RandomizedDelaySec=[1-9]'; do
  grep -q "^$setting" "$timer" || fail "the timer has no $setting"
done

# The service's command, as systemd would run it for a configuration file, backs it up: a
# folder to a local rclone destination, with the secret from the environment file.
service=$root/usr/lib/systemd/user/skarvel-backup@.service
grep -qx 'EnvironmentFile=-%h/.config/skarvel/env' "$service" ||
  fail "the service reads no optional %h/.config/skarvel/env"
exec_start=$(sed -n 's/^ExecStart=//p' "$service")
config=$work/home/.config/skarvel/skarvel.toml
mkdir -p "$work/home/Documents" "$(dirname "$config")"
echo report >"$work/home/Documents/report.txt"
cat >"$config" <<EOF
[[target]]
name = "usb"
backend = "rclone"
host = ""
dest = "$work/usb"
sources = ["$work/home/Documents"]
crypt_password = "env:SKARVEL_TEST_PASSPHRASE"
EOF
echo SKARVEL_TEST_PASSPHRASE=correct-horse >"$work/home/.config/skarvel/env"
instance=$(systemd-escape --path "$config")
[ "$(systemd-escape --unescape --path "$instance")" = "$config" ] ||
  fail "systemd-escape does not bring back $config"
read -r -a command <<<"${exec_start//%f/$config}"
command[0]=$skarvel
if ! (set -a && . "$work/home/.config/skarvel/env" && HOME=$work/home "${command[@]}") \
  >"$work/run.log" 2>&1; then
  cat "$work/run.log" >&2
  fail "the service's command '${command[*]}' failed"
fi
snapshots=$(set -a && . "$work/home/.config/skarvel/env" &&
  HOME=$work/home "$skarvel" -c "$config" list -t usb | grep -cE '[0-9]{4}-[0-9]{2}-[0-9]{2}T') ||
  true
[ "$snapshots" = 1 ] || fail "after the service's run, list shows $snapshots snapshots"

# ---- skarvel-desktop: its desktop entry and metadata as installed, and the schedules of the
# configuration above made into units that run the skarvel installed beside it (a user manager
# stands in as a shim: none runs here).
desktop-file-validate "$root/usr/share/applications/org.skarvel.desktop.desktop" ||
  fail "desktop-file-validate rejects the installed desktop entry"
quiet appstreamcli validate --pedantic --no-net \
  "$root/usr/share/metainfo/org.skarvel.desktop.metainfo.xml"
cat >>"$config" <<'EOF'

[[schedule]]
name = "nightly"
target = "usb"
frequency = "daily"
minute = 15
hour = 1
EOF
mkdir "$work/shims"
printf '#!/bin/sh\nexit 0\n' >"$work/shims/systemctl"
chmod +x "$work/shims/systemctl"
if ! out=$(HOME=$work/home XDG_CONFIG_HOME=$work/home/.config PATH=$work/shims:$PATH \
  "$root/usr/bin/skarvel-desktop" --apply-schedules -c "$config" 2>&1); then
  fail "installed skarvel-desktop --apply-schedules failed: $out"
fi
expect_lines "skarvel-desktop --apply-schedules: its program" \
  "skarvel program: $skarvel (installed beside skarvel-desktop)" "$(head -n 1 <<<"$out")"
service=$(ls "$work/home/.config/systemd/user/"skarvel-schedule-nightly-*.service 2>/dev/null) ||
  fail "skarvel-desktop --apply-schedules wrote no service: $out"
[ -z "$service" ] || expect_lines "the schedule's service" \
  "ExecStart=$skarvel -c $config -q run -t usb" "$(grep '^ExecStart=' "$service")"

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed"
