#!/usr/bin/env bash
# scripts/target-root takes no cache that another user may write, and no target root that only
# its stamp calls whole (measured before: a group-writable cache with a planted log link was
# used, and a folder holding the stamp alone was taken for the root).
set -euo pipefail
cd "$(dirname "$0")/../.."
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
fail() { echo "target_root_test: $*" >&2; exit 1; }

chmod 0777 "$cache"
out=$(TALVORA_TARGET_CACHE="$cache" scripts/target-root arm64 2>&1) && fail "an open cache was used: $out"
grep -q "is not a folder of root's or" <<<"$out" || fail "an open cache: $out"

chmod 0755 "$cache"
mkdir "$cache/target-arm64-bookworm"
# The stamp the script itself writes, taken from it: the root is refused for its files alone.
stamp=$(sed -n '/^target_packages=(/,/)/p' scripts/target-root | tr -d '()\n' |
        sed 's/^target_packages=//; s/  */ /g; s/^ //; s/ $//')
echo "bookworm $stamp" >"$cache/target-arm64-bookworm/.talvora-target"
out=$(TALVORA_TARGET_CACHE="$cache" scripts/target-root arm64 2>&1) &&
    fail "a root with only its stamp was taken: $out"
grep -q "is not made yet, or out of date" <<<"$out" || fail "a stamp-only root: $out"
echo "target_root_test: passed"
