#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages, made once by the tutorial's own command (cpack in build/release, this
# build tree) and used for every check: their control fields and contents, lintian with no
# error and no warning, the unpacked programs end to end; then, as root, installed with the
# tutorial's `apt install`: the units verified, the docs that plovexd cites in place, the
# tutorial followed against the installed -dev package; and `dpkg -r` and `dpkg -P` leave nothing behind.
source "$(dirname "$0")/lib.sh"
require_tool cpack "it comes with cmake"
require_tool dpkg-deb "dpkg"
require_tool dpkg-shlibdeps "dpkg-dev, installed by scripts/install-deps"
require_tool lintian "installed by scripts/install-deps"

version=$PLOVEX_EXPECTED_VERSION
major=${version%%.*}
arch=$(dpkg --print-architecture)
packages=(libplovex0 libplovex-dev plovex python3-plovex)
export HOME=$WORK/home
mkdir -p "$HOME"
source_tree=$(source_view)

# The packages, made as the tutorial says, from this build tree and nothing older.
rm -f "$PLOVEX_BUILD_DIR"/*.deb
while IFS= read -r command; do
  [[ $command == *cpack* ]] || continue
  (cd "$source_tree" && eval "$command") >"$WORK/cpack.log" 2>&1 \
    || { cat "$WORK/cpack.log" >&2; fail "tutorial: $command"; finish; }
done < <(doc_commands 'cpack -G DEB')
expect_eq "what cpack warns of" "" "$(grep -A3 'Warning' "$WORK/cpack.log" || true)"
declare -A deb
for package in "${packages[@]}"; do
  deb[$package]=$PLOVEX_BUILD_DIR/${package}_${version}_${arch}.deb
  [ -f "${deb[$package]}" ] \
    || { cat "$WORK/cpack.log" >&2; fail "no $(basename "${deb[$package]}")"; }
done
[ "$FAILURES" -eq 0 ] || finish
expect_eq "the packages cpack makes" "$(printf '%s\n' "${deb[@]}" | sort)" \
  "$(find "$PLOVEX_BUILD_DIR" -maxdepth 1 -name '*.deb' | sort)"

# Control fields. The programs link the platform in and need no library package; the -dev
# package needs the shared library of its own version; the rest is read off the binaries.
while IFS='|' read -r package section needs; do
  file=${deb[$package]}
  expect_eq "$package: Package" "$package" "$(dpkg-deb -f "$file" Package)"
  expect_eq "$package: Version" "$version" "$(dpkg-deb -f "$file" Version)"
  expect_eq "$package: Architecture" "$arch" "$(dpkg-deb -f "$file" Architecture)"
  expect_eq "$package: Section" "$section" "$(dpkg-deb -f "$file" Section)"
  depends=$(dpkg-deb -f "$file" Depends)
  for need in $needs; do
    need=${need//_/ }
    [[ ", $depends" == *", $need"* ]] || fail "$package: Depends lacks $need: $depends"
  done
  [[ $package != *plovex || $depends != *libplovex* ]] || fail "$package depends on $depends"
done <<EOF_FIELDS
libplovex0|libs|libc6_(>= libstdc++6_(>=
libplovex-dev|libdevel|libplovex0_(=_$version)
plovex|admin|libc6_(>= libstdc++6_(>=
python3-plovex|python|python3_(>= libc6_(>= libstdc++6_(>=
EOF_FIELDS
# The programs' description names each program it holds.
description=$(dpkg-deb -f "${deb[plovex]}" Description)
for program in plovexd plovex plovexctl plovex-monitor plovex-mock plovex-examples; do
  grep -q -E "(^|[^a-z-])$program([^a-z-]|$)" <<<"$description" \
    || fail "plovex: the description does not name $program: $description"
done
# The completions are loaded by bash-completion, which the programs' package recommends.
expect_eq "plovex: Recommends" "bash-completion" "$(dpkg-deb -f "${deb[plovex]}" Recommends)"

# The maintainer, and the licence in each package's copyright file: machine-readable (its
# Format line, a Files paragraph for everything, a stand-alone License paragraph), Apache-2.0,
# pointing at Debian's copy of the text, and the LICENSE of the tree being that text.
for package in "${packages[@]}"; do
  expect_eq "$package: Maintainer" "plovex maintainers <plovex@example.org>" \
    "$(dpkg-deb -f "${deb[$package]}" Maintainer)"
  copyright=$(dpkg-deb --fsys-tarfile "${deb[$package]}" \
                | tar -xO "./usr/share/doc/$package/copyright")
  expect_eq "$package: copyright's Format" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -n 1 <<<"$copyright")"
  expect_eq "$package: copyright's paragraphs (Files, License)" \
    "Files: *|License: Apache-2.0" \
    "$(awk -v RS= -F '\n' 'NR > 1 { print $1 }' <<<"$copyright" | paste -sd '|')"
  expect_eq "$package: the licence of Files: *" "License: Apache-2.0" \
    "$(awk -v RS= '/^Files: \*/' <<<"$copyright" | grep '^License:')"
  expect_contains "$package: copyright points at the licence's text" \
    '"/usr/share/common-licenses/Apache-2.0"' "$copyright"
