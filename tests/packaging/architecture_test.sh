#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/architecture.md stays a true map as the tree moves: every file, folder and function it
# names is there, it gives every folder of the tree's top level and of platform/ and idl/ a
# line, and README.md points to it.
source "$(dirname "$0")/lib.sh"

map=$PLOVEX_SOURCE_DIR/docs/architecture.md
cd "$PLOVEX_SOURCE_DIR"

# The paths: words with a folder and a file name or a trailing slash, from a folder of the tree.
while IFS= read -r path; do
  top=${path%%/*}
  [ -d "$top" ] || continue  # not a path of this tree ("NAME/..." in prose)
  [ -e "$path" ] || fail "docs/architecture.md names $path, which is not in the tree"
done < <(grep -o -E '[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*/([A-Za-z0-9_-]+\.[a-z]+)?' "$map" \
           | grep -v -E '^\.|//' | sort -u)

folders=$(find . platform idl -mindepth 1 -maxdepth 1 -type d ! -name '.*' ! -name build \
            ! -name 'build-*' | sed 's|^\./||' | sort -u)
while IFS= read -r folder; do
  grep -q -F "$folder/" "$map" || fail "docs/architecture.md says nothing of $folder/"
done <<<"$folders"

# The functions it names, as `Class::method` or `aFunction`, are defined or declared in the
# sources (the generated example:: classes are made in the build tree).
while IFS= read -r name; do
  name=${name%"()"}
  if [[ $name == *::* ]]; then
    grep -r -q -F --include='*.cc' --include='*.h' -- "$name(" . \
      || fail "docs/architecture.md names $name, which no source defines"
  else
    grep -r -q -w --include='*.cc' --include='*.h' -- "$name" . \
      || fail "docs/architecture.md names $name, which no source has"
  fi
done < <(grep -o -E '`[A-Za-z_][A-Za-z0-9_:]*(\(\))?`' "$map" | tr -d '`' \
           | grep -E '::|^[a-z]+[A-Z][A-Za-z0-9]*(\(\))?$' | grep -v '^example::' | sort -u)

expect_contains "README.md points to the map" "docs/architecture.md" "$(cat README.md)"
finish
