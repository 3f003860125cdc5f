#!/usr/bin/env bash
# Makes the NuGet package KestrovaSer.VERSION.nupkg: the C# wrapper
# (share/kestrovaser/bindings/csharp/KestrovaSer.cs) built by mcs as the
# assembly lib/net45/Kestrova.KestrovaSer.dll, and the native libraries under
# runtimes/win-x86/native, runtimes/win-x64/native (KestrovaSer.dll) and
# runtimes/linux-x64/native (libKestrovaSer.so), packed with Debian's nuget
# (2.8.7 on Mono) offline, with a HOME of its own.
#   nuget-package.sh LINUX_TREE WIN32_TREE WIN64_TREE VERSION DIST_DIR
set -euo pipefail
usage="usage: nuget-package.sh LINUX_TREE WIN32_TREE WIN64_TREE VERSION DIST_DIR"
linux=${1:?$usage} win32=${2:?$usage} win64=${3:?$usage} version=${4:?$usage} dist=${5:?$usage}
wrapper=$linux/share/kestrovaser/bindings/csharp/KestrovaSer.cs
for f in "$wrapper" "$linux/lib/libKestrovaSer.so.${version%%.*}" "$win32/bin/KestrovaSer.dll" "$win64/bin/KestrovaSer.dll"; do
    [ -f "$f" ] || { echo "nuget-package: missing $f" >&2; exit 1; }
done
src=$(cd "$(dirname "$0")/.." && pwd)

stage=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-nuget.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib/net45" "$stage/runtimes/win-x86/native" "$stage/runtimes/win-x64/native" \
    "$stage/runtimes/linux-x64/native" "$stage/home" "$stage/out"
mcs -target:library -optimize+ -warnaserror+ -out:"$stage/lib/net45/Kestrova.KestrovaSer.dll" "$wrapper" >"$stage/mcs.log" 2>&1 ||
    { cat "$stage/mcs.log" >&2; exit 1; }
cp "$win32/bin/KestrovaSer.dll" "$stage/runtimes/win-x86/native/"
cp "$win64/bin/KestrovaSer.dll" "$stage/runtimes/win-x64/native/"
cp -L "$linux/lib/libKestrovaSer.so.${version%%.*}" "$stage/runtimes/linux-x64/native/libKestrovaSer.so"
cp "$src/LICENSE" "$stage/LICENSE.txt"
cat >"$stage/KestrovaSer.nuspec" <<XML
<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd">
  <metadata>
    <id>KestrovaSer</id>
    <version>$version</version>
    <title>KestrovaSer</title>
    <authors>Kestrova</authors>
    <owners>Kestrova</owners>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <description>The KestrovaSer serial-link library for .NET and Mono hosts: the wrapper Kestrova.KestrovaConnection and the native library for 32- and 64-bit Windows and 64-bit Linux.</description>
    <tags>serial kestrova</tags>
  </metadata>
  <files>
    <file src="lib/net45/Kestrova.KestrovaSer.dll" target="lib/net45" />
    <file src="runtimes/win-x86/native/KestrovaSer.dll" target="runtimes/win-x86/native" />
    <file src="runtimes/win-x64/native/KestrovaSer.dll" target="runtimes/win-x64/native" />
    <file src="runtimes/linux-x64/native/libKestrovaSer.so" target="runtimes/linux-x64/native" />
    <file src="LICENSE.txt" target="" />
  </files>
</package>
XML
(cd "$stage" && HOME=$stage/home nuget pack KestrovaSer.nuspec -OutputDirectory "$stage/out" -NonInteractive \
    -NoPackageAnalysis >"$stage/pack.log" 2>&1) || { cat "$stage/pack.log" >&2; exit 1; }
out=$stage/out/KestrovaSer.$version.nupkg
[ -f "$out" ] || { echo "nuget-package: nuget made $(ls "$stage/out")" >&2; exit 1; }
mkdir -p "$dist"
cp "$out" "$dist/"
echo "$dist/$(basename "$out")"
