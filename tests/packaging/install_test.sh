#!/usr/bin/env bash
# The installed tool set, from a build tree: `install_test.sh BUILD_DIR SOURCE_DIR CHECK`.
#   tree:    cmake --install into a temporary prefix; pel_cli info from there, and the example
#            client built with pkg-config and with find_package, run against it
#   package: cpack -G DEB; every file listed, the unpacked pel_cli runs info, zamd's unit
#            verified, the test-certificate script run, lintian finds no error
#   docs:    the desktop file validates, man renders both pages
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
check=$3

work=$(mktemp -d)
# Board state of its own, gone with the folder.
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR=$work/run PEL_OBJECT_NAMESPACE=install-test-$$
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# pel_cli info on the built-in board, started from an empty folder (no zam.ini there).
run_info() {
    local program=$1 out
    mkdir -p "$work/cwd"
    out=$(cd "$work/cwd" && "$program" info) || fail "$program info exited $?"
    grep -q '^board: ' <<<"$out" || fail "$program info printed no board line: $out"
    grep -q '^tetrad 0: ' <<<"$out" || fail "$program info printed no tetrad list: $out"
}

# The eight type ids of the built-in board, as the example prints them.
check_example_output() {
    local out
    out=$(cd "$work/cwd" && "$1") || fail "$1 exited $?"
    [ "$(grep -c '^tetrad [0-7]: type 0x[0-9A-F]\{4\}$' <<<"$out")" -eq 8 ] || fail "$1 printed: $out"
}

libdir_of() { find "$1" -name libzam.so.1 -printf '%h\n' | head -n 1; }

# zamd's unit below ROOT starts ROOT's own zamd on a configuration that is there.
# Prints the unit's program and configuration, as the unit names them.
check_unit_paths() {
    local root=$1 unit=$1/$2 exec program option config
    [ -f "$unit" ] || fail "no unit $unit"
    exec=$(sed -n 's/^ExecStart=//p' "$unit")
    read -r program option config <<<"$exec"
    [ "$option" = --config ] || fail "$unit: ExecStart=$exec"
    [ -x "$root${program#"$root"}" ] || fail "$unit: ExecStart names $program, not in $root"
    [ -f "$root${config#"$root"}" ] || fail "$unit: --config names $config, not in $root"
    echo "$program $config"
}

case $check in
tree)
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    run_info "$prefix/bin/pel_cli"
    if [ -x "$build/bin/zamd" ]; then
        paths=$(check_unit_paths "$prefix" lib/systemd/system/zamd.service)
        [ "$paths" = "$prefix/bin/zamd $prefix/etc/zamd/zamd.ini" ] || fail "the tree's unit runs $paths"
    fi
    libdir=$(libdir_of "$prefix")
    [ -f "$libdir/zam-drivers/liblarvon.so" ] || fail "no driver in $libdir/zam-drivers"

    # pkg-config, as a Makefile user would
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    cp -r "$source/examples/read_type_ids" "$work/pc"
    make -s -C "$work/pc" LDFLAGS="-Wl,-rpath,$(pkg-config --variable=libdir zam)" >/dev/null
    check_example_output "$work/pc/read_type_ids"

    # find_package(zam) and zam::zam, out of tree
    cmake -S "$source/examples/read_type_ids" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cm" >/dev/null
    check_example_output "$work/cm/read_type_ids"
    ;;