done
if [ -f /usr/share/common-licenses/Apache-2.0 ]; then
  cmp -s /usr/share/common-licenses/Apache-2.0 "$PLOVEX_SOURCE_DIR/LICENSE" \
    || fail "LICENSE is not the text of the Apache License 2.0"
fi

# Contents: each row a package and a path it must hold; every package also holds its copyright
# file and changelog.
declare -A contents
for package in "${packages[@]}"; do
  contents[$package]=$(dpkg-deb -c "${deb[$package]}" | awk '{ print $6 }')
done
libdir=./usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
required=$(for package in "${packages[@]}"; do
             echo "$package ./usr/share/doc/$package/copyright"
             echo "$package ./usr/share/doc/$package/changelog.gz"
           done)
required+=$'\n'$(cat <<EOF_CONTENTS
libplovex0 $libdir/libplovex.so.$major
libplovex0 $libdir/libplovex.so.$version
libplovex-dev $libdir/libplovex.so
libplovex-dev $libdir/libplovex.a
libplovex-dev $libdir/pkgconfig/plovex.pc
libplovex-dev $libdir/cmake/plovex/plovexConfig.cmake
libplovex-dev ./usr/include/plovex/platform/local_object.h
libplovex-dev ./usr/include/plovex/plovex_version.h
libplovex-dev ./usr/share/doc/libplovex-dev/writing-a-service.md
libplovex-dev ./usr/share/doc/libplovex-dev/tutorial/greeter.cc
libplovex-dev ./usr/bin/plovex-idl
libplovex-dev ./usr/share/man/man1/plovex-idl.1.gz
libplovex-dev ./usr/include/plovex/platform/interface_codec.h
plovex ./usr/bin/plovex
plovex ./usr/bin/plovex-mock
plovex ./usr/bin/plovex-monitor
plovex ./usr/bin/plovexctl
plovex ./usr/share/man/man1/plovexctl.1.gz
plovex ./usr/share/bash-completion/completions/plovexctl
plovex ./usr/share/doc/plovex/plovexctl.md
plovex ./usr/bin/plovex-examples
plovex ./usr/share/man/man1/plovex-examples.1.gz
plovex ./usr/sbin/plovexd
plovex ./usr/share/man/man1/plovex.1.gz
plovex ./usr/share/man/man1/plovex-mock.1.gz
plovex ./usr/share/man/man1/plovex-monitor.1.gz
plovex ./usr/share/bash-completion/completions/plovex-monitor
plovex $libdir/wireshark/plugins/plovex.lua
plovex ./usr/share/man/man8/plovexd.8.gz
plovex ./usr/share/man/man5/plovex-policy.5.gz
plovex ./etc/plovex/policy
plovex ./usr/share/bash-completion/completions/plovex
plovex ./usr/share/bash-completion/completions/plovexd
plovex ./usr/share/bash-completion/completions/plovex-mock
plovex ./usr/share/bash-completion/completions/plovex-examples
libplovex-dev ./usr/share/bash-completion/completions/plovex-idl
plovex ./usr/lib/systemd/system/plovexd.service
plovex ./usr/lib/systemd/system/plovexd.socket
plovex ./usr/lib/tmpfiles.d/plovex.conf
plovex ./usr/share/doc/plovex/protocol.md
plovex ./usr/share/plovex/interfaces/example.ICalculator.json
plovex ./usr/share/doc/plovex/limits.md
plovex ./usr/share/doc/plovex/performance.md
plovex ./usr/share/doc/plovex/remote.md
python3-plovex ./usr/lib/python3/dist-packages/plovex/__init__.py
python3-plovex ./usr/lib/python3/dist-packages/plovex/testing.py
python3-plovex ./usr/share/doc/python3-plovex/python.md
EOF_CONTENTS
)
while read -r package path; do
  grep -q -x -F -- "$path" <<<"${contents[$package]}" || fail "$package lacks $path"
