#!/bin/bash
# Runs inside the throwaway root of scripts/package-install-test.sh:
#   install-checks.sh DIR    (DIR holds quorvex-node.deb and sudo-rule.sh)
set -euo pipefail
dir=$1
deb=$dir/quorvex-node.deb
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive LC_ALL=C

failed=0
fail() { echo "install test: $*" >&2; failed=1; }

# Everything on this root that a package could leave behind: paths with type,
# mode and owner, plus the account databases. dpkg's and apt's own records and
# logs change with any install and are left out, and so are the lock file of
# adduser, sudo's time stamps and the marker that systemd's tools leave in /run
# (a tmpfs on a booted host).
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp \
      -o -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/debconf \
      -o -path /var/lib/apt -o -path /var/cache/apt -o -path /var/cache/ldconfig \
      -o -path /run/adduser -o -path /run/sudo -o -path /run/systemd/systemd-units-load \) -prune \
      -o -printf '%y %m %u:%g %p\n' | sort
  cat /etc/passwd /etc/group /etc/shadow /etc/gshadow
}

# expect PATH MODE OWNER[:GROUP]
expect() {
  local got
  got=$(stat -c '%a %U:%G' "$1" 2>/dev/null) || { fail "$1 is missing"; return; }
  [ "$got" = "$2 $3" ] || fail "$1 is \"$got\", want \"$2 $3\""
}

# The node's paths as the package leaves them; used to compare runs.
state() {
  for p in /var/lib/quorvex /var/lib/quorvex/effective /var/lib/quorvex/identity \
      /var/cache/quorvex /var/cache/quorvex/assets /var/cache/quorvex/preview \
      /run/quorvex /run/quorvex/health /etc/issue.d /etc/issue.d/kalvern-claim.conf \
      /etc/sudoers.d/quorvex-node /etc/default/quorvex-node; do
    stat -c '%n %a %U:%G' "$p" 2>&1
  done
  getent passwd quorvex
  id quorvex
  find /etc/systemd/system -name 'quorvex*' -printf '%p -> %l\n' | sort
}

# sudo wants to resolve this host's name.
grep -qsw "$(hostname)" /etc/hosts || echo "127.0.1.1 $(hostname)" >>/etc/hosts

before=$(snapshot)
getent passwd quorvex >/dev/null && fail "a quorvex user exists before the install"

echo "-- install"
dpkg -i "$deb" || { echo "install test: dpkg -i failed" >&2; exit 1; }

echo "-- users, directories, modes"
[ "$(getent passwd quorvex | cut -d: -f6,7)" = /var/lib/quorvex:/usr/sbin/nologin ] ||
  fail "quorvex account: $(getent passwd quorvex)"
[ "$(getent passwd quorvex | cut -d: -f3)" -lt 1000 ] || fail "quorvex is not a system user"
expect /var/lib/quorvex 750 quorvex:quorvex
expect /var/lib/quorvex/effective 750 quorvex:quorvex
expect /var/lib/quorvex/identity 700 quorvex:quorvex
expect /var/cache/quorvex 755 quorvex:quorvex
expect /var/cache/quorvex/assets 755 quorvex:quorvex
expect /var/cache/quorvex/preview 755 quorvex:quorvex
expect /run/quorvex 755 quorvex:quorvex
expect /run/quorvex/health 755 quorvex:quorvex
expect /etc/issue.d/kalvern-claim.conf 644 quorvex:quorvex
expect /etc/sudoers.d/quorvex-node 440 root:root
expect /etc/default/quorvex-node 644 root:root
expect /usr/bin/quorvex-node 755 root:root
expect /usr/lib/quorvex-node/tsp 755 root:root
expect /usr/lib/quorvex-node/quorvex-node-worker 755 root:root
grep -qx 'QUORVEX_HEALTH_PATH=/run/quorvex/health' /etc/default/quorvex-node ||
  fail "the environment file does not put telemetry on tmpfs"
