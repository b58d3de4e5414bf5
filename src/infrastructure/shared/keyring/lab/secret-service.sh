#!/bin/sh
# A throwaway Secret Service for the vault tests. Run it under
#   dbus-run-session -- sh secret-service.sh
# with HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR pointing at a private folder.
# It creates and unlocks a login keyring with a fixed password, prints the
# session bus address on one line and then waits until its standard input
# closes; dbus-run-session then ends the bus and gnome-keyring with it.
set -eu
printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