done <<<"$required"
grep -q -E '^\./usr/lib/python3/dist-packages/plovex/_plovex\.cpython-[0-9]+-.*\.so$' \
  <<<"${contents[python3-plovex]}" || fail "python3-plovex lacks the extension module"
# The shared library's file and link are in libplovex0 alone.
for package in libplovex-dev plovex python3-plovex; do
  if grep -q -F "libplovex.so.$major" <<<"${contents[$package]}"; then
    fail "$package holds libplovex.so.$major"
  fi
done

dpkg-deb -e "${deb[plovex]}" "$WORK/control-plovex"
for script in postinst prerm postrm; do
  [ -x "$WORK/control-plovex/$script" ] || fail "plovex: no executable control script $script"
done
# The example policy is a configuration file: an upgrade keeps the administrator's edits.
expect_eq "plovex: conffiles" "/etc/plovex/policy" "$(cat "$WORK/control-plovex/conffiles" 2>/dev/null)"
# The shared library is announced to packages built against it, and to ldconfig.
dpkg-deb -e "${deb[libplovex0]}" "$WORK/control-lib"
expect_contains "libplovex0: shlibs" "libplovex $major libplovex0 (>= $version)" \
  "$(cat "$WORK/control-lib/shlibs" 2>/dev/null)"
expect_contains "libplovex0: ldconfig trigger" "activate-noawait ldconfig" \
  "$(cat "$WORK/control-lib/triggers" 2>/dev/null)"

# lintian, on all three at once: no error, no warning (overrides, each with its reason, are in
# packaging/debian).
if ! lintian --fail-on error,warning --tag-display-limit 0 "${deb[@]}" \
    >"$WORK/lintian.log" 2>&1; then
  fail "lintian: $(cat "$WORK/lintian.log")"
elif grep -q -E '^[EW]: ' "$WORK/lintian.log"; then
  fail "lintian: $(cat "$WORK/lintian.log")"
fi

# Unpacked, the files name the paths they will have on the system, and the programs work.
root=$WORK/root
for package in "${packages[@]}"; do dpkg -x "${deb[$package]}" "$root"; done
expect_contains "unit starts /usr/sbin/plovexd" "ExecStart=/usr/sbin/plovexd"$'\n' \
  "$(cat "$root/usr/lib/systemd/system/plovexd.service")"
