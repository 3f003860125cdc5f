# shellcheck shell=bash
# Target linux: libKestrovaSer.so from KESTROVA_LINUX_DIR, run by the native
# kestrova-host beside it. No Wine: the test's directory is made here, the
# library's COM1 is the device's tty (KESTROVA_COM1), its drive C a folder of
# the test's directory (KESTROVA_DRIVE_C), and the modem-line interposer is
# preloaded so that the library's TIOCM* requests work on the pty.
# KESTROVA_E2E_PRELOAD_FIRST names a sanitizer runtime that must come ahead of
# the interposer in the preload list (the sanitizer builds set it).

# The harness gives the device's steps (kwine_start_device, kwine_stop_device,
# kwine_teardown); none of its Wine steps are used.
# shellcheck source=../../harness/wine_env.sh
source "${KESTROVA_WINE_ENV:?KESTROVA_WINE_ENV names the device harness}"

E2E_BUILD=${KESTROVA_LINUX_DIR:?KESTROVA_LINUX_DIR names the build holding libKestrovaSer.so}
E2E_HOST=$E2E_BUILD/kestrova-host
E2E_LIBRARY=$E2E_BUILD/libKestrovaSer.so

e2e_target_setup() {
    [ -f "${KESTROVA_MODEM_DIR:-}/lib/x86_64-linux-gnu/libkestrova_modem.so" ] ||
        e2e_fail "KESTROVA_MODEM_DIR holds no 64-bit libkestrova_modem.so"
    KWINE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-linux.XXXXXX")
    trap kwine_teardown EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    E2E_C=$KWINE_DIR/drive_c
    E2E_NAMES_PORTS=1
}

e2e_target_run() {
    (
        export KESTROVA_COM1=${KESTROVA_COM1:-$KWINE_DIR/tty}
        export KESTROVA_DRIVE_C=$E2E_C
        export KESTROVA_MODEM_FILE=$KWINE_DIR/modem
        export LD_LIBRARY_PATH=$E2E_BUILD
        export LD_PRELOAD="${KESTROVA_E2E_PRELOAD_FIRST:+$KESTROVA_E2E_PRELOAD_FIRST }$KESTROVA_MODEM_DIR/\$LIB/libkestrova_modem.so"
        exec timeout -k 5 "${KWINE_TIMEOUT:-60}" "$E2E_HOST" "$@" </dev/null
    )
}

e2e_target_stop() {
    kwine_stop_device
}

e2e_target_wine_errors() {
    echo "(no Wine: a native host)"
}
