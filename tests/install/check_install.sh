#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds and runs a small outside
# program against it three ways: find_package(Vexlo), pkg-config, and add_subdirectory
# of the source tree (which must need neither GoogleTest nor Google Benchmark).
# Also checks what else the installation holds: program, man page, shell completion,
# and the Wireshark dissector in the (here temporary) home's plugin folder.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR CXX_COMPILER
set -euo pipefail
build=$1
src=$2
cxx=$3
work=$(mktemp -d /tmp/vexlo-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
consumer=$src/tests/install/consumer
export XDG_CONFIG_HOME=$work/config

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cmake --install into $prefix"
HOME=$work/home cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }
[ -e "$work/home/.local/lib/wireshark/plugins/vexlo.lua" ] || fail "the dissector is not in the home's Wireshark plugin folder"
libdir=$(dirname "$(find "$prefix" -name libvexlo_control.a)")
for f in bin/vexlo include/vexlo/control/vexlo_ctrl.h include/vexlo/platform/base/types.h \
         include/vexlo/comm/comm_interface.h share/man/man1/vexlo.1 share/bash-completion/completions/vexlo; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
for f in cmake/Vexlo/VexloConfig.cmake cmake/Vexlo/VexloConfigVersion.cmake pkgconfig/vexlo.pc; do
  [ -e "$libdir/$f" ] || fail "$f is not installed below $libdir"
done
if find "$prefix" -name '*test*' | grep -q .; then fail "test files installed: $(find "$prefix" -name '*test*')"; fi

run_consumer() {
  local binary=$1
  local out
  out=$("$binary") || fail "$binary exited $?"
  [ "$out" = "vexlo consumer: connection refused" ] || fail "$binary printed: $out"
}

step "find_package(Vexlo 5.5)"
cmake -S "$consumer" -B "$work/package" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= \
      -DCMAKE_PREFIX_PATH="$prefix" > "$work/package.log" || { cat "$work/package.log"; fail "configure"; }
cmake --build "$work/package" -j 2 > "$work/package-build.log" || { cat "$work/package-build.log"; fail "build"; }
run_consumer "$work/package/consumer"

step "find_package(Vexlo 6) is refused by the version file"
if cmake -S "$consumer" -B "$work/package6" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
         -DVEXLO_CONSUMER_VERSION=6 > "$work/package6.log" 2>&1; then
  fail "find_package(Vexlo 6) found version 5"
fi

step "pkg-config vexlo"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs vexlo) || fail "pkg-config vexlo"
[ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion vexlo)" = "$(grep -m1 '^Version:' "$libdir/pkgconfig/vexlo.pc" | cut -d' ' -f2)" ]
# shellcheck disable=SC2086
"$cxx" -o "$work/pkgconfig-consumer" "$consumer/main.cpp" $flags || fail "build with pkg-config flags: $flags"
run_consumer "$work/pkgconfig-consumer"

step "add_subdirectory(vexlo)"
cmake -S "$consumer" -B "$work/subdirectory" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= \
      -DVEXLO_CONSUMER_MODE=subdirectory -DVEXLO_SOURCE_DIR="$src" > "$work/subdirectory.log" \
  || { cat "$work/subdirectory.log"; fail "configure"; }
if grep -Eq '^(GTest_DIR|benchmark_DIR):' "$work/subdirectory/CMakeCache.txt"; then
  fail "a parent project's build looks for GoogleTest or Google Benchmark"
fi
cmake --build "$work/subdirectory" -j 2 --target consumer > "$work/subdirectory-build.log" \
  || { cat "$work/subdirectory-build.log"; fail "build"; }
run_consumer "$work/subdirectory/consumer"

step "the installed program, man page and completion"
"$prefix/bin/vexlo" --version | grep -qx "vexlo $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion vexlo)" \
  || fail "vexlo --version and the package version differ"
grep -q '^\.TH VEXLO 1 ' "$prefix/share/man/man1/vexlo.1" || fail "the man page has no title"
grep -q '^\.SS vexlo host' "$prefix/share/man/man1/vexlo.1" || fail "the man page lacks vexlo host"
words=$(PATH="$prefix/bin:$PATH" bash -c "source '$prefix/share/bash-completion/completions/vexlo'
  COMP_WORDS=(vexlo ''); COMP_CWORD=1; _vexlo; echo \${COMPREPLY[*]}
  COMP_WORDS=(vexlo sim --li); COMP_CWORD=2; _vexlo; echo \${COMPREPLY[*]}")
for w in demo host sim decode ping --listen; do
  grep -qw -- "$w" <<< "$words" || fail "completion lacks $w: $words"
done
echo "3 passed, 0 failed: find_package, pkg-config, add_subdirectory"