expect_contains "pkg-config prefix" "prefix=/usr"$'\n' \
  "$(cat "$root/${libdir#./}/pkgconfig/plovex.pc")"
# The example policy as shipped is one the daemon takes: no rule, so only root registers.
run_capture out err status -- "$root/usr/sbin/plovexd" --check-policy "$root/etc/plovex/policy"
expect_eq "the shipped policy is valid" "0" "$status"
expect_contains "the shipped policy allows only root" "only root may register names" "$out"
socket=$WORK/unpacked.sock
start_daemon "$root/usr/sbin/plovexd" "$socket"
start_mock "$root/usr/bin/plovex-mock" "$socket" \
  --service packaged --descriptor test.IPackaged --reply hex:2a000000
run_capture out err status -- env PLOVEX_SOCKET="$socket" "$root/usr/bin/plovex" call packaged 5
expect_eq "unpacked plovex call" \
  "Result: Parcel(4 bytes)"$'\n'"  $(printf '\x2a\x00\x00\x00' | hexdump -C | head -n 1)" "$out"
stop_pid "$MOCK_PID"
stop_pid "$DAEMON_PID"

# Installed. Only as root, only where none of the packages is installed already, and one test
# at a time on this machine (dpkg takes one lock for the system).
installed_any() {
  local package
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q -v 'not-installed' && return 0
  done
  return 1
}
if [ "$(id -u)" -ne 0 ]; then
  echo "$TEST_NAME: not root; the packages are not installed"
  finish
fi
exec {dpkg_lock}>"${TMPDIR:-/tmp}/plovex-deb-test.lock"
flock -w 600 "$dpkg_lock" || { fail "another deb test holds the lock"; finish; }
if installed_any; then
  echo "$TEST_NAME: plovex packages are installed on this system; installing is not tried"
  finish
fi
# Everything the packages hold that is not on the system yet, and what dpkg and the scripts
# may add; none of it may be left once they are purged.
new_paths=()
for package in "${packages[@]}"; do
  while IFS= read -r path; do
    path=${path#.}
    path=${path%/}
    [ -n "$path" ] && [ ! -e "$path" ] && [ ! -L "$path" ] && new_paths+=("$path")
  done <<<"${contents[$package]}"
done
for path in /run/plovex /etc/plovex; do [ -e "$path" ] || new_paths+=("$path"); done
trap 'dpkg -P "${packages[@]}" >/dev/null 2>&1 || true; cleanup' EXIT
leftovers() {
  local path
  for path in "${new_paths[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then printf '%s\n' "$path"; fi
  done
  for package in "${packages[@]}"; do
    ls "/var/lib/dpkg/info/$package".* "/var/lib/dpkg/info/$package:$arch".* 2>/dev/null || true
  done
}

# Installed as the tutorial tells root to, from the source tree. bash-completion, which plovex
# recommends, is there already (scripts/install-deps), so apt has nothing else to fetch; its
# question, should it have one, is answered yes.
printf 'APT::Get::Assume-Yes "true";\n' >"$WORK/apt.conf"
install_command=$(doc_commands '^apt install')
(cd "$source_tree" && export APT_CONFIG=$WORK/apt.conf DEBIAN_FRONTEND=noninteractive \
   && eval "$install_command") </dev/null >"$WORK/dpkg.log" 2>&1 \
  || fail "tutorial: $install_command: $(cat "$WORK/dpkg.log")"
for package in "${packages[@]}"; do
  expect_eq "$package after $install_command" "install ok installed" \
    "$(dpkg-query -W -f='${Status}' "$package" 2>&1)"
done
ldconfig -p | grep -q "libplovex\.so\.$major " || fail "ldconfig does not know libplovex.so.$major"
verify_units /usr/lib/systemd/system/plovexd.service /usr/lib/systemd/system/plovexd.socket

# The documents that plovexd --help and the man pages cite are where they say.
cited=$( (/usr/sbin/plovexd --help
          for page in man1/plovex.1 man8/plovexd.8; do gzip -dc "/usr/share/man/$page.gz"; done) \
        | grep -o -E '/usr/share/doc/plovex/?|[a-z]+\.md' | sort -u)
expect_contains "plovexd --help cites its man page" "plovexd(8)" "$(/usr/sbin/plovexd --help)"
expect_contains "plovexd --help cites the doc folder" "/usr/share/doc/plovex" \
  "$(/usr/sbin/plovexd --help)"
for name in $cited; do
  [[ $name == *.md ]] && name=/usr/share/doc/plovex/$name
  [ -e "$name" ] || fail "cited but not installed: $name"
done

# The tutorial against the installed packages: its private daemon, its project built with its
# commands (no prefix to name), and its greeting.
eval "$(doc_commands '^plovexd$' | grep '^export ')"
start_ready "plovexd: listening on $PLOVEX_SOCKET" \
  bash -c "exec $(doc_commands '^plovexd$' | grep -v '^export ') 2>&1"
DAEMON_PID=$READY_PID
mkdir -p "$HOME/tutorial" && cd "$HOME/tutorial"
eval "$(doc_commands '^mkdir greeter')"
cp /usr/share/doc/libplovex-dev/tutorial/{greeter.cc,concierge.cc,CMakeLists.txt} .
cp /usr/share/doc/libplovex-dev/tutorial/{greeter.idl,typed_greeter.cc,greet.cc} .
PATH=$(compiler_wrappers):$PATH
sanitize=$(sanitizer_flags)
build_commands=$(doc_commands '^\./build/greeter$')
while IFS= read -r command; do
  [ "$command" = ./build/greeter ] && continue
  env -u CMAKE_PREFIX_PATH CXXFLAGS="$sanitize" LDFLAGS="$sanitize" bash -c "$command" \
    >>"$WORK/tutorial.log" 2>&1 \
    || fail "tutorial against the packages: $command: $(cat "$WORK/tutorial.log")"
done <<<"$build_commands"
if [ -x build/greeter ]; then
  start_ready "greeter: ready" bash -c "exec $(tail -n 1 <<<"$build_commands")"
  run_capture out err status -- plovex call greeter 1 s16 world
  expect_contains "the installed plovex calls the tutorial's greeter" "|....H.e.l.l.o.,.|" "$out"
  stop_pid "$READY_PID"
fi
# The system's python3 finds the installed module, and it calls the installed daemon.
run_capture out err status -- run_python -c \
  'import plovex; print(plovex.connect().list(), plovex.__file__)'
expect_eq "the installed module, through the installed plovexd" \
  "[] /usr/lib/python3/dist-packages/plovex/__init__.py" "$out"
# The distribution is registered where Python's tools look for it.
run_capture out err status -- run_python -c \
  'import importlib.metadata as m, plovex; print(m.version("plovex") == plovex.__version__)'
expect_eq "importlib.metadata knows the installed distribution" "True" "$out"
run_capture out err status -- /usr/bin/python3 -m pip show plovex
expect_contains "pip show plovex" "Version: $(run_python -c 'import plovex; print(plovex.__version__)')" "$out"
# A virtualenv made from the system's python3 with --system-site-packages finds the module.
/usr/bin/python3 -m venv --system-site-packages --without-pip "$WORK/venv" \
  || fail "python3 -m venv --system-site-packages"
PYTHON=$WORK/venv/bin/python run_capture out err status -- run_python -c \
  'import sys, plovex; print(plovex.connect().list(), sys.prefix != sys.base_prefix)'
expect_eq "the installed module from a virtualenv with the system's packages" "[] True" "$out"
stop_pid "$DAEMON_PID"
cd "$WORK"

dpkg -r "${packages[@]}" >"$WORK/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$WORK/dpkg.log")"
# Removing keeps the configuration files, as Debian does, until the purge.
left=$(leftovers | grep -v -E '^/var/lib/dpkg/info/|^/etc/plovex(/policy)?$' || true)
expect_eq "left behind by dpkg -r" "" "$left"
[ -f /etc/plovex/policy ] || fail "dpkg -r removed the configuration file /etc/plovex/policy"
dpkg -P "${packages[@]}" >"$WORK/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$WORK/dpkg.log")"
expect_eq "left behind by dpkg -P" "" "$(leftovers)"
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [[ $status == *not-installed ]] || fail "$package after dpkg -P: $status"
done
finish
