#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every package of every group of scripts/setup-deps is named in
# docs/building.md, which says why each is there; an unknown group is a
# usage error.
# Usage: setup_deps_test.sh SOURCE_DIR
set -euo pipefail
root="$1"
doc="$root/docs/building.md"
status=0
for group in build python test fuzz bench bench-files; do
  while read -r package; do
    if ! grep -qF "\`$package\`" "$doc"; then
      echo "setup-deps $group: $package is not named in docs/building.md" >&2
      status=1
    fi
  done < <("$root/scripts/setup-deps" --list "$group")
done
if "$root/scripts/setup-deps" --list no-such-group >/dev/null 2>&1; then
  echo "setup-deps took an unknown group" >&2
  status=1
fi
exit $status
