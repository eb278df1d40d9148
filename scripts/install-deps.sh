#!/usr/bin/env bash
# Installs everything skarvel needs to build, run and test on Debian 12 (run as root).
set -euo pipefail
packages=(
  # build
  cmake ninja-build g++ pkg-config git
  libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libsecret-1-dev libfmt-dev libgtest-dev
  # the desktop window (desktop/), and its screenshots (scripts/screenshots.sh)
  qt6-base-dev xvfb xauth
  # lint (scripts/lint.sh)
  clang-format-16 clang-tidy-16
  # fuzzing (scripts/fuzz.sh): clang and its libFuzzer runtime
  clang-16 libclang-rt-16-dev
  # tools the program drives
  rsync openssh-client rclone curl libnotify-bin
  # read-only views of snapshots (skarvel mount)
  fuse3 sshfs
  # services the tests start
  openssh-server python3-pyftpdlib gnome-keyring libsecret-tools dbus dbus-bin
  # a private Ceph cluster with an S3 gateway (tests/support/ceph.sh): uuidgen and ss too
  ceph-mon ceph-osd radosgw uuid-runtime iproute2
  # a real exFAT disk (FUSE on a loop device) for the case-folding tests
  exfatprogs exfat-fuse
  # copy-on-write snapshots on btrfs destinations, and the btrfs loop disks of their tests
  btrfs-progs
  # the ACLs of the trees that the fidelity tests back up and restore (setfacl)
  acl
  # every program a command starts, traced (tests/e2e/hostile_test.cpp), and counted
  # (tests/e2e/rclone_children_test.cpp, bench/children.sh)
  strace
  # manual pages, the Debian package and its checks (tests/package, tests/e2e/docs_test.cpp)
  scdoc gzip dpkg-dev lintian man-db systemd zsh fish
  # skarvel-desktop: Qt 6 Widgets, a display server for its screenshots, and the checks of its
  # desktop entry and AppStream metadata
  qt6-base-dev xvfb xauth appstream desktop-file-utils
  # the local times of schedules, tested in a zone with daylight saving time
  tzdata
  # the real programs of the hook tests: sqlite3's .backup, and a private PostgreSQL cluster
  # (initdb, pg_ctl, pg_dump, pg_restore, psql)
  sqlite3 postgresql
)
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
