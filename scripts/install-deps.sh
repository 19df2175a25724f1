#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that building, running and testing Varno need,
# skipping those already present.  "bench" adds the benchmark's peers.
# qt6-charts-dev draws the counters window's chart; Debian 12's package lacks
# its dependency on libqt6opengl6-dev, without which CMake cannot find it.
# xclip reads what the counters window copies, for the desktop test; dunst
# is the notification service the quota notices are tested against.
# libsqlite3-dev keeps the traffic history: a proven file format that
# survives crashes and power cuts, and that other tools can read.
# libcpp-httplib-dev serves varno-exporter's HTTP; prometheus (its server and
# promtool) is what the exporter's tests scrape it with; systemd's
# systemd-analyze checks its user unit in the package test. debconf asks the
# package's capture question; the package test answers it.
set -eu

PACKAGES="
  g++ cmake ninja-build make pkg-config
  libgtest-dev
  qt6-base-dev qt6-qpa-plugins
  qt6-charts-dev libqt6opengl6-dev
  libpcap-dev
  libsqlite3-dev
  libcap2-bin
  iproute2 procps util-linux
  python3
  xvfb xdotool trayer x11-utils imagemagick fonts-dejavu-core xclip dunst dbus-daemon
  clang libclang-rt-dev
  dpkg-dev lintian adduser passwd dex binutils debconf
  libcpp-httplib-dev prometheus systemd
"
if [ "${1:-}" = "bench" ]; then
  PACKAGES="$PACKAGES tcpreplay pmacct time"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages:$missing" >&2
  echo "Run as root, or: sudo apt-get install$missing" >&2
  exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# prometheus is a service: its package would start it on port 9090 and
# enable it at boot. The tests start servers of their own, so a build
# machine gets the programs only: a policy-rc.d that refuses every start
# while it is installed (unless the machine has one already), and the boot
# unit disabled.
server=""
others=""
for p in $missing; do
  if [ "$p" = prometheus ]; then server=$p; else others="$others $p"; fi
done
if [ -n "$others" ]; then
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $others
fi
if [ -n "$server" ]; then
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -q --no-install-recommends "$server"
  if command -v systemctl >/dev/null; then
    systemctl disable prometheus.service || true
    if [ -d /run/systemd/system ]; then systemctl stop prometheus.service || true; fi
  fi
fi
