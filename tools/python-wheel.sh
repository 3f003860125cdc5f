#!/usr/bin/env bash
# Makes the Python wheel kestrovaser-VERSION-py3-none-PLATFORM.whl from an
# install tree: the binding (share/kestrovaser/bindings/python/kestrovaser.py)
# as the package kestrovaser, with the library it carries beside it
# (lib/libKestrovaSer.so.4 for linux_x86_64, bin/KestrovaSer.dll for win32 and
# win_amd64). Built offline with Debian's packaging tools (python3-build,
# -setuptools, -wheel; KESTROVA_PYTHON, default /usr/bin/python3) from a
# clean folder of its own.
#   python-wheel.sh TREE PLATFORM VERSION DIST_DIR
set -euo pipefail
tree=${1:?usage: python-wheel.sh TREE PLATFORM VERSION DIST_DIR}
plat=${2:?usage: python-wheel.sh TREE PLATFORM VERSION DIST_DIR}
version=${3:?usage: python-wheel.sh TREE PLATFORM VERSION DIST_DIR}
dist=${4:?usage: python-wheel.sh TREE PLATFORM VERSION DIST_DIR}
case $plat in
linux_x86_64) library=$tree/lib/libKestrovaSer.so.${version%%.*} ;;
win32 | win_amd64) library=$tree/bin/KestrovaSer.dll ;;
*) echo "python-wheel: unknown platform $plat" >&2; exit 2 ;;
esac
binding=$tree/share/kestrovaser/bindings/python/kestrovaser.py
for f in "$binding" "$library"; do
    [ -f "$f" ] || { echo "python-wheel: missing $f" >&2; exit 1; }
done
src=$(cd "$(dirname "$0")/.." && pwd)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}

stage=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wheel.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/kestrovaser"
cp "$binding" "$stage/kestrovaser/__init__.py"
cp -L "$library" "$stage/kestrovaser/"
cp "$src/LICENSE" "$stage/LICENSE"
cat >"$stage/setup.py" <<PY
# The wheel carries a native library: not pure, tagged py3-none-$plat (the
# binding is ctypes only, so any Python 3 of the platform takes it).
from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel


class NativeLibrary(Distribution):
    def has_ext_modules(self):
        return True


class Wheel(bdist_wheel):
    def finalize_options(self):
        self.plat_name = "$plat"
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return "py3", "none", "$plat"


setup(
    name="kestrovaser",
    version="$version",
    description="KestrovaSer serial-link library for Python hosts (ctypes), with the library",
    license="MIT",
    packages=["kestrovaser"],
    package_data={"kestrovaser": ["$(basename "$library")"]},
    python_requires=">=3.6",
    distclass=NativeLibrary,
    cmdclass={"bdist_wheel": Wheel},
)
PY
mkdir -p "$dist"
(cd "$stage" && "${KESTROVA_PYTHON:-/usr/bin/python3}" -m build --wheel --no-isolation --outdir "$stage/out" . >"$stage/build.log" 2>&1) ||
    { tail -n 20 "$stage/build.log" >&2; exit 1; }
out=$(ls "$stage/out"/*.whl)
[ "$(basename "$out")" = "kestrovaser-$version-py3-none-$plat.whl" ] ||
    { echo "python-wheel: made $(basename "$out")" >&2; exit 1; }
cp "$out" "$dist/"
echo "$dist/$(basename "$out")"
