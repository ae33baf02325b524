#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` into a private prefix: the layout, the library's contents, the headers on
# their own, the version of every program, and the installed programs end to end.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_into "$prefix"
libdir=$(library_dir_of "$prefix")

for path in bin/plovex bin/plovexctl bin/plovex-mock bin/plovex-monitor bin/plovex-examples sbin/plovexd \
            include/plovex/plovex_version.h include/plovex/platform/local_object.h \
            include/plovex/platform/export.h include/plovex/platform/service_manager.h \
            share/man/man1/plovex.1.gz share/man/man1/plovex-mock.1.gz share/man/man8/plovexd.8.gz \
            share/man/man1/plovex-monitor.1.gz share/bash-completion/completions/plovex-monitor \
            share/man/man1/plovex-examples.1.gz share/man/man1/plovexctl.1.gz \
            share/bash-completion/completions/plovexctl share/doc/plovex/plovexctl.md \
            share/bash-completion/completions/plovex share/bash-completion/completions/plovexd \
            share/bash-completion/completions/plovex-mock \
            share/bash-completion/completions/plovex-examples \
            share/bash-completion/completions/plovex-idl \
            lib/systemd/system/plovexd.service lib/systemd/system/plovexd.socket \
            lib/tmpfiles.d/plovex.conf \
            share/doc/plovex/protocol.md share/doc/plovex/limits.md \
            share/doc/plovex/performance.md share/doc/plovex/remote.md \
            share/doc/libplovex-dev/writing-a-service.md \
            share/doc/libplovex-dev/tutorial/CMakeLists.txt \
            bin/plovex-idl share/man/man1/plovex-idl.1.gz include/plovex/platform/interface_codec.h \
            share/plovex/interfaces/example.ICalculator.json \
            share/plovex/interfaces/example.IEcho.json; do
  [ -e "$prefix/$path" ] || fail "not installed: $path"
done
for program in bin/plovex bin/plovexctl bin/plovex-mock bin/plovex-monitor bin/plovex-examples bin/plovex-idl \
               sbin/plovexd; do
  [ -x "$prefix/$program" ] || fail "not executable: $program"
done
for path in libplovex.a libplovex.so "libplovex.so.${PLOVEX_EXPECTED_VERSION%%.*}" \
            pkgconfig/plovex.pc cmake/plovex/plovexConfig.cmake \
            cmake/plovex/plovexConfigVersion.cmake cmake/plovex/plovexTargets.cmake \
            cmake/plovex/plovex_interfaces.cmake; do
  [ -e "$libdir/$path" ] || fail "not installed: ${libdir#"$prefix"/}/$path"
done

# The capture dissector, in the global Lua plugin folder of Wireshark under this prefix.
compgen -G "$prefix/lib/*/wireshark/plugins/plovex.lua" >/dev/null \
  || compgen -G "$prefix/lib/wireshark/plugins/plovex.lua" >/dev/null \
  || fail "not installed: lib/.../wireshark/plugins/plovex.lua"

