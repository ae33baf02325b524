#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every test of the suite has a name that stays from one run to the next, so that a failure can
# be run again by its name: no parameter shown as its bytes (GoogleTest's "N-byte object <..>",
# which holds pointers when the parameter does).
source "$(dirname "$0")/lib.sh"
require_tool ctest

listing=$(ctest --test-dir "$PLOVEX_BUILD_DIR" -N)
expect_contains "ctest lists the suite" "Total Tests:" "$listing"
unstable=$(grep -E -- '-byte object <' <<<"$listing" || true)
expect_eq "tests whose names show a parameter as its bytes" "" "$unstable"
finish
