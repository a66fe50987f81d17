// The waveforms of one frame of the lanes, written as vertical runs of pixels
// into images the size of the lanes, then blitted region by region. While the
// zoom changes, every shown waveform is drawn anew in each frame: as paths that
// is four vertices per column and channel, tens of thousands per frame to
// build. Writing pixels costs a store per pixel, and the images go to the
// canvas once per frame. A blit composites as the fill did (source-over, with
// the target's alpha, transform and clip), so each region still covers the ones
// drawn before it; regions of one row that overlap go to separate images.
// Only the parts of an image that a blit of this frame reads are uploaded:
// the pixels of the frame before elsewhere on its canvas are never shown.
// Per row, that is the rows its runs wrote (the rest of its places is empty,
// and blitting nothing is no blit), and emptying the image for the next frame
// touches only those rows too.

// The places of one row in one layer: the box around them, and within it the
// rows written (top up to bottom; none while bottom <= top).
interface RowBox {
  x0: number;
  x1: number;
  y0: number;
  y1: number;
  top: number;
  bottom: number;
}

interface Layer {
  canvas: HTMLCanvasElement;
  image: ImageData;
  pixels: Uint32Array;
  used: boolean;
  // Per row, the column spans taken: [from, to) pairs.
  taken: Map<string, number[]>;
  // Per row, the box around its places: what this frame's blits read.
  boxes: Map<string, RowBox>;
  // The boxes written in the layer's last use, emptied when it is used again.
  written: RowBox[];
}

export interface PlacedWave {
  layer: number;
  x: number;
  y: number;
  width: number;
  height: number;
  box: RowBox;
}

export class WaveColumns {
  private readonly layers: Layer[] = [];
  private width = 0;
  private height = 0;
  private readonly colour: number;

  constructor(rgba: readonly [number, number, number, number]) {
    // The bytes in memory order, whatever the machine's byte order.
    const bytes = new Uint8ClampedArray(4);
    bytes.set(rgba);
    this.colour = new Uint32Array(bytes.buffer)[0];
  }

  begin(width: number, height: number): void {
    this.width = Math.max(1, Math.ceil(width));
    this.height = Math.max(1, Math.ceil(height));
    for (const l of this.layers) {
      if (l.used) l.written = [...l.boxes.values()];
      l.used = false;
      l.taken.clear();
      l.boxes.clear();
    }
  }

  // A place for the columns [x, x + width) of rows [y, y + height) in `row`.
  place(row: string, x: number, y: number, width: number, height: number): PlacedWave {
    let index = 0;
    for (;; index++) {
      const l = this.layers[index] ?? this.addLayer();
      if (!l.used) this.clear(l);
      const spans = l.taken.get(row);
      if (!spans) {
        l.taken.set(row, [x, x + width]);
        break;
      }
      let free = true;
      for (let i = 0; i < spans.length && free; i += 2) free = x + width <= spans[i] || x >= spans[i + 1];
      if (free) {
        spans.push(x, x + width);
        break;
      }
    }
    const l = this.layers[index];
    let box = l.boxes.get(row);
    if (!box) l.boxes.set(row, (box = { x0: x, x1: x + width, y0: y, y1: y + height, top: this.height, bottom: 0 }));
    else {
      box.x0 = Math.min(box.x0, x);
      box.x1 = Math.max(box.x1, x + width);
      box.y0 = Math.min(box.y0, y);
      box.y1 = Math.max(box.y1, y + height);
    }
    return { layer: index, x, y, width, height, box };
  }

  // Column x0 + i gets rows tops[from + i] up to (not including)
  // bottoms[from + i], in lanes coordinates, for i below `count`; the parts
  // outside the place and the lanes are left out. A whole traced channel at
  // once: a call per column cost more than its pixels.
  runs(place: PlacedWave, x0: number, count: number, tops: Float64Array, bottoms: Float64Array, from: number): void {
    const l = this.layers[place.layer];
    const first = Math.max(0, place.x - x0, -x0);
    const end = Math.min(count, place.x + place.width - x0, this.width - x0);
    const minY = Math.max(0, place.y);
    const maxY = Math.min(this.height, place.y + place.height);
    const stride = l.image.width;
    const pixels = l.pixels;
    const colour = this.colour;
    const box = place.box;
    let written = box.top;
    let writtenEnd = box.bottom;
    for (let i = first; i < end; i++) {
      const top = Math.max(minY, tops[from + i]);
      const bottom = Math.min(maxY, bottoms[from + i]);
      if (top >= bottom) continue;
      const x = x0 + i;
      for (let at = top * stride + x, stop = bottom * stride + x; at < stop; at += stride) pixels[at] = colour;
      if (top < written) written = top;
      if (bottom > writtenEnd) writtenEnd = bottom;
    }
    box.top = written;
    box.bottom = writtenEnd;
  }

  // The places go to the layers' canvases, a box per row (all the columns
  // written come from places; the image is empty elsewhere); call once,
  // before the blits.
  commit(): void {
    for (const l of this.layers) {
      if (!l.used) continue;
      const c = l.canvas.getContext("2d");
      if (!c) continue;
      for (const b of l.boxes.values()) {
        const x0 = Math.max(0, b.x0);
        const y0 = Math.max(0, b.y0, b.top);
        const x1 = Math.min(this.width, b.x1);
        const y1 = Math.min(this.height, b.y1, b.bottom);
        if (x1 > x0 && y1 > y0) c.putImageData(l.image, 0, 0, x0, y0, x1 - x0, y1 - y0);
      }
    }
  }

  // Without a clip on the canvas, `within` keeps the copy to the whole
  // columns inside that box.
  blit(c: CanvasRenderingContext2D, place: PlacedWave, within?: { x: number; w: number }): void {
    const l = this.layers[place.layer];
    const x0 = Math.max(0, place.x, within ? Math.ceil(within.x) : 0);
    const y0 = Math.max(0, place.y, place.box.top);
    const x1 = Math.min(this.width, place.x + place.width, within ? Math.floor(within.x + within.w) : Infinity);
    const y1 = Math.min(this.height, place.y + place.height, place.box.bottom);
    if (x1 <= x0 || y1 <= y0) return;
    const smoothing = c.imageSmoothingEnabled;
    c.imageSmoothingEnabled = false;
    c.drawImage(l.canvas, x0, y0, x1 - x0, y1 - y0, x0, y0, x1 - x0, y1 - y0);
    c.imageSmoothingEnabled = smoothing;
  }

  private addLayer(): Layer {
    const canvas = document.createElement("canvas");
    const layer: Layer = { canvas, image: new ImageData(1, 1), pixels: new Uint32Array(1), used: false, taken: new Map(), boxes: new Map(), written: [] };
    this.layers.push(layer);
    return layer;
  }

  // Made ready for this frame: sized to the lanes, and what its last use
  // wrote emptied (the canvas keeps it where no upload covers it, and no blit
  // reads it there).
  private clear(l: Layer): void {
    l.used = true;
    if (l.image.width !== this.width || l.image.height < this.height) {
      l.image = new ImageData(this.width, this.height);
      l.pixels = new Uint32Array(l.image.data.buffer);
      l.canvas.width = this.width;
      l.canvas.height = this.height;
    } else {
      const stride = l.image.width;
      for (const b of l.written) {
        const x0 = Math.max(0, b.x0);
        const x1 = Math.min(stride, b.x1);
        const end = Math.min(l.image.height, b.bottom);
        if (x1 > x0) for (let y = Math.max(0, b.top); y < end; y++) l.pixels.fill(0, y * stride + x0, y * stride + x1);
      }
    }
    l.written = [];
  }
}
