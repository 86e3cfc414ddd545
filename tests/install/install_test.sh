#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs a built tree into a temporary prefix, then uses the package as
# another project would: a consumer built with CMake (find_package) and one
# built with pkg-config each load the installed module and render a frame;
# the installed dmap finds its module from its own place, and a copy of it
# elsewhere through DMAP_PLUGIN_PATH.
# With a Python, the installed Python module is imported and finds the
# installed effect module. With the frei0r plug-in's directory below the
# prefix, melt finds the installed plug-in there, and it the installed
# effect module.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_COMPILER_FLAGS [PYTHON
#                        [FREI0R_DIR]]]
set -euo pipefail
build="$1"
src="$2"
flags="${3:-}"
python="${4:-}"
frei0r="${5:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
consumer="$src/tests/install/consumer"

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

echo "-- CMake consumer"
cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/render_frame" "" "$work/cmake.png"
[ -s "$work/cmake.png" ] || fail "the CMake consumer wrote no PNG"

echo "-- pkg-config consumer"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
module="$(pkg-config --variable=module DisplacementMap)"
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$consumer/render_frame.cpp" \
  $(pkg-config --cflags --libs DisplacementMap) \
  -Wl,-rpath,"$(pkg-config --variable=libdir DisplacementMap)" \
  -o "$work/render_frame_pc"
"$work/render_frame_pc" "$module"

echo "-- installed dmap"
env -u DMAP_PLUGIN -u DMAP_PLUGIN_PATH "$prefix/bin/dmap" info \
  >"$work/info" || fail "the installed dmap did not find its module"
grep -q "$prefix/lib/DisplacementMap/DisplacementMap.so" "$work/info" ||
  fail "the installed dmap loaded another module: $(head -1 "$work/info")"

echo "-- copied dmap"
mkdir "$work/elsewhere"
cp "$prefix/bin/dmap" "$work/elsewhere/dmap"
if env -u DMAP_PLUGIN -u DMAP_PLUGIN_PATH "$work/elsewhere/dmap" info \
    >/dev/null 2>"$work/err"; then
  fail "a copied dmap found a module with no search path"
fi
grep -q "DMAP_PLUGIN_PATH" "$work/err" ||
  fail "unexpected message: $(cat "$work/err")"
env -u DMAP_PLUGIN \
  DMAP_PLUGIN_PATH="$work/nowhere::$prefix/lib/DisplacementMap" \
  "$work/elsewhere/dmap" info >/dev/null ||
  fail "a copied dmap did not search DMAP_PLUGIN_PATH"
if [ -n "$python" ]; then
  echo "-- installed Python module"
  site="$(find "$prefix" -name 'dmap*.so' -printf '%h\n' | head -1)"
  [ -n "$site" ] || fail "no Python module was installed"
  # Configured for /usr/local, as by default, the module installed there
  # would be where that Python looks without PYTHONPATH.
  if grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr/local' "$build/CMakeCache.txt"
  then
    below="${site#"$prefix"/}"
    "$python" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' \
      "/usr/local/$below" ||
      fail "/usr/local/$below is not on $python's path"
  fi
  env -u DMAP_PLUGIN PYTHONPATH="$site" "$python" -c '
import sys, numpy, dmap
fx = dmap.Effect()
assert fx.path == sys.argv[1], fx.path
image = numpy.zeros((8, 8, 4), numpy.uint8)
print("Rendered", fx.render(image, image).shape, "through", fx.path)
element = dmap.Image(image.astype(numpy.float16), data_window=(-2, -2),
                     display_window=(0, 0, 4, 4), premultiplied=True)
assert fx.render(element, image).display_window == (0, 0, 4, 4)
' "$prefix/lib/DisplacementMap/DisplacementMap.so"
fi
if [ -n "$frei0r" ]; then
  echo "-- installed frei0r plug-in"
  [ -f "$prefix/$frei0r/displacement_map.so" ] ||
    fail "no frei0r plug-in was installed in $prefix/$frei0r"
  # The plug-in's description names the effect module it loaded.
  env -u DMAP_PLUGIN FREI0R_PATH="$prefix/$frei0r" \
    melt -query transition=frei0r.displacement_map >"$work/melt" 2>/dev/null ||
    fail "melt does not know the installed plug-in"
  grep -q "$prefix/lib/DisplacementMap/DisplacementMap.so" "$work/melt" ||
    fail "the installed frei0r plug-in loaded another module: $(grep description "$work/melt")"
  # Linked into a folder of the user's, it still finds its module.
  mkdir "$work/user-frei0r"
  ln -s "$prefix/$frei0r/displacement_map.so" "$work/user-frei0r/"
  env -u DMAP_PLUGIN FREI0R_PATH="$work/user-frei0r" \
    melt -query transition=frei0r.displacement_map >"$work/melt" 2>/dev/null ||
    fail "melt does not know the linked plug-in"
  grep -q "$prefix/lib/DisplacementMap/DisplacementMap.so" "$work/melt" ||
    fail "the linked frei0r plug-in loaded another module: $(grep description "$work/melt")"
fi
echo "install test: passed"
