// Writes public/tarno-logo.png: the 1024 x 1024 RGBA logo (a blue tile with a
// white radar and one orange peer). Run with `npm run logo`; the PNG is committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 1024;
const CORNER = 230;

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Coverage of a shape from its signed distance (negative inside), 1 px soft edge.
const cover = (d) => Math.min(1, Math.max(0, 0.5 - d));

function roundedSquare(x, y) {
  const half = SIZE / 2;
  const qx = Math.abs(x - half) - (half - CORNER);
  const qy = Math.abs(y - half) - (half - CORNER);
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - CORNER;
}

const mix = (a, b, t) => a + (b - a) * t;
const over = (dst, src, alpha) => dst.map((v, i) => mix(v, src[i], alpha));

const rows = Buffer.alloc((SIZE * 4 + 1) * SIZE);
const c = SIZE / 2;
for (let y = 0; y < SIZE; y += 1) {
  const row = y * (SIZE * 4 + 1);
  rows[row] = 0; // no filter
  for (let x = 0; x < SIZE; x += 1) {
    const px = x + 0.5;
    const py = y + 0.5;
    const t = (px + py) / (2 * SIZE);
    let rgb = [mix(0x3b, 0x1d, t), mix(0x82, 0x4e, t), mix(0xf6, 0xd8, t)];

    const r = Math.hypot(px - c, py - c);
    const ring = (radius, width) => cover(Math.abs(r - radius) - width / 2);
    rgb = over(rgb, [255, 255, 255], 0.35 * ring(360, 14));
    rgb = over(rgb, [255, 255, 255], 0.6 * ring(250, 18));
    rgb = over(rgb, [255, 255, 255], cover(r - 120));
    const angle = Math.atan2(py - c, px - c);
    // The sweep: a soft wedge trailing the line at -45 degrees.
    const lag = (((-Math.PI / 4 - angle) % (2 * Math.PI)) + 2 * Math.PI) % (2 * Math.PI);
    if (r < 360 && r > 120 && lag < 1.2) rgb = over(rgb, [255, 255, 255], 0.28 * (1 - lag / 1.2));
    const blip = Math.hypot(px - (c + 250 * Math.cos(-Math.PI / 4)), py - (c + 250 * Math.sin(-Math.PI / 4)));
    rgb = over(rgb, [0xf9, 0x73, 0x16], cover(blip - 46));

    const alpha = cover(roundedSquare(px, py));
    const at = row + 1 + x * 4;
    rows[at] = Math.round(rgb[0]);
    rows[at + 1] = Math.round(rgb[1]);
    rows[at + 2] = Math.round(rgb[2]);
    rows[at + 3] = Math.round(alpha * 255);
  }
}

const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header[8] = 8; // bit depth
header[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(rows, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/tarno-logo.png', import.meta.url), png);