# What the modes are for: the node's user writes its state, others read none
# of it, and the claim banner can be rewritten in place by enrolment.
runuser -u quorvex -- sh -c 'echo {} >/var/lib/quorvex/identity/probe && rm /var/lib/quorvex/identity/probe' ||
  fail "quorvex cannot write its identity directory"
runuser -u quorvex -- sh -c ': >/etc/issue.d/kalvern-claim.conf' || fail "quorvex cannot rewrite the claim banner"
runuser -u nobody -- ls /var/lib/quorvex >/dev/null 2>&1 && fail "other users can list /var/lib/quorvex"
runuser -u nobody -- ls /var/lib/quorvex/identity >/dev/null 2>&1 && fail "other users can list the identity directory"

echo "-- executable and its libraries"
set +e
usage=$(quorvex-node 2>&1)
rc=$?
set -e
[ $rc -eq 2 ] || fail "quorvex-node without a role exits $rc: $usage"
grep -q '^usage: quorvex-node <agent|ffmpeg {slug}|enrol>$' <<<"$usage" || fail "quorvex-node prints: $usage"
# The worker image: its libraries resolve, and it has none of the agent's.
set +e
usage=$(/usr/lib/quorvex-node/quorvex-node-worker 2>&1)
rc=$?
set -e
[ $rc -eq 2 ] || fail "the worker image without a role exits $rc: $usage"
ldd /usr/lib/quorvex-node/quorvex-node-worker | grep -E 'libcurl|libssl|libcrypto' &&
  fail "the worker image links the agent's libraries"
# The monitors' analyser: its libraries resolve and it reads its command
# line (a usage error exits 2).
set +e
usage=$(/usr/lib/quorvex-node/tsp -I file x -P analyze --json -O drop 2>&1)
rc=$?
set -e
[ $rc -eq 2 ] && grep -q '^\* Error: ' <<<"$usage" || fail "the analyser exits $rc: $usage"
command -v tsp >/dev/null && fail "the package put a tsp on PATH: $(command -v tsp)"

echo "-- units"
[ "$(systemctl is-enabled quorvex-node.service)" = enabled ] || fail "quorvex-node.service is not enabled"
[ "$(systemctl is-enabled quorvex-enrol.service)" = enabled ] || fail "quorvex-enrol.service is not enabled"
ln -s /lib/systemd/system/quorvex-ffmpeg@.service /tmp/quorvex-ffmpeg@news.service
if ! (cd /lib/systemd/system && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
    quorvex-node.service quorvex-enrol.service /tmp/quorvex-ffmpeg@news.service) 2>/tmp/verify.log ||
    grep quorvex /tmp/verify.log; then
  cat /tmp/verify.log >&2
  fail "systemd-analyze verify on the installed units"
fi
rm -f /tmp/quorvex-ffmpeg@news.service
grep -qx 'ExecStart=/usr/bin/quorvex-node ffmpeg %i' /lib/systemd/system/quorvex-ffmpeg@.service ||
  fail "the channel template does not run the worker of its instance"
grep -qx 'Environment=TSDUCK_BIN=/usr/lib/quorvex-node/tsp' /lib/systemd/system/quorvex-node.service ||
  fail "the agent unit does not name the node's analyser"

echo "-- sudo rule as installed"
visudo -c >/dev/null || fail "visudo rejects the installed sudo configuration"
bash "$dir/sudo-rule.sh" installed || fail "sudo rule cases"
# The agent's own call, carried out: systemctl replaced for a moment by a
# recorder, so that sudo really runs it as root.
mv /usr/bin/systemctl /tmp/systemctl.real
printf '#!/bin/sh\necho "$(id -u) $*" >>/tmp/sudo-ran.log\n' >/usr/bin/systemctl
chmod 0755 /usr/bin/systemctl
runuser -u quorvex -- sudo -n systemctl restart quorvex-ffmpeg@news.service >/dev/null 2>&1 ||
  fail "quorvex cannot run sudo systemctl restart quorvex-ffmpeg@news.service"
