#!/usr/bin/env bash
# Installs every Debian package that building, running, testing, fuzzing and
# benchmarking Kestrav needs. Safe to run again; run as root or through sudo.
set -euo pipefail

packages=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  # libraries
  libfmt-dev libexpected-dev nlohmann-json3-dev libutfcpp-dev libssl-dev
  libcurl4-openssl-dev libasio-dev libgtest-dev libgmock-dev ca-certificates
  libsecret-1-dev
  # the updater: signature checks and release archives
  libsodium-dev libarchive-dev
  # tools the programs start, and that the tests drive
  lsof procps curl python3 iproute2 util-linux nftables
  # desktop tools the application starts: the port-80 prompt, privilege,
  # opening URLs, the clipboard
  zenity pkexec xdg-utils xclip
  # update tests sign releases with minisign; the command-line link tests
  # start login shells
  minisign zsh
  # the update tests watch, with strace, the new installation reach the disk
  strace
  # the Secret Service that keeps the sign-in session; the tests run their
  # own session bus and keyring
  dbus dbus-daemon gnome-keyring
  # the desktop shell: windows, status icon, embedded pages
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # desktop tests: a virtual display with a window manager and a tray host,
  # input and window queries, screenshots
  xvfb openbox trayer xdotool x11-utils imagemagick
  # page tests: Debian's browser, driven headless by playwright-core
  chromium
  # the status item as a StatusNotifierItem: its menu over D-Bus, and the
  # SVG loader for its symbolic icon
  libdbusmenu-glib-dev librsvg2-common libx11-dev
  # status item tests on real panels: Xfce's panel with its status tray, and
  # a Wayland session (sway, waybar's tray, XWayland for the application)
  # driven by a virtual pointer (libwayland-dev builds it), wtype and grim;
  # xhost lets the tests' root processes onto XWayland
  xfce4-panel sway waybar xwayland libwayland-dev wtype grim x11-xserver-utils
  # benchmarks
  wrk nginx-light hyperfine linux-perf haproxy
)

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

# The page tests run on node with npm; a node from elsewhere is kept.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page tests' npm packages, exactly as locked. playwright-core drives
# Debian's chromium and never downloads a browser of its own.
# Skipped when the lock file has not changed since the last install.
cd "$(dirname "$0")/../tests/ui"
if ! cmp -s package-lock.json node_modules/.installed-lock.json; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock.json
fi
