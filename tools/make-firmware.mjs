#!/usr/bin/env node
// Writes a firmware image in our update-file format (the layout is described
// in vendor-sim/ufw.h, which reads it). The output depends only on the
// arguments, so builds are reproducible.
//
//   node make-firmware.mjs --out FILE --size BYTES --version TEXT --target CODE [--target CODE ...]
//
// --size is the whole file's length (header of 256 bytes + payload).
import { writeFileSync, renameSync } from 'node:fs';
import { parseArgs } from 'node:util';

const HEADER_SIZE = 256;
const MAX_TARGETS = 8;
const TARGET_FIELD = 24;
const VERSION_FIELD = 32;

function fail(message) {
  console.error(`make-firmware: ${message}`);
  process.exit(1);
}

const crcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// FNV-1a of the image's identity, the seed of its payload.
function seedOf(text) {
  let hash = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return hash || 1;
}

// Deterministic filler (xorshift32): looks like firmware, compresses poorly.
function payloadOf(length, seed) {
  const payload = Buffer.alloc(length);
  let state = seed >>> 0;
  for (let i = 0; i < length; i++) {
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    payload[i] = state & 0xff;
  }
  return payload;
}

function textField(text, size, what) {
  const bytes = Buffer.from(text, 'ascii');
  if (bytes.length < 1 || bytes.length >= size || !/^[\x21-\x7e]+$/.test(text)) {
    fail(`${what} must be 1 to ${size - 1} printable ASCII characters: ${JSON.stringify(text)}`);
  }
  return bytes;
}

export function makeFirmware({ size, version, targets }) {
  if (!Number.isInteger(size) || size < HEADER_SIZE || size > 0xffffffff) fail(`bad size ${size}`);
  if (targets.length < 1 || targets.length > MAX_TARGETS) fail(`1 to ${MAX_TARGETS} targets`);
  const payloadLength = size - HEADER_SIZE;
  const payload = payloadOf(payloadLength, seedOf([version, ...targets].join('\n')));

  const header = Buffer.alloc(HEADER_SIZE);
  header.write('TOLK-UFW', 0, 'ascii');
  header.writeUInt16LE(1, 8);
  header.writeUInt16LE(HEADER_SIZE, 10);
  header.writeUInt8(targets.length, 12);
  targets.forEach((target, i) => textField(target, TARGET_FIELD, 'a target').copy(header, 16 + i * TARGET_FIELD));
  textField(version, VERSION_FIELD, 'the version').copy(header, 208);
  header.writeUInt32LE(payloadLength, 240);
  header.writeUInt32LE(crc32(payload), 244);
  return Buffer.concat([header, payload]);
}

const { values } = parseArgs({
  options: {
    out: { type: 'string' },
    size: { type: 'string' },
    version: { type: 'string' },
    target: { type: 'string', multiple: true },
  },
});
if (!values.out || !values.size || !values.version || !values.target) {
  fail('usage: make-firmware.mjs --out FILE --size BYTES --version TEXT --target CODE [--target CODE ...]');
}
const image = makeFirmware({ size: Number(values.size), version: values.version, targets: values.target });
// Written aside and renamed, so an interrupted build leaves no half file.
writeFileSync(`${values.out}.tmp`, image);
renameSync(`${values.out}.tmp`, values.out);
