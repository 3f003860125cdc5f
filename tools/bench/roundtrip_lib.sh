# shellcheck shell=bash
# The round-trip figures of the exchange benchmarks, read from the log of a
# kestrova-sim run with --timestamps (each line stamped with the device's
# monotonic clock in seconds as its unit arrived on the pty). Sourced by
# wine_roundtrip.sh and bindings_roundtrip.sh.

# roundtrip_frames DEVICE_LOG: one line per exchange, "FRAME_AT ACK_AT": the
# host's frame reaching the device, and the host's ACK of the reply reaching it.
roundtrip_frames() {
    awk '$2 == "RX" && $3 == "02" { f = $1 } $2 == "RX" && $3 == "06" && NF == 3 && f != "" { print f, $1; f = "" }' "$1"
}

# roundtrip_stats: reads seconds, one a line; prints "median min max" in milliseconds.
roundtrip_stats() {
    sort -g | awk '{ v[NR] = $1 * 1000 }
        END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%.2f %.2f %.2f\n", m, v[1], v[NR] }'
}

# roundtrip_figures FRAMES: from roundtrip_frames' lines, "RT_MED RT_MIN RT_MAX
# PERIOD_MED PERIOD_MIN PERIOD_MAX": the round trip (frame -> ACK of the reply)
# and the period (frame to frame: the whole EnvComm + RecComm pair).
roundtrip_figures() {
    local rt pe
    rt=$(awk '{ print $2 - $1 }' "$1" | roundtrip_stats)
    pe=$(awk 'NR > 1 { print $1 - prev } { prev = $1 }' "$1" | roundtrip_stats)
    echo "$rt $pe"
}
