#!/usr/bin/env bash
# Every folder of the repository's top level (hidden ones aside), and every folder of cmpi/ and support/,
# is in README.md's folder table, so that a new reader finds each component there.
set -uo pipefail
cd "$(dirname "$0")/../.."
table=$(grep -E '^\| `' README.md)
missing=0
for folder in $(git ls-files | sed -n 's|^\([^./][^/]*\)/.*|\1|p' | sort -u) \
              $(git ls-files cmpi support | sed -n 's|^\([^/]*/[^/]*\)/.*|\1|p' | sort -u); do
  if ! grep -qF "\`$folder/" <<<"$table"; then
    echo "README.md's folder table does not name $folder/"
    missing=1
  fi
done
exit $missing
