# shellcheck shell=bash
# The bindings' example hosts, built and run against the Linux library and a
# kestrova-sim started by the device harness (tests/wine/harness/wine_env.sh).
# Sourced by tests/bindings/bindings_e2e.sh and tools/bench/bindings_roundtrip.sh.
#
#   example_build LANG BINDINGS LIBDIR OUTDIR   LANG: python, csharp, pascal.
#       Builds LANG's example (mcs, fpc) into OUTDIR, linked against
#       LIBDIR/libKestrovaSer.so where it links, and sets EXAMPLE_HOST to the
#       command that runs it. Returns 77 with a message on standard output
#       when the language's compiler or runtime is missing, 1 when the build
#       fails (its output on standard error).
#   example_run LIBDIR DRIVE_C ARGS...
#       Runs EXAMPLE_HOST ARGS with no standard input, at most 60 s, COM1 on
#       the device's tty ($KWINE_DIR/tty), drive C at DRIVE_C, the library
#       found in LIBDIR through the dynamic loader, the modem-line interposer
#       preloaded; the result is the host's exit status.

example_build() {
    local lang=$1 src=$2 lib_dir=$3 out=$4 tool
    local -a tools=()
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
            EXAMPLE_HOST=("${tools[0]}" -B "$src/python/example.py")
            ;;
        csharp)
            mcs -warnaserror+ -out:"$out/Example.exe" "$src/csharp/Example.cs" "$src/csharp/KestrovaSer.cs" \
                >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; return 1; }
            EXAMPLE_HOST=(mono "$out/Example.exe")
            ;;
        pascal)
            fpc -Sew -vw -FU"$out" -FE"$out" -Fu"$src/pascal" -Fl"$lib_dir" "$src/pascal/example.pas" \
                >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; return 1; }
            EXAMPLE_HOST=("$out/example")
            ;;
    esac
}

example_run() {
    local lib_dir=$1 drive_c=$2
    shift 2
    (
        export LD_PRELOAD="$KESTROVA_MODEM_DIR/\$LIB/libkestrova_modem.so"
        export KESTROVA_MODEM_FILE=$KWINE_DIR/modem
        export KESTROVA_COM1=$KWINE_DIR/tty
        export KESTROVA_DRIVE_C=$drive_c
        export LD_LIBRARY_PATH=$lib_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
        exec timeout -k 5 60 "${EXAMPLE_HOST[@]}" "$@" </dev/null
    )
}
