# shellcheck shell=bash
# The bindings' example hosts, built to run through the Linux library as the
# end-to-end suite's host program (its target linux runs E2E_HOST with the
# device's tty as COM1, see tests/wine/e2e/targets/linux.sh). Sourced by
# tests/bindings/bindings_e2e.sh and tools/bench/bindings_roundtrip.sh.
#
#   example_build LANG BINDINGS LIBDIR OUTDIR   LANG: python, csharp, pascal.
#       Builds LANG's example from BINDINGS (mcs; fpc, linked against
#       LIBDIR/libKestrovaSer.so) into OUTDIR, with OUTDIR/host, a program
#       that runs it with its arguments, and sets E2E_HOST to that program.
#       Returns 77 with a message on standard output when the language's
#       compiler or runtime is missing, 1 when the build fails (its output on
#       standard error).

example_build() {
    local lang=$1 src=$2 lib_dir=$3 out=$4 tool
    local -a tools=() run=()
    case $lang in
        python) tools=("${KESTROVA_PYTHON:-/usr/bin/python3}") ;;
        csharp) tools=(mcs mono) ;;
        pascal) tools=(fpc) ;;
        *)
            echo "example_build: no example for $lang" >&2
            return 1
            ;;
    esac
    for tool in "${tools[@]}"; do
        command -v "$tool" >/dev/null || {
            echo "skipped: $tool is not installed (tools/install-deps.sh installs it)"
            return 77
        }
    done
    mkdir -p "$out"
    case $lang in
        python)
            run=("${tools[0]}" -B "$src/python/example.py")
            ;;
        csharp)
            mcs -warnaserror+ -out:"$out/Example.exe" "$src/csharp/Example.cs" "$src/csharp/KestrovaSer.cs" \
                >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; return 1; }
            run=(mono "$out/Example.exe")
            ;;
        pascal)
            fpc -Sew -vw -FU"$out" -FE"$out" -Fu"$src/pascal" -Fl"$lib_dir" "$src/pascal/example.pas" \
                >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; return 1; }
            run=("$out/example")
            ;;
    esac
    { echo '#!/bin/sh'; printf 'exec'; printf ' %q' "${run[@]}"; echo ' "$@"'; } >"$out/host"
    chmod +x "$out/host"
    # shellcheck disable=SC2034  # read by e2e_host of the sourcing script
    E2E_HOST=$out/host
}
