#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# README.md names, for each set of scripts/install-deps, exactly the packages that the script
# installs for it (`install-deps --list --SET`): a package added to one and not the other is
# what a new user trips on. The sets are the README's bullets that open with the option; a
# bullet's packages are its backquoted lists of two or more package names, and "the test set"
# in a bullet stands for that set's packages.
source "$(dirname "$0")/lib.sh"

readme=$PLOVEX_SOURCE_DIR/README.md
install_deps=$PLOVEX_SOURCE_DIR/scripts/install-deps

# bullet SET: the README's bullet for --SET, joined into one line.
bullet() {
  awk -v open="- \`--$1\`" '
    index($0, open) == 1 { inside = 1; printf "%s", $0; next }
    inside && /^  / { printf " %s", substr($0, 3); next }
    inside { exit }' "$readme"
}

# named_packages SET: the packages that the README's bullet for --SET names, sorted.
named_packages() {
  local text
  text=$(bullet "$1")
  [ -n "$text" ] || { fail "README.md has no bullet for install-deps --$1"; return; }
  {
    grep -o '`[^`]*`' <<<"$text" | tr -d '`' \
      | grep -E '^[a-z0-9][a-z0-9.+-]*( [a-z0-9][a-z0-9.+-]*)+$' | tr ' ' '\n'
    if [[ $text == *"the test set"* ]]; then "$install_deps" --list --test; fi
  } | LC_ALL=C sort -u
}

for set in demo test bench fuzz; do
  expect_eq "README.md's packages for install-deps --$set" \
    "$("$install_deps" --list "--$set" | LC_ALL=C sort -u)" "$(named_packages "$set")"
done

# Sets add up, each package once; without a set the script takes the test set; a word it does
# not know is refused with status 2.
expect_eq "install-deps --list --demo --test" "$("$install_deps" --list --test | LC_ALL=C sort)" \
  "$("$install_deps" --list --demo --test | LC_ALL=C sort)"
expect_eq "install-deps --list" "$("$install_deps" --list --test)" "$("$install_deps" --list)"
run_capture out err status -- "$install_deps" --everything
expect_eq "install-deps --everything: status" 2 "$status"
expect_contains "install-deps --everything: message" "--everything" "$err"
finish
