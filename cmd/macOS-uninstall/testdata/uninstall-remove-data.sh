#!/bin/bash
set -e
STATUS_FILE='/tmp/vantle-agent-uninstall.AbC123/vantle-agent-uninstall-status.txt'
update_status() {
  printf '%s\n' "$1" > "$STATUS_FILE"
}
PATH='/usr/sbin:/usr/bin:/sbin:/bin'
export LC_ALL=C
umask 022
PKILL='/usr/bin/pkill'
PGREP='/usr/bin/pgrep'
SYSTEMCTL='/usr/bin/systemctl'
RM='/usr/bin/rm'
IP='/usr/sbin/ip'
GUI_NAME='vantle-agent-gu'
DAEMON_NAME='vantle-agent-da'
RESOLVER_MARKER='# vantle-agent tunnel DNS'
SKIPPED=''
remove_path() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  local parent="${1%/*}"
  [ -n "$parent" ] || parent=/
  if [ -L "$parent" ] || [ "$(stat -c %u -- "$parent" 2>/dev/null)" != 0 ]; then
    SKIPPED="$SKIPPED $1"
    update_status "Skipped $1: its folder is a link or not owned by root."
    return 0
  fi
  "$RM" -rf --one-file-system -- "$1"
}
wait_stopped() {
  local n="$1"
  while [ "$n" -gt 0 ] && "$PGREP" -x "$GUI_NAME|$DAEMON_NAME" >/dev/null 2>&1; do
    sleep 0.25
    n=$((n - 1))
  done
}
remove_device() {
  if "$IP" link show dev "$1" >/dev/null 2>&1; then
    "$IP" link delete dev "$1"
  fi
}
remove_unreachable() {
  local n=8 route
  while [ "$n" -gt 0 ]; do
    route=$("$IP" -6 route show type unreachable exact "$1" 2>/dev/null) || break
    [[ "$route" =~ metric\ ([0-9]+) ]] || break
    "$IP" -6 route del unreachable "$1" dev lo metric "${BASH_REMATCH[1]}"
    n=$((n - 1))
  done
}
restore_resolver() {
  local first=''
  [ -e "$2" ] || [ -L "$2" ] || return 0
  if [ -f "$1" ] && [ ! -L "$1" ] && [ -f "$2" ] && [ ! -L "$2" ]; then
    IFS= read -r first < "$1" || true
  fi
  if [ "$first" = "$RESOLVER_MARKER" ]; then
    mv -f -- "$2" "$1"
  else
    remove_path "$2"
  fi
}
update_status "Stopping VantleAgent processes..."
"$PKILL" -x "$GUI_NAME" 2>/dev/null || true
"$PKILL" -x "$DAEMON_NAME" 2>/dev/null || true
wait_stopped 40
"$PKILL" -KILL -x "$GUI_NAME" 2>/dev/null || true
"$PKILL" -KILL -x "$DAEMON_NAME" 2>/dev/null || true
wait_stopped 8
JOB_PATH='/etc/systemd/system/vantle-agent.service'
if [ -f "$JOB_PATH" ] || [ -L "$JOB_PATH" ]; then
  update_status "Booting out launch daemon..."
  if [ -d '/run/systemd/system' ]; then
    "$SYSTEMCTL" disable --now 'vantle-agent.service' 2>/dev/null || true
  fi
  if "$PGREP" -x "$DAEMON_NAME" >/dev/null 2>&1; then
    update_status 'Could not stop the VantleAgent service.'
    exit 1
  fi
  remove_path "$JOB_PATH"
  if [ -d '/run/systemd/system' ]; then
    "$SYSTEMCTL" daemon-reload 2>/dev/null || true
  fi
fi
if [ -e '/usr/local/bin/vantle-agent-gui' ] || [ -L '/usr/local/bin/vantle-agent-gui' ]; then
  update_status 'Removing /usr/local/bin/vantle-agent-gui...'
  remove_path '/usr/local/bin/vantle-agent-gui'
fi
if [ -e '/usr/local/bin/vantle-agent-daemon' ] || [ -L '/usr/local/bin/vantle-agent-daemon' ]; then
  update_status 'Removing /usr/local/bin/vantle-agent-daemon...'
  remove_path '/usr/local/bin/vantle-agent-daemon'
fi
if [ -e '/etc/xdg/autostart/vantle-agent-gui.desktop' ] || [ -L '/etc/xdg/autostart/vantle-agent-gui.desktop' ]; then
  update_status 'Removing /etc/xdg/autostart/vantle-agent-gui.desktop...'
  remove_path '/etc/xdg/autostart/vantle-agent-gui.desktop'
fi
update_status "Removing VantleAgent support files..."
remove_path '/var/lib/vantle-agent'
remove_path '/var/log/vantle-agent'
remove_path '/run/vantle-agent'
remove_path '/tmp/.dp/dht-datastore'
remove_path '/tmp/.cp/dht-datastore'
update_status "Removing VantleAgent network settings..."
remove_device 'dp-tun0'
remove_device 'cp-tun0'
remove_unreachable '::/1'
remove_unreachable '8000::/1'
restore_resolver '/etc/resolv.conf' '/etc/resolv-vantle-agernt.conf.buk'
if [ -n "$SKIPPED" ]; then
  update_status "Uninstall VantleAgent complete. Not removed, as a link or not root's:$SKIPPED"
else
  update_status "Uninstall VantleAgent complete."
fi
