// Peaks of a rendered WAV file drawn from its bytes: the page reads the
// render through the resource provider and reduces it to one minimum and
// maximum per column, without decoding it into a float buffer first.

export interface WavInfo {
  sampleRate: number;
  channels: number;
  bitsPerSample: number;
  float: boolean;
  dataOffset: number;
  dataBytes: number;
  frames: number;
}

export function readWavInfo(bytes: DataView): WavInfo | null {
  if (bytes.byteLength < 12 || bytes.getUint32(0, false) !== 0x52494646 || bytes.getUint32(8, false) !== 0x57415645) return null;
  let pos = 12;
  let fmt: Omit<WavInfo, "dataOffset" | "dataBytes" | "frames"> | null = null;
  while (pos + 8 <= bytes.byteLength) {
    const id = bytes.getUint32(pos, false);
    const size = bytes.getUint32(pos + 4, true);
    const body = pos + 8;
    if (id === 0x666d7420 && size >= 16 && body + 16 <= bytes.byteLength) {
      let format = bytes.getUint16(body, true);
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format GUID.
      if (format === 0xfffe && size >= 40 && body + 26 <= bytes.byteLength) format = bytes.getUint16(body + 24, true);
      fmt = { channels: bytes.getUint16(body + 2, true), sampleRate: bytes.getUint32(body + 4, true), bitsPerSample: bytes.getUint16(body + 14, true), float: format === 3 };
    } else if (id === 0x64617461 && fmt) {
      const dataBytes = Math.min(size, bytes.byteLength - body);
      const frameBytes = (fmt.bitsPerSample / 8) * fmt.channels;
      if (!(frameBytes > 0) || fmt.sampleRate <= 0) return null;
      return { ...fmt, dataOffset: body, dataBytes, frames: Math.floor(dataBytes / frameBytes) };
    }
    pos = body + size + (size & 1);
  }
  return null;
}

// Minimum and maximum of all channels per column, `columns` wide.
export function wavPeaks(buffer: ArrayBuffer, columns: number): { info: WavInfo; mins: Float32Array; maxes: Float32Array } | null {
  const view = new DataView(buffer);
  const info = readWavInfo(view);
  if (!info || columns <= 0) return null;
  const mins = new Float32Array(columns);
  const maxes = new Float32Array(columns);
  const bytesPer = info.bitsPerSample / 8;
  const frameBytes = bytesPer * info.channels;
  const { frames, dataOffset, channels } = info;
  const samplesPerFrame = channels;
  for (let col = 0; col < columns; col++) {
    const from = Math.floor((col * frames) / columns);
    const to = Math.max(from + 1, Math.floor(((col + 1) * frames) / columns));
    let lo = 0;
    let hi = 0;
    const end = Math.min(to, frames);
    for (let f = from; f < end; f++) {
      let p = dataOffset + f * frameBytes;
      for (let c = 0; c < samplesPerFrame; c++, p += bytesPer) {
        let v: number;
        if (info.float) v = bytesPer === 8 ? view.getFloat64(p, true) : view.getFloat32(p, true);
        else if (bytesPer === 2) v = view.getInt16(p, true) / 32768;
        else if (bytesPer === 3) v = ((view.getUint8(p) | (view.getUint8(p + 1) << 8) | (view.getInt8(p + 2) << 16)) / 8388608);
        else if (bytesPer === 4) v = view.getInt32(p, true) / 2147483648;
        else v = (view.getUint8(p) - 128) / 128;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    }
    mins[col] = lo;
    maxes[col] = hi;
  }
  return { info, mins, maxes };
}

export function drawPeaks(canvas: HTMLCanvasElement, mins: Float32Array, maxes: Float32Array, colour = "#7cc4ff"): void {
  const c = canvas.getContext("2d");
  if (!c) return;
  const w = canvas.width;
  const hgt = canvas.height;
  c.clearRect(0, 0, w, hgt);
  c.fillStyle = colour;
  const mid = hgt / 2;
  for (let x = 0; x < Math.min(w, mins.length); x++) {
    const top = mid - maxes[x] * mid;
    const bottom = mid - mins[x] * mid;
    c.fillRect(x, top, 1, Math.max(1, bottom - top));
  }
}
