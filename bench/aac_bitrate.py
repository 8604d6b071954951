#!/usr/bin/python3
"""How much of the speech each AAC bitrate keeps: the basis of the app's rate.

Usage (from the repository root; Debian's python3 with python3-numpy, and
espeak-ng, flite and ffmpeg, see bench/README.md):
    /usr/bin/python3 bench/aac_bitrate.py [--seconds 300] [--rates 24,32,40,48,56,64,80] [--json out.json]

For each voice as the renderer makes it (espeak-ng's en-US at 22,050 Hz,
flite's slt at its own 16 kHz), the engine's command line speaks prose from
the licence texts every Debian system has into a WAV; ffmpeg encodes it with
the app's coder (libavcodec's native AAC, fast coder, mono) at each rate and
decodes it again (the edit list applied, so no shift). Against the WAV, over
the first --seconds seconds:
  LSD     log-spectral distance in dB: 512-sample Hann frames, hop 256,
          100-7,000 Hz, active frames only (within 45 dB of the loudest),
          both spectra floored 50 dB below the frame's loudest original bin
          so that masked valleys do not dominate;
  segSNR  segmental signal-to-noise ratio in dB (same frames, each clamped
          to [-10, 35]);
  cut     the coder's low-pass, if any: the first frequency above 1 kHz
          where the decoded long-term spectrum is 15 dB below the WAV's;
and the bitrate actually written and the encoder's CPU seconds per hour of
audio.
"""
import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

LICENCES = "/usr/share/common-licenses"


def prose(chars):
    found, size = [], 0
    for name in sorted(os.listdir(LICENCES)):
        with open(os.path.join(LICENCES, name), encoding="utf-8", errors="replace") as f:
            for block in re.split(r"\n\s*\n", f.read()):
                text = re.sub(r"\s+", " ", block).strip()
                if len(text) >= 80 and sum(c.isalpha() for c in text) >= 0.7 * len(text) and "http" not in text:
                    found.append(text)
                    size += len(text)
                    if size >= chars:
                        return "\n\n".join(found)
    return "\n\n".join(found)


def read(path):
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768.0
        return w.getframerate(), data


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def frames(x, size=512, hop=256):
    count = 1 + (len(x) - size) // hop
    return x[np.arange(size)[None, :] + hop * np.arange(count)[:, None]]


def measure(ref, dec, rate):
    n = min(len(ref), len(dec))
    fr, fd = frames(ref[:n]), frames(dec[:n])
    energy = (fr ** 2).sum(axis=1)
    active = energy > energy.max() * 10 ** (-45 / 10)
    window = np.hanning(512)
    pr = np.abs(np.fft.rfft(fr[active] * window, axis=1)) ** 2
    pd = np.abs(np.fft.rfft(fd[active] * window, axis=1)) ** 2
    freqs = np.fft.rfftfreq(512, 1 / rate)
    band = (freqs >= 100) & (freqs <= 7000)
    floor = pr.max(axis=1, keepdims=True) * 1e-5
    d = 10 * np.log10(np.maximum(pr[:, band], floor) / np.maximum(pd[:, band], floor))
    lsd = float(np.mean(np.sqrt(np.mean(d ** 2, axis=1))))
    noise = ((fr - fd) ** 2).sum(axis=1)
    snr = 10 * np.log10((energy + 1e-20) / (noise + 1e-20))
    segsnr = float(np.mean(np.clip(snr[active], -10, 35)))
    lt_r = 10 * np.log10(pr.mean(axis=0) + 1e-10)
    lt_d = 10 * np.log10(pd.mean(axis=0) + 1e-10)
    cut = np.where((freqs > 1000) & (lt_r > lt_r.max() - 60) & (lt_d < lt_r - 15))[0]
    return {"lsd": lsd, "segsnr": segsnr, "cut_hz": int(freqs[cut[0]]) if len(cut) else None}


def voice_wav(name, text_path, wav, seconds):
    full = wav + ".full.wav"
    if name == "espeak":
        subprocess.run(["espeak-ng", "-v", "en-us", "-w", full, "-f", text_path], check=True,
                       stdin=subprocess.DEVNULL)
    else:
        subprocess.run(["flite", "-voice", "slt", "-f", text_path, "-o", full], check=True,
                       stdin=subprocess.DEVNULL)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", full, "-t", str(seconds), "-c:a", "pcm_s16le", wav],
                   check=True, stdin=subprocess.DEVNULL)
    os.remove(full)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--rates", default="24,32,40,48,56,64,80")
    parser.add_argument("--json", default="")
    options = parser.parse_args()
    for tool in ("espeak-ng", "flite", "ffmpeg"):
        if not shutil.which(tool):
            print("%s is not installed (bench/README.md names the packages)" % tool, file=sys.stderr)
            return 2
    rates = [int(r) for r in options.rates.split(",")]
    folder = tempfile.mkdtemp(prefix="kestrune-bitrate-")
    results = {}
    try:
        text = os.path.join(folder, "text.txt")
        with open(text, "w") as f:
            # About 15 characters a second of speech, with room to spare.
            f.write(prose(int(options.seconds * 20)))
        print("load average %.1f %.1f %.1f" % os.getloadavg(), file=sys.stderr)
        for name in ("espeak", "flite"):
            wav = os.path.join(folder, name + ".wav")
            voice_wav(name, text, wav, options.seconds)
            rate, ref = read(wav)
            seconds = len(ref) / rate
            results[name] = {"sample_rate": rate, "seconds": seconds, "rates": {}}
            for kbps in rates:
                m4a, dec = os.path.join(folder, "c.m4a"), os.path.join(folder, "d.wav")
                before = children_cpu()
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", wav, "-c:a", "aac",
                                "-aac_coder", "fast", "-b:a", "%dk" % kbps, m4a], check=True,
                               stdin=subprocess.DEVNULL)
                cpu = children_cpu() - before
                actual = os.path.getsize(m4a) * 8 / seconds / 1000
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", m4a, "-c:a", "pcm_s16le", dec], check=True,
                               stdin=subprocess.DEVNULL)
                _, decoded = read(dec)
                row = measure(ref, decoded, rate)
                row.update({"actual_kbps": actual, "cpu_s_per_hour": cpu * 3600 / seconds})
                results[name]["rates"][kbps] = row
                print("%s %dk %s" % (name, kbps, json.dumps(row)), file=sys.stderr)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print("| voice | kb/s asked | written | LSD 100-7k dB | segSNR dB | gain per step | low-pass | encoder CPU s/h |")
    print("|---|---|---|---|---|---|---|---|")
    for name, result in results.items():
        label = "espeak-ng en-US, 22,050 Hz" if name == "espeak" else "flite slt, 16 kHz"
        previous = None
        for kbps in rates:
            row = result["rates"][kbps]
            gain = "" if previous is None else "%+.1f" % (row["segsnr"] - previous)
            previous = row["segsnr"]
            print("| %s | %d | %.0f | %.2f | %.1f | %s | %s | %.1f |"
                  % (label, kbps, row["actual_kbps"], row["lsd"], row["segsnr"], gain,
                     "%d Hz" % row["cut_hz"] if row["cut_hz"] else "none", row["cpu_s_per_hour"]))
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
