#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every folder at the top of the tree that git keeps has its row in the
# table of docs/layout.md. Skipped (77) outside a git checkout, where what
# is kept cannot be told from what a build left.
# Usage: layout_test.sh SOURCE_DIR
set -euo pipefail
root="$1"
files="$(git -C "$root" ls-files 2>/dev/null)" || exit 77
[ -n "$files" ] || exit 77
status=0
while read -r folder; do
  if ! grep -qF "| \`$folder/\` |" "$root/docs/layout.md"; then
    echo "docs/layout.md has no row for $folder/" >&2
    status=1
  fi
done < <(grep / <<<"$files" | cut -d/ -f1 | sort -u)
exit $status
