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
echo "bookworm libindi-dev libnova-dev libmicrohttpd-dev libcli11-dev nlohmann-json3-dev" \
    >"$cache/target-arm64-bookworm/.talvora-target"
out=$(TALVORA_TARGET_CACHE="$cache" scripts/target-root arm64 2>&1) &&
    fail "a root with only its stamp was taken: $out"
grep -q "is not made yet, or out of date" <<<"$out" || fail "a stamp-only root: $out"
echo "target_root_test: passed"
