#!/bin/sh
# Writes what the end-to-end speak tests use: a tiny model folder of random weights and a few
# reference clips. Usage: make_speak_fixtures.sh <tessalin-make-model> <ffmpeg> <folder>
set -eu
make_model=$1 ffmpeg=$2 out=$3
rm -rf "$out"
mkdir -p "$out/clips"
"$make_model" "$out/model" tiny f32 7
tone() {  # tone <file> <rate> <channels> <seconds>
  if [ "$3" = 1 ]; then expr="0.5*sin(2*PI*220*t)"; else expr="0.5*sin(2*PI*220*t)|0.3*sin(2*PI*330*t)"; fi
  "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=$expr:s=$2:d=$4" "$out/clips/$1"
}
tone clip.wav 44100 2 1
tone clip.mp3 44100 2 1
tone long.wav 16000 1 61
printf 'this is not audio' > "$out/clips/broken.wav"
# Two MP3 recordings of different rates joined as cat joins them: 5 s at 8 kHz, then 20 s at 48 kHz.
"$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*220*t):s=8000:d=5" -b:a 32k "$out/clips/part1.mp3"
"$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*220*t):s=48000:d=20" -b:a 32k "$out/clips/part2.mp3"
cat "$out/clips/part1.mp3" "$out/clips/part2.mp3" > "$out/clips/joined.mp3"
rm "$out/clips/part1.mp3" "$out/clips/part2.mp3"
