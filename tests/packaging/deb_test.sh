#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` builds it from this build tree; its control fields and
# contents are checked; it is unpacked with `dpkg -x` into a temporary root, and the unpacked
# programs run end to end.
source "$(dirname "$0")/lib.sh"
require_tool cpack "it comes with cmake"
require_tool dpkg-deb "dpkg"
require_tool dpkg-shlibdeps "dpkg-dev, installed by scripts/install-deps"

cpack --config "$PLOVEX_BUILD_DIR/CPackConfig.cmake" -G DEB -B "$WORK/packages" \
    >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log" >&2; fail "cpack -G DEB failed"; finish; }
deb=$(find "$WORK/packages" -maxdepth 1 -name 'plovex_*.deb' -print -quit)
[ -n "$deb" ] || { cat "$WORK/cpack.log" >&2; fail "cpack made no plovex_*.deb"; finish; }

expect_eq "package name" plovex "$(dpkg-deb -f "$deb" Package)"
expect_eq "package version" "$PLOVEX_EXPECTED_VERSION" "$(dpkg-deb -f "$deb" Version)"
expect_eq "package architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)"
expect_eq "file name" "plovex_${PLOVEX_EXPECTED_VERSION}_$(dpkg --print-architecture).deb" \
  "$(basename "$deb")"
# The dependencies are read off the binaries: the C and C++ runtimes, with versions.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  grep -q -E "(^|, )${library//+/\\+} \(>= [^)]+\)" <<<"$depends" \
    || fail "Depends lacks a versioned $library: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/plovex ./usr/bin/plovex-mock ./usr/sbin/plovexd \
            ./usr/lib/libplovex.a ./usr/lib/libplovex.so \
            ./usr/include/plovex/platform/local_object.h ./usr/include/plovex/plovex_version.h \
            ./usr/lib/cmake/plovex/plovexConfig.cmake ./usr/lib/pkgconfig/plovex.pc \
            ./usr/share/man/man1/plovex.1.gz ./usr/share/man/man1/plovex-mock.1.gz \
            ./usr/share/man/man8/plovexd.8.gz ./usr/share/bash-completion/completions/plovex \
            ./usr/lib/systemd/system/plovexd.service ./usr/lib/systemd/system/plovexd.socket \
            ./usr/lib/tmpfiles.d/plovex.conf ./usr/share/doc/plovex/writing-a-service.md; do
  grep -q -x -F -- "$path" <<<"$contents" || fail "the package lacks $path"
done
dpkg-deb -e "$deb" "$WORK/control"
for script in postinst postrm; do
  [ -x "$WORK/control/$script" ] || fail "control script $script missing or not executable"
done
# The shared library is announced to packages built against it, and to ldconfig.
expect_contains "shlibs entry" "libplovex ${PLOVEX_EXPECTED_VERSION%%.*} plovex" \
  "$(cat "$WORK/control/shlibs" 2>/dev/null)"
expect_contains "ldconfig trigger" "activate-noawait ldconfig" \
  "$(cat "$WORK/control/triggers" 2>/dev/null)"

# Unpacked, the files name the paths they will have on the system.
root=$WORK/root
dpkg -x "$deb" "$root"
expect_contains "unit starts /usr/sbin/plovexd" "ExecStart=/usr/sbin/plovexd"$'\n' \
  "$(cat "$root/usr/lib/systemd/system/plovexd.service")"
expect_contains "pkg-config prefix" "prefix=/usr"$'\n' "$(cat "$root/usr/lib/pkgconfig/plovex.pc")"
run_capture out err status -- "$root/usr/sbin/plovexd" --version
expect_contains "unpacked plovexd --version" "$PLOVEX_EXPECTED_VERSION" "$out"

# The unpacked programs, end to end.
socket=$WORK/plovexd.sock
start_daemon "$root/usr/sbin/plovexd" "$socket"
start_mock "$root/usr/bin/plovex-mock" "$socket" \
  --service packaged --descriptor test.IPackaged --reply hex:2a000000
export PLOVEX_SOCKET=$socket
run_capture out err status -- "$root/usr/bin/plovex" check packaged
expect_eq "unpacked plovex check" "Service packaged: found" "$out"
run_capture out err status -- "$root/usr/bin/plovex" call packaged 5 s16 x
expect_eq "unpacked plovex call: status" 0 "$status"
expect_eq "unpacked plovex call" \
  "Result: Parcel(4 bytes)"$'\n'"  $(printf '\x2a\x00\x00\x00' | hexdump -C | head -n 1)" "$out"
finish
