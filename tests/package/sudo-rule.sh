#!/usr/bin/env bash
# Checks what the package's sudo rule lets the node's user run, with the real
# sudo asked through "sudo -l" (its own policy check, nothing is executed).
#   sudo-rule.sh installed               rule and user installed on this root
#   sudo-rule.sh isolated RULE [--expect-fault]
#       RULE in a private mount namespace: the host's /etc/sudoers with RULE
#       as the only file of /etc/sudoers.d and a quorvex user added to copies
#       of /etc/passwd, /etc/group and /etc/shadow; the host itself is not
#       changed. --expect-fault inverts the verdict: the run passes only if a
#       case that must be refused is accepted, which shows that the cases
#       catch a faulty rule.
set -euo pipefail

user=quorvex

run_cases() {
  local failed=0
  # check VERDICT USER ARGS...: what USER may run through "sudo systemctl".
  check() {
    local want=$1 who=$2; shift 2
    local out got
    # The agent runs "sudo systemctl <verb> <unit>", the name resolved by
    # sudo's secure_path; -n: never wait for a password.
    # The node's user asks itself, through PAM as the agent would; for other
    # users root asks on their behalf (they could not list without a password).
    local ask=(runuser -u "$who" -- sudo -n -l)
    [ "$who" = "$user" ] || ask=(sudo -n -U "$who" -l)
    if out=$("${ask[@]}" systemctl "$@" 2>&1); then
      got=accept
    else
      got=refuse
      # A refusal is silent; any message means sudo itself failed.
      [ -z "$out" ] || got="error: $out"
    fi
    if [ "$got" != "$want" ]; then
      printf 'sudo rule: %s runs systemctl%s: want %s, got %s\n' "$who" "$(printf ' %q' "$@")" "$want" "$got" >&2
      failed=1
    fi
  }
  # Every verb the agent uses, on slugs made of each allowed character class.
  check accept $user start quorvex-ffmpeg@news.service
  check accept $user stop quorvex-ffmpeg@news.service
  check accept $user restart quorvex-ffmpeg@news.service
  check accept $user reset-failed quorvex-ffmpeg@news.service
  check accept $user start quorvex-ffmpeg@BBC-One_HD.2.service
  check accept $user restart quorvex-ffmpeg@7.service
  # An extra unit, as a second argument or hidden in one with a blank.
  check refuse $user stop quorvex-ffmpeg@news.service ssh.service
  check refuse $user stop 'quorvex-ffmpeg@news.service ssh.service'
  check refuse $user stop quorvex-ffmpeg@news.service quorvex-ffmpeg@sport.service
  # Other verbs, verbs spelt differently, and options.
  check refuse $user enable quorvex-ffmpeg@news.service
  check refuse $user mask quorvex-ffmpeg@news.service
  check refuse $user kill quorvex-ffmpeg@news.service
  check refuse $user edit quorvex-ffmpeg@news.service
  check refuse $user Start quorvex-ffmpeg@news.service
  check refuse $user start --now quorvex-ffmpeg@news.service
  check refuse $user start quorvex-ffmpeg@news.service --no-block
  check refuse $user -H root@example.net start quorvex-ffmpeg@news.service
  check refuse $user start
  check refuse $user
  # Other unit names.
  check refuse $user start ssh.service
  check refuse $user start quorvex-node.service
  check refuse $user start quorvex-ffmpeg@.service
  check refuse $user start quorvex-ffmpeg@news.socket
  check refuse $user start quorvex-ffmpeg@news.service.d
  check refuse $user start quorvex-ffmpeg@news
  check refuse $user start quorvex-ffmpeg@news_service
  check refuse $user start xquorvex-ffmpeg@news.service
  check refuse $user start 'quorvex-ffmpeg@*.service'
  check refuse $user start quorvex-ffmpeg@../../ssh.service
  check refuse $user start $'quorvex-ffmpeg@news\n.service'
  check refuse $user start 'quorvex-ffmpeg@nèws.service'
  # The rule belongs to the node's user alone.
  check refuse nobody start quorvex-ffmpeg@news.service
  # Nothing but systemctl.
  if runuser -u $user -- sudo -n -l /bin/sh -c id >/dev/null 2>&1; then
    echo "sudo rule: $user may run /bin/sh" >&2
    failed=1
  fi
  return $failed
}

case "${1:-}" in
  installed)
    run_cases
    echo "sudo rule: all cases pass"
    ;;
  isolated)
    rule=$(realpath "$2")
    expect_fault=${3:-}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/sudoers.d"
    install -m 0440 "$rule" "$work/sudoers.d/quorvex-node"
    cp /etc/passwd "$work/passwd"
    cp /etc/group "$work/group"
    cp /etc/shadow "$work/shadow"
    echo "$user:*:19000:0:99999:7:::" >>"$work/shadow"
    echo "$user:x:64999:" >>"$work/group"
    echo "$user:x:64999:64999:Quorvex node agent:/var/lib/quorvex:/usr/sbin/nologin" >>"$work/passwd"
    unshare --mount --propagation private bash -c '
      set -e
      mount --bind "$1/sudoers.d" /etc/sudoers.d
      mount --bind "$1/passwd" /etc/passwd
      mount --bind "$1/group" /etc/group
      mount --bind "$1/shadow" /etc/shadow
      exec "$2" run-cases' _ "$work" "$(realpath "$0")" 2>"$work/errors" && rc=0 || rc=$?
    cat "$work/errors" >&2
    if [ "$expect_fault" = --expect-fault ]; then
      # Caught means: a refused case was accepted, not that sudo broke.
      if [ $rc -eq 0 ] || ! grep -q 'want refuse, got accept' "$work/errors"; then
        echo "sudo rule: the cases did not catch the faulty rule $2" >&2
        exit 1
      fi
      echo "sudo rule: the faulty rule is caught (as expected)"
    else
      [ $rc -eq 0 ] || exit 1
      echo "sudo rule: all cases pass"
    fi
    ;;
  run-cases)
    run_cases
    ;;
  *)
    echo "usage: sudo-rule.sh installed | isolated RULE [--expect-fault]" >&2
    exit 2
    ;;
esac
