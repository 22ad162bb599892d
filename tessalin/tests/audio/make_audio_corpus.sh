#!/bin/sh
# Generates the audio files that the loader tests decode: one second of a 440 Hz tone
# (mono: 0.5 amplitude; stereo: 0.5 left and 0.25 right, so the mixdown has 0.375) in
# every container and codec the loader reads, plus a few files that must fail.
# usage: make_audio_corpus.sh <ffmpeg> <output folder>
set -eu
ffmpeg=$1
out=$2
mkdir -p "$out"

tone() {  # tone <name> <rate> <channels> <ffmpeg output options...>
  name=$1 rate=$2 channels=$3
  shift 3
  if [ "$channels" = 1 ]; then
    expr="0.5*sin(2*PI*440*t)"
  else
    expr="0.5*sin(2*PI*440*t)|0.25*sin(2*PI*440*t)"
  fi
  "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=$expr:s=$rate:d=1" "$@" "$out/$name"
}

tone wav_u8_mono.wav 8000 1 -c:a pcm_u8
tone wav_s16_stereo.wav 44100 2 -c:a pcm_s16le
tone wav_s24_mono.wav 48000 1 -c:a pcm_s24le
tone wav_s32_stereo.wav 16000 2 -c:a pcm_s32le
tone wav_f32_mono.wav 22050 1 -c:a pcm_f32le
tone wav_f64_stereo.wav 11025 2 -c:a pcm_f64le
tone wav_alaw_mono.wav 8000 1 -c:a pcm_alaw
tone wav_mulaw_stereo.wav 8000 2 -c:a pcm_mulaw
tone wav_adpcm_ms_mono.wav 16000 1 -c:a adpcm_ms
tone wav_adpcm_ima_stereo.wav 22050 2 -c:a adpcm_ima_wav
tone aiff_s16_stereo.aiff 44100 2 -c:a pcm_s16be
tone aiff_s8_mono.aiff 16000 1 -c:a pcm_s8
tone caf_s16_mono.caf 48000 1 -c:a pcm_s16le
tone caf_alac_stereo.caf 44100 2 -c:a alac
tone flac_16_stereo.flac 44100 2 -c:a flac -sample_fmt s16
tone flac_24_mono.flac 96000 1 -c:a flac -sample_fmt s32
tone mp3_mono.mp3 22050 1 -c:a libmp3lame -b:a 64k
tone mp3_stereo.mp3 44100 2 -c:a libmp3lame -b:a 128k
tone aac_stereo.m4a 48000 2 -c:a aac -b:a 128k
tone aac_mono.aac 16000 1 -c:a aac -b:a 48k -f adts
tone alac_mono.m4a 16000 1 -c:a alac
tone vorbis_stereo.ogg 44100 2 -c:a libvorbis
tone opus_mono.opus 48000 1 -c:a libopus
tone speex_mono.spx 16000 1 -c:a libspeex
tone flac_mono.oga 16000 1 -c:a flac -f ogg
tone pcm_mono.mka 32000 1 -c:a pcm_s16le
# Recognized by content alone.
tone wav_s16_mono_no_extension 16000 1 -c:a pcm_s16le -f wav

# A video track before the audio track: only the audio (default) track is decoded.
"$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "testsrc=size=32x32:rate=5:duration=1" \
  -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=16000:d=1" \
  -map 0:v -map 1:a -c:v ffv1 -c:a pcm_s16le "$out/video_and_audio.mkv"
# No audio track at all.
"$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "testsrc=size=32x32:rate=5:duration=1" \
  -c:v ffv1 "$out/video_only.mkv"
# A valid WAV file without samples.
"$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0:s=16000:d=1" -frames:a 0 -c:a pcm_s16le \
  "$out/no_samples.wav"
