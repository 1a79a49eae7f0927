# shellcheck shell=bash disable=SC2034 # the lists are for the scripts that source this file
# Installs the Debian packages a build or a test run needs, when missing.
# Sourced by scripts/run and scripts/test; needs root (or sudo) only when
# something is actually missing.

# The packages whose binaries or files are already there are skipped, so a
# ready machine never calls apt-get.
zarvelin_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  echo "${missing[@]}"
}

zarvelin_install() {
  local missing
  missing=$(zarvelin_missing_packages "$@")
  [ -z "$missing" ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "installing: $missing" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2
  # shellcheck disable=SC2086
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >&2
}

# One list per purpose; the README's dependency table says why each is there.
ZARVELIN_BUILD_PACKAGES=(cmake g++ make)

# The unit tests, and the console's frames checked against a terminal
# emulator library.
ZARVELIN_UNIT_TEST_PACKAGES=(libgtest-dev libvterm-dev)

# The end-to-end tests: the real program in a real terminal; strace watches
# the walk's I/O threads; unshare (util-linux) and useradd (passwd) set
# up private mounts and other users.
ZARVELIN_E2E_TEST_PACKAGES=(python3 tmux strace util-linux passwd)

# A FUSE file system that delays, hangs or fails requests, for tests of slow
# and hung directories and the share benchmark.
ZARVELIN_FUSE_PACKAGES=(fuse3 libfuse3-dev pkg-config)

# Terminals the end-to-end tests of the scroll-back and of resizes run the
# program in (xterm's keys are pressed through XTEST; kitty draws with
# software OpenGL), and those the emulator benchmark adds.
ZARVELIN_TERMINAL_PACKAGES=(screen xvfb xterm kitty libxtst6 libgl1 libgl1-mesa-dri alacritty rxvt-unicode
  stterm)

# The Windows build, cross-compiled, with GoogleTest's sources for its unit
# tests, run under Wine.
ZARVELIN_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 googletest wine64 wine)

# The benchmark's peers and its driver, compiled on every run.
ZARVELIN_BENCH_PACKAGES=(bfs fd-find findutils gcc libc6-dev)

ZARVELIN_FORMAT_PACKAGES=(clang-format)

# scripts/release: the Debian package (its Build-Depends, debhelper and the
# checks of the result, the manual page's among them), the Windows build and
# the zip.
ZARVELIN_RELEASE_PACKAGES=("${ZARVELIN_BUILD_PACKAGES[@]}" "${ZARVELIN_UNIT_TEST_PACKAGES[@]}" git debhelper
  dpkg-dev lintian blhc mandoc groff-base g++-mingw-w64-x86-64 zip)

# The release packages' tests: the installed manual (man-db), hardening-check
# (devscripts), the clean Debian 12 build and its autopkgtest (debootstrap,
# autopkgtest), the archives built again under another clock (faketime).
ZARVELIN_PACKAGE_TEST_PACKAGES=(man-db devscripts debootstrap autopkgtest faketime)
