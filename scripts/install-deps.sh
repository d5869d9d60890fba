#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet, idempotent, and
# fast when everything is already present (one dpkg query, no apt call).
#
#   scripts/install-deps.sh            the Linux build and its tests
#   scripts/install-deps.sh --windows  also the Windows cross build and Wine
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev nats-server
  libcurl4-openssl-dev libssl-dev libsodium-dev
  # The NATS client's TLS test makes a throwaway CA and server certificate with it.
  openssl
  # The system's root certificates, which TLS to a NATS server trusts (and a test checks).
  ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  # The naming check (scripts/check-names.sh); clang-tidy 14 cannot read the C++23 code.
  clang-tidy-16
  xdg-utils procps curl
  chromium
  # The dashboard's screenshots show Chinese text; Debian's chromium has no CJK font.
  fonts-wqy-microhei
)

# The Windows build: mingw-w64 (posix threads), the tools that build its C libraries
# from Debian's source packages (scripts/build-win-deps.sh), and Wine with a virtual
# display to run the x86-64 build. Never wine32 or the i386 architecture: 32-bit
# programs cannot run on the build machines.
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  dpkg-dev tcl autoconf automake libtool perl
  wine64 wine xvfb imagemagick xdotool
)
if [[ "${1:-}" == "--windows" ]]; then
  PACKAGES+=("${WINDOWS_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The SDK's tests use node:test's mocked timers (Node 20.4 or later); Debian 12's own
# nodejs is older, so the machine's Node is used and checked here.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=4)?0:1)' 2>/dev/null; then
  echo "Node.js 20.4 or later is needed on PATH for the SDK and browser tests" >&2
  exit 1
fi

# playwright-core drives Debian's chromium in the browser tests; it downloads no browser.
cd "$(dirname "$0")/.."
deps_of() { node -p 'const p=require(process.argv[1]).packages; JSON.stringify(Object.keys(p).filter(k=>k).sort().map(k=>[k,p[k].version]))' "$1"; }
if [[ ! -f node_modules/.package-lock.json ]] || [[ "$(deps_of ./package-lock.json)" != "$(deps_of ./node_modules/.package-lock.json)" ]]; then
  npm ci --silent --no-audit --no-fund >/dev/null
fi