runuser -u quorvex -- sudo -n systemctl stop quorvex-ffmpeg@news.service ssh.service >/dev/null 2>&1 &&
  fail "quorvex can run sudo systemctl stop on two units"
[ "$(cat /tmp/sudo-ran.log 2>/dev/null)" = "0 restart quorvex-ffmpeg@news.service" ] ||
  fail "sudo ran: $(cat /tmp/sudo-ran.log 2>/dev/null)"
mv /tmp/systemctl.real /usr/bin/systemctl
rm -f /tmp/sudo-ran.log

# From here on the maintainer scripts see a booted systemd: /run/systemd/system
# exists and systemctl (first on dpkg's PATH) records what it is asked.
# The root's policy-rc.d forbids every service action; set it aside.
mkdir -p /run/systemd/system
mv /usr/sbin/policy-rc.d /tmp/policy-rc.d
printf '#!/bin/sh\necho "$*" >>/tmp/systemctl.log\n' >/usr/local/sbin/systemctl
chmod 0755 /usr/local/sbin/systemctl
: >/tmp/systemctl.log

echo "-- maintainer scripts again (reinstall, reconfigure)"
# Data and settings of a running node must survive, the state stay the same.
echo 'QUORVEX_CONTROL_PLANE_URL=https://cp.example.net' >>/etc/default/quorvex-node
runuser -u quorvex -- sh -c 'echo "{}" >/var/lib/quorvex/identity/node.json; echo "{}" >/var/lib/quorvex/desired.json'
first=$(state)
dpkg -i "$deb" >/dev/null || fail "reinstall failed"
dpkg-reconfigure quorvex-node || fail "reconfigure failed"
[ "$(state)" = "$first" ] || { diff <(echo "$first") <(state) >&2; fail "a second run of the maintainer scripts changed the state"; }
[ -f /var/lib/quorvex/identity/node.json ] && [ -f /var/lib/quorvex/desired.json ] || fail "reinstall lost the node's data"
grep -qx 'QUORVEX_CONTROL_PLANE_URL=https://cp.example.net' /etc/default/quorvex-node || fail "reinstall lost the edited environment file"
# An upgrade reloads the units and restarts a running agent, and stops nothing:
# the channels stay on air.
grep -qx -- '--system daemon-reload' /tmp/systemctl.log || fail "upgrade does not reload the units: $(cat /tmp/systemctl.log)"
grep -qx 'try-restart quorvex-node.service' /tmp/systemctl.log || fail "upgrade does not restart the agent: $(cat /tmp/systemctl.log)"
grep -q 'stop' /tmp/systemctl.log && fail "upgrade stops units: $(cat /tmp/systemctl.log)"
: >/tmp/systemctl.log

echo "-- remove"
dpkg -r quorvex-node || fail "dpkg -r failed"
[ -e /usr/bin/quorvex-node ] && fail "the executable is left after remove"
[ -e /lib/systemd/system/quorvex-node.service ] && fail "the agent unit is left after remove"
[ -f /var/lib/quorvex/identity/node.json ] || fail "remove deleted the node's identity (only purge may)"
[ -f /etc/default/quorvex-node ] || fail "remove deleted the conffile (only purge may)"
# The agent stops first, so that it cannot start channels again, then every
# channel.
[ "$(grep stop /tmp/systemctl.log)" = "stop quorvex-node.service quorvex-enrol.service
stop quorvex-ffmpeg@*.service" ] || fail "remove stops: $(grep stop /tmp/systemctl.log)"
rm -f /usr/local/sbin/systemctl /tmp/systemctl.log
rmdir /run/systemd/system
mv /tmp/policy-rc.d /usr/sbin/policy-rc.d

echo "-- purge"
dpkg -P quorvex-node || fail "dpkg -P failed"
after=$(snapshot)
if [ "$after" != "$before" ]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "purge left files or accounts behind"
fi
dpkg -P quorvex-node >/dev/null 2>&1 || fail "a second purge fails"

if [ $failed -ne 0 ]; then
  echo "install test: FAILED" >&2
  exit 1
fi
echo "install test: install, reinstall, remove and purge pass"
