#!/usr/bin/env node
// Copies a file and pads it with zero bytes to an exact size; fails when the
// file is already larger.
//
//   node pad-file.mjs IN OUT SIZE
import { readFileSync, writeFileSync, renameSync } from 'node:fs';

const [input, output, sizeText] = process.argv.slice(2);
const size = Number(sizeText);
if (!input || !output || !Number.isInteger(size) || size < 0) {
  console.error('usage: pad-file.mjs IN OUT SIZE');
  process.exit(1);
}
const bytes = readFileSync(input);
if (bytes.length > size) {
  console.error(`pad-file: ${input} has ${bytes.length} bytes, more than the ${size} it must fit in`);
  process.exit(1);
}
const padded = Buffer.alloc(size);
bytes.copy(padded);
writeFileSync(`${output}.tmp`, padded);
renameSync(`${output}.tmp`, output);
