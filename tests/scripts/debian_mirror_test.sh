#!/usr/bin/env bash
# scripts/debian-mirror against throwaway roots with each apt layout: the one-line
# sources.list alone (what Debian's installer writes), deb822 alone, a third-party source that
# sorts before Debian's, both layouts, none, and the user's own mirror.
#   debian_mirror_test.sh SCRIPT
set -uo pipefail
script=${1:?usage: debian_mirror_test.sh SCRIPT}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# layout NAME: a fresh root with os-release of bookworm
layout() {
    root=$work/$1
    mkdir -p "$root/etc/apt/sources.list.d"
    echo 'VERSION_CODENAME=bookworm' >"$root/etc/os-release"
}
expect() {  # expect NAME WANTED [ENV...]
    local name=$1 wanted=$2
    shift 2
    local got
    got=$(env "$@" "$script" "$work/$name" 2>"$work/$name.err")
    local code=$?
    if [ $code -eq 0 ] && [ "$got" = "$wanted" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED $name: wanted '$wanted', got '$got' (exit $code): $(cat "$work/$name.err")"
    fi
}

layout one-line
cat >"$root/etc/apt/sources.list" <<'LIST'
# deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_]/ bookworm main
deb http://ftp.example.org/debian/ bookworm main non-free-firmware
deb-src http://ftp.example.org/debian/ bookworm main
deb http://security.debian.org/debian-security bookworm-security main
deb http://ftp.example.org/debian/ bookworm-updates main
LIST
expect one-line http://ftp.example.org/debian

layout deb822
cat >"$root/etc/apt/sources.list.d/debian.sources" <<'LIST'
Types: deb
URIs: http://deb.example.net/debian-security
Suites: bookworm-security
Components: main

Types: deb deb-src
URIs: http://deb.example.net/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
LIST
expect deb822 http://deb.example.net/debian

layout third-party-first
cat >"$root/etc/apt/sources.list.d/aaa-browser.sources" <<'LIST'
Types: deb
URIs: https://browser.example.com/linux/deb/
Suites: stable
Components: main
LIST
cat >"$root/etc/apt/sources.list.d/aaa-browser.list" <<'LIST'
deb [arch=amd64 signed-by=/usr/share/keyrings/browser.gpg] https://browser.example.com/deb stable main
LIST
cat >"$root/etc/apt/sources.list.d/mirror.sources" <<'LIST'
Types: deb
URIs: http://mirror.example.org/debian/
Suites: bookworm
Components: main
LIST
expect third-party-first http://mirror.example.org/debian

layout disabled-and-options
cat >"$root/etc/apt/sources.list.d/old.sources" <<'LIST'
Enabled: no
Types: deb
URIs: http://old.example.org/debian
Suites: bookworm
Components: main
LIST
cat >"$root/etc/apt/sources.list" <<'LIST'
deb [arch=amd64,arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://opt.example.org/debian bookworm main
LIST
expect disabled-and-options http://opt.example.org/debian

layout none
expect none http://deb.debian.org/debian
grep -q "set TALVORA_TARGET_MIRROR" "$work/none.err" || {
    failed=$((failed + 1))
    echo "FAILED none: no sentence on standard error"
}

layout own
expect own http://own.example.org/debian TALVORA_TARGET_MIRROR=http://own.example.org/debian

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
