#!/usr/bin/env bash
# Regenerates the four built-in alert sounds from nothing but sox's synthesiser, so the
# files carry no recording of anyone's signal. Needs Debian's `sox`; the program itself
# never runs this.
#
#   felt      two-tone 880/660 Hz beeps, steady
#   critical  fast 1320/990 Hz beeps, louder and denser
#   nhk       rising 659/880/1109 Hz chime with a soft decay (news bell)
#   jma       440 -> 880 Hz rising sweeps, twice (warning tone)
#
# Each starts at once (5 ms fade-in, no leading silence), ends with 250 ms of silence so
# repetitions can be told apart, and lasts under 3 s. 44.1 kHz, 16-bit PCM, mono.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fmt=(-r 44100 -b 16 -c 1 -e signed-integer)
# No dither: silence stays exactly zero.
sox() { command sox -D "$@"; }

tone() {  # name seconds freq-or-sweep [synth type] [gain]
    local type=${4:-sine} gain=${5:-0.6}
    sox -n "${fmt[@]}" "$tmp/$1.wav" synth "$2" "$type" "$3" fade q 0.005 "$2" 0.02 vol "$gain"
}
gap() { sox -n "${fmt[@]}" "$tmp/$1.wav" trim 0 "$2"; }
join() {  # out pieces...
    local out=$1
    shift
    local files=()
    for p in "$@"; do files+=("$tmp/$p.wav"); done
    sox "${files[@]}" "${fmt[@]}" "$out"
}

# felt: hi-lo-hi-lo, each 150 ms, 40 ms apart
tone f_hi 0.15 880
tone f_lo 0.15 660
gap g40 0.04
gap tail 0.25
join eewalert.wav f_hi g40 f_lo g40 f_hi g40 f_lo g40 f_hi g40 f_lo tail

# critical: square-ish (sine with harmonics through a square wave at low gain) 1320/990, 90 ms
tone c_hi 0.09 1320 square 0.35
tone c_lo 0.09 990 square 0.35
gap g30 0.03
join eewcritical.wav c_hi g30 c_lo g30 c_hi g30 c_lo g30 c_hi g30 c_lo g30 \
    c_hi g30 c_lo g30 c_hi g30 c_lo g30 c_hi g30 c_lo g30 c_hi g30 c_lo tail

# news bell: three rising notes, each ringing out
bell() {
    sox -n "${fmt[@]}" "$tmp/$1.wav" synth "$2" sine "$3" \
        fade q 0.005 "$2" "$(awk "BEGIN{print $2*0.9}")" vol 0.6
}
bell b1 0.55 659
bell b2 0.55 880
bell b3 1.0 1109
gap g20 0.02
join "NHK一級ニュースベル.wav" b1 g20 b2 g20 b3 tail

# warning tone: two rising sweeps
tone s1 0.6 440-880 sine 0.6
gap g50 0.05
join "NHK緊急地震速報の音.wav" s1 g50 s1 g50 s1 tail

for f in eewalert.wav eewcritical.wav "NHK一級ニュースベル.wav" "NHK緊急地震速報の音.wav"; do
    printf '%s\t%ss\n' "$f" "$(soxi -D "$f")"
done
