// Draws the two menu-bar icons: 44x44 RGBA, pure black on transparent, used as template
// images (the system tints them). Run: node tools/make_icons.mjs  (writes src/app/icons/).
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SIZE = 44;

function canvas() {
  return Array.from({ length: SIZE }, () => new Uint8Array(SIZE));
}

function rect(px, x0, y0, w, h) {
  for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) px[y][x] = 1;
}

// Four corner brackets, 3 px strokes with 11 px arms, 3 px from the edge.
function brackets(px) {
  const m = 3, t = 3, arm = 11, far = SIZE - m;
  rect(px, m, m, arm, t); rect(px, m, m, t, arm);                       // top left
  rect(px, far - arm, m, arm, t); rect(px, far - t, m, t, arm);         // top right
  rect(px, m, far - t, arm, t); rect(px, m, far - arm, t, arm);         // bottom left
  rect(px, far - arm, far - t, arm, t); rect(px, far - t, far - arm, t, arm); // bottom right
}

function barcode(px) {
  // [x, width] of each bar, between the brackets.
  const bars = [[11, 2], [15, 1], [18, 3], [23, 1], [26, 2], [30, 1], [32, 2]];
  for (const [x, w] of bars) rect(px, x, 12, w, 20);
}

function pause(px) {
  rect(px, 14, 12, 5, 20);
  rect(px, 25, 12, 5, 20);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(px) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(SIZE, 0);
  ihdr.writeUInt32BE(SIZE, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // RGBA
  const raw = Buffer.alloc(SIZE * (1 + SIZE * 4));
  for (let y = 0; y < SIZE; y++) {
    const row = y * (1 + SIZE * 4);
    raw[row] = 0;  // no filter
    for (let x = 0; x < SIZE; x++) raw[row + 1 + x * 4 + 3] = px[y][x] ? 255 : 0;
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'app', 'icons');
const normal = canvas(); brackets(normal); barcode(normal);
const paused = canvas(); brackets(paused); pause(paused);
writeFileSync(join(out, 'tray.png'), png(normal));
writeFileSync(join(out, 'tray_paused.png'), png(paused));