package)
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
    deb=$(ls "$work"/deb/pel-bench_*.deb)
    listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for expected in ./usr/bin/pel_cli ./usr/bin/pel_bench \
        ./usr/lib/x86_64-linux-gnu/libzam.so.1 ./usr/lib/x86_64-linux-gnu/zam-drivers/liblarvon.so \
        ./usr/include/zam/zam.h ./usr/include/zam/status.h ./usr/include/zam/reg_commands.h \
        ./usr/lib/x86_64-linux-gnu/pkgconfig/zam.pc ./usr/lib/x86_64-linux-gnu/cmake/zam/zamConfig.cmake \
        ./usr/share/doc/pel-bench/zam.example.ini ./usr/share/doc/pel-bench/copyright \
        ./usr/share/doc/pel-bench/changelog.gz ./usr/share/applications/pel_bench.desktop \
        ./usr/share/icons/hicolor/scalable/apps/pel_bench.svg \
        ./usr/share/icons/hicolor/16x16/apps/pel_bench.png ./usr/share/icons/hicolor/32x32/apps/pel_bench.png \
        ./usr/share/icons/hicolor/48x48/apps/pel_bench.png \
        ./usr/share/man/man1/pel_cli.1.gz ./usr/share/man/man1/pel_bench.1.gz \
        ./usr/share/bash-completion/completions/pel_cli \
        ./usr/share/pel-bench/register-maps/0x41.xml \
        ./usr/bin/zamd ./usr/lib/x86_64-linux-gnu/zam-drivers/libzam_remote.so \
        ./usr/share/doc/pel-bench/zamd.example.ini ./usr/share/man/man1/zamd.1.gz \
        ./usr/lib/systemd/system/zamd.service ./etc/zamd/zamd.ini ./usr/share/pel-bench/make-test-certs.sh; do
        grep -qxF "$expected" <<<"$listing" || fail "$deb lacks $expected"
    done
    dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends not computed: $(dpkg-deb -f "$deb" Depends)"
    # postinst makes zamd's user with adduser; the completion needs bash-completion's loader.
    dpkg-deb -f "$deb" Depends | grep -qw adduser || fail "Depends lacks adduser: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -f "$deb" Recommends | grep -qw bash-completion || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
    [ "$(dpkg-deb -I "$deb" conffiles)" = /etc/zamd/zamd.ini ] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"
    dpkg-deb -x "$deb" "$work/unpacked"
    run_info "$work/unpacked/usr/bin/pel_cli"

    # The unit: the installed zamd on the conffile, and valid to systemd, its manual page
    # included. systemd-analyze looks for the program on this machine, so a copy of the unit
    # names the unpacked one.
    unit=usr/lib/systemd/system/zamd.service
    paths=$(check_unit_paths "$work/unpacked" "$unit")
    [ "$paths" = "/usr/bin/zamd /etc/zamd/zamd.ini" ] || fail "the package's unit runs $paths"
    mkdir "$work/unit"
    sed "s|^ExecStart=/usr/bin/zamd|ExecStart=$work/unpacked/usr/bin/zamd|" "$work/unpacked/$unit" >"$work/unit/zamd.service"
    report=$(MANPATH=$work/unpacked/usr/share/man systemd-analyze verify "$work/unit/zamd.service" 2>&1) ||
        fail "systemd-analyze verify: $report"
    [ -z "$report" ] || fail "systemd-analyze verify: $report"
    # The sample configuration is one zamd takes: it stops at the TLS files it names, in its folder.
    cp "$work/unpacked/etc/zamd/zamd.ini" "$work/unit/"
    status=0
    out=$("$work/unpacked/usr/bin/zamd" --config "$work/unit/zamd.ini" 2>&1) || status=$?
    [ "$status" = 2 ] && grep -qF "$work/unit/server.crt: cannot be read" <<<"$out" ||
        fail "zamd on the sample configuration exited $status: $out"

    # The test-certificate script: its help, then a second client signed by the CA the first
    # run made, which leaves the CA and the server's certificate as they were.
    certs=$work/unpacked/usr/share/pel-bench/make-test-certs.sh
    "$certs" --help | grep -q '^Usage: make-test-certs.sh DIR' || fail "$certs --help"
    "$certs" "$work/lab" bench >/dev/null || fail "$certs $work/lab bench"
    before=$(cat "$work/lab/ca.crt" "$work/lab/server.crt")
    out=$("$certs" "$work/lab" viewer) || fail "$certs $work/lab viewer: $out"
    grep -qxF "subject of viewer: CN=viewer,O=Bench Lab" <<<"$out" || fail "$certs printed: $out"
    [ "$(cat "$work/lab/ca.crt" "$work/lab/server.crt")" = "$before" ] || fail "a second client remade the CA or server"
    openssl verify -CAfile "$work/lab/ca.crt" "$work/lab/bench.crt" "$work/lab/viewer.crt" >/dev/null ||
        fail "the clients are not signed by the one CA"
    # The Python package, when built, is in the package too and finds the unpacked shell.
    if [ -d "$build/python/pel" ]; then
        site=$(grep -o '^\./usr/lib/python3[^/]*/dist-packages/pel/__init__\.py$' <<<"$listing" | head -n 1)
        [ -n "$site" ] || fail "$deb lacks the Python package pel"
        out=$(cd "$work/cwd" && PYTHONPATH="$work/unpacked/${site%/pel/__init__.py}" /usr/bin/python3 -c \
            'import pel; s = pel.Shell(); print(len(s.boards)); s.close()') || fail "import pel from the package: $out"
        [ "$out" = 1 ] || fail "pel from the package lists $out boards"
    fi
    report=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'root privileges' || true)
    echo "$report"
    ! grep -q '^E: ' <<<"$report" || fail "lintian reports errors"
    ;;
docs)
    desktop-file-validate "$source/packaging/pel_bench.desktop" || fail "desktop file"
    for page in pel_cli pel_bench zamd; do
        text=$(MANWIDTH=80 man -l "$build/packaging/$page.1.gz" 2>&1) || fail "man -l $page: $text"
        grep -q "$page" <<<"$text" || fail "man page $page renders empty"
        grep -q -- '--version' <<<"$text" || fail "man page $page lacks --version"
    done
    # The completion knows every subcommand of pel_cli's own help.
    for command in info status read write test put get; do
        grep -qw "$command" "$source/packaging/bash-completion/pel_cli" || fail "completion lacks $command"
        "$build/bin/pel_cli" --help | grep -qw "$command" || fail "pel_cli --help lacks $command"
    done
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo "install check $check passed"