# The shared library carries its major version as soname, and both libraries hold the whole
# platform: the value types, the client side and the service side.
soname=$(readelf -d "$libdir/libplovex.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
expect_eq "soname" "libplovex.so.${PLOVEX_EXPECTED_VERSION%%.*}" "$soname"
dynamic_symbols=$(nm -DC --defined-only "$libdir/libplovex.so")
static_symbols=$(nm -C --defined-only "$libdir/libplovex.a" 2>/dev/null)
for symbol in 'plovex::defaultServiceManager()' 'plovex::runServeLoop()' \
              'plovex::Parcel::writeInt32(int)' 'plovex::LocalObject::LocalObject(plovex::String16)' \
              'plovex::String16::String16(char const*)' 'plovex::statusName(int)'; do
  expect_contains "libplovex.so defines $symbol" "$symbol" "$dynamic_symbols"
  expect_contains "libplovex.a defines $symbol" "$symbol" "$static_symbols"
done
# The shared library exports the public API alone: nothing of the connection, the frame codec
# or the dispatch, and no copy of a standard library template; and only public headers are
# installed.
internal_names='plovex::(Connection|RemoteObject|RemoteServiceManager|IncomingDispatch)'
internal=$(grep -E "$internal_names|plovex::(ParcelAccess|wire::)|std::" <<<"$dynamic_symbols" \
  || true)
expect_eq "libplovex.so exports internals" "" "$internal"
# The public headers have one folder, include/plovex/platform, and it holds the public API
# alone: nothing of the connection, the frames or the dispatch.
folders=$(cd "$prefix/include/plovex" && find . -mindepth 1 -type d | sed 's|^\./||' | sort)
expect_eq "the folders of the installed headers" "platform" "$folders"
installed_headers=$(cd "$prefix/include/plovex/platform" && ls)
expect_eq "the installed headers" "$(printf '%s\n' binder.h call_cancel.h export.h interface_codec.h \
  local_object.h parcel.h service_manager.h service_manager_interface.h status.h strings.h \
  strong_pointer.h text_output.h vector.h)" "$installed_headers"

# Each public header compiles on its own from the installed include folder alone: nothing it
# includes was left out of the install.
headers=$(cd "$prefix/include/plovex" && find . -name '*.h' | sed 's|^\./||' | sort)
[ -n "$headers" ] || fail "no headers installed"
for header in $headers; do
  printf '#include "%s"\n' "$header" >"$WORK/header.cc"
  "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror \
      -I"$prefix/include/plovex" "$WORK/header.cc" 2>"$WORK/header.err" \
    || fail "installed header $header does not compile alone: $(cat "$WORK/header.err")"
done
# A program that uses every public declaration links against the installed shared library
# alone (--as-needed off, no static fallback) and runs with it; the headers compiling is not
# enough, since a declaration the library does not export only fails at the link.
# shellcheck disable=SC2046
"$CXX" -std=c++20 -Wall -Wextra -Werror $(sanitizer_flags) -I"$prefix/include/plovex" \
    "$PLOVEX_SOURCE_DIR/tests/packaging/public_api.cc" \
    "$PLOVEX_SOURCE_DIR/tests/packaging/public_api_core.cc" -o "$WORK/public_api" \
    -L"$libdir" -Wl,--no-as-needed -Wl,-Bdynamic -lplovex -pthread 2>"$WORK/public_api.err" \
  || fail "a program using the public API does not link against libplovex.so: $(cat "$WORK/public_api.err")"
if [ -x "$WORK/public_api" ]; then
  linked=$(ldd "$WORK/public_api" | grep -c 'libplovex\.so' || true)
  expect_eq "the public API program loads libplovex.so" 1 "$linked"
  run_capture out err status -- env LD_LIBRARY_PATH="$libdir" \
    PLOVEX_SOCKET="$WORK/nothing-listens.sock" "$WORK/public_api"
  expect_eq "the public API program: status" 0 "$status"
  expect_eq "the public API program: output" "public API: ok" "$out"
  expect_eq "the public API program: stderr" "" "$err"
fi
version_h=$(cat "$prefix/include/plovex/plovex_version.h")
expect_contains "plovex_version.h" "#define PLOVEX_VERSION \"$PLOVEX_EXPECTED_VERSION\"" "$version_h"

# pkg-config answers from the installed file, with paths under this prefix.
if command -v pkg-config >/dev/null; then
  cflags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags plovex)
  libs=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --libs plovex)
  expect_contains "pkg-config --cflags" "-I$prefix/include/plovex" "$cflags"
  expect_contains "pkg-config --libs" "-L$libdir" "$libs"
  expect_eq "pkg-config --modversion" "$PLOVEX_EXPECTED_VERSION" \
    "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion plovex)"
else
  require_tool pkg-config "scripts/install-deps installs pkgconf"
fi

# One version number, shown by both programs that take --version.
for program in sbin/plovexd bin/plovex-mock bin/plovex-monitor bin/plovexctl; do
  run_capture out err status -- "$prefix/$program" --version
  expect_eq "$program --version status" 0 "$status"
  expect_contains "$program --version" "$PLOVEX_EXPECTED_VERSION" "$out"
done

# The installed programs work together: a daemon, a scripted service, and the tool.
socket=$WORK/run/plovexd.sock
start_daemon "$prefix/sbin/plovexd" "$socket"
start_mock "$prefix/bin/plovex-mock" "$socket" \
  --service installed.echo --descriptor test.IInstalled --reply echo
export PLOVEX_SOCKET=$socket

run_capture out err status -- "$prefix/bin/plovex" list
expect_eq "plovex list status" 0 "$status"
expect_eq "plovex list" $'Found 1 services:\n0\tinstalled.echo: [test.IInstalled]' "$out"

run_capture out err status -- "$prefix/bin/plovex" check installed.echo
expect_eq "plovex check" "Service installed.echo: found" "$out"

# The echo reply is the request after its interface token: here the int32 7, printed as
# `hexdump -C` prints those bytes.
require_tool hexdump "scripts/install-deps installs bsdextrautils"
run_capture out err status -- "$prefix/bin/plovex" call installed.echo 1 i32 7
expect_eq "plovex call status" 0 "$status"
expect_eq "plovex call" \
  "Result: Parcel(4 bytes)"$'\n'"  $(printf '\x07\x00\x00\x00' | hexdump -C | head -n 1)" "$out"

run_capture out err status -- "$prefix/bin/plovex" call missing 1
expect_eq "call of a missing service: status" 10 "$status"
expect_eq "call of a missing service: diagnostic" "plovex: Service missing does not exist" "$err"

# The Python module, with the prefix's dist-packages on the path (docs/python.md), calls the
# same service, and looks for interface descriptions under the prefix.
PYTHONPATH="$prefix/lib/python3/dist-packages" run_capture out err status -- run_python -c '
import plovex, plovex.interfaces
echo = plovex.connect().get("installed.echo")
request = plovex.Parcel().write_interface_token("test.IInstalled").write_i32(7)
print(echo.descriptor(), echo.transact(1, request).read_i32())
print(plovex.__file__)
print(plovex.interfaces.search_path()[0])'
expect_eq "the installed Python module" "test.IInstalled 7
$prefix/lib/python3/dist-packages/plovex/__init__.py
$prefix/share/plovex/interfaces" "$out"

stop_pid "$MOCK_PID"
stop_pid "$DAEMON_PID"
run_capture out err status -- "$prefix/bin/plovex" list
expect_eq "plovex without a daemon: status" 20 "$status"
finish