# Five seconds at 8000 Hz, for decoding that stops at a limit.
five_seconds() {  # five_seconds <name> <ffmpeg output options...>
  name=$1
  shift
  "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=8000:d=5" "$@" "$out/$name"
}
five_seconds five_seconds.wav -c:a pcm_s16le
five_seconds five_seconds.flac -c:a flac
five_seconds five_seconds.mp3 -c:a libmp3lame -b:a 32k
five_seconds five_seconds.ogg -c:a libvorbis
# Clips made as a minute (and a little more) for the limit on voice clips, which judges the audio
# without the codec's priming and padding: lossy ones stating them (MP3's LAME tag, Opus pre-skip
# and end trimming, the end of an Ogg Vorbis stream) or not (AAC, Vorbis in Matroska), and exact
# ones one sample over.
clip() {  # clip <name> <rate> <samples> <ffmpeg output options...>
  name=$1 rate=$2 samples=$3
  shift 3
  "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=$rate:d=61" \
    -af "atrim=end_sample=$samples" "$@" "$out/$name"
}
clip minute.mp3 8000 480000 -c:a libmp3lame
clip minute.m4a 8000 480000 -c:a aac
clip minute.aac 8000 480000 -c:a aac -f adts
clip minute.ogg 22050 1323000 -c:a libvorbis
clip minute.mka 22050 1323000 -c:a libvorbis
clip minute.opus 8000 480000 -c:a libopus
clip minute.webm 8000 480000 -c:a libopus
clip minute_and_a_half_second.mp3 8000 484000 -c:a libmp3lame
clip minute_and_a_half_second.m4a 8000 484000 -c:a aac
clip minute_and_a_sample.flac 8000 480001 -c:a flac
clip minute_and_a_sample.wav 8000 480001 -c:a pcm_alaw
# IMA ADPCM fills its last block of 2041 samples: a minute decodes to 961311 samples.
clip minute_ima_adpcm.wav 16000 960000 -c:a adpcm_ima_wav
clip minute_and_a_fifth_second_ima_adpcm.wav 16000 963200 -c:a adpcm_ima_wav
# TTA asks for a whole frame's room for its short last frame.
clip minute_tta.mka 16000 960000 -c:a tta
clip minute_and_a_half_second_tta.mka 16000 968000 -c:a tta
# Recordings of different rates joined as cat joins them: 5 s at 8 kHz and 20 s at 48 kHz of MP3
# (25 s), the same of 31 s each written as to a pipe (no LAME tag: one frame at each end is taken as
# priming and padding), 1 s at 96 kHz and 60 s at 8 kHz of ADTS AAC (61 s), and Ogg Vorbis links
# of 31.2 s at 8 kHz and 30 s at 48 kHz (61.2 s).
part() {  # part <name> <rate> <seconds> <ffmpeg output options...>
  name=$1 rate=$2 seconds=$3
  shift 3
  "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=$rate:d=$seconds" "$@" "$out/$name"
}
part part_8k.mp3 8000 5 -c:a libmp3lame -b:a 32k
part part_48k.mp3 48000 20 -c:a libmp3lame -b:a 32k
cat "$out/part_8k.mp3" "$out/part_48k.mp3" > "$out/joined_8k_48k.mp3"
for rate in 8000 48000; do
  "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=$rate:d=31" \
    -c:a libmp3lame -f mp3 pipe:1
done > "$out/joined_8k_48k_piped.mp3"
part part_96k.aac 96000 1 -c:a aac -b:a 64k -f adts
part part_8k.aac 8000 60 -c:a aac -b:a 16k -f adts
cat "$out/part_96k.aac" "$out/part_8k.aac" > "$out/joined_96k_8k.aac"
part part_8k.ogg 8000 31.2 -c:a libvorbis
part part_48k.ogg 48000 30 -c:a libvorbis
cat "$out/part_8k.ogg" "$out/part_48k.ogg" > "$out/chained_8k_48k.ogg"
rm "$out"/part_*
# Three minutes, which the loader tests remux or rewrite into files that state wrong lengths (the
# FLAC one silent, to stay small); the WebM one is also written as to a pipe, which leaves its
# length unstated.
three_minutes() {  # three_minutes <name> <ffmpeg output options...>
  name=$1
  shift
  "$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=8000:d=180" "$@" "$out/$name"
}
three_minutes three_minutes.webm -c:a libopus -b:a 8k
three_minutes three_minutes.opus -c:a libopus -b:a 8k
three_minutes three_minutes.flac -af volume=0 -c:a flac
"$ffmpeg" -nostdin -y -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=8000:d=180" \
  -c:a libopus -b:a 8k -f webm pipe:1 > "$out/three_minutes_piped.webm"
# An empty file and a file that is not audio.
: > "$out/empty.wav"
printf 'This is a text file, not audio. %.0s' 1 2 3 4 5 6 7 8 9 10 > "$out/garbage.wav"
