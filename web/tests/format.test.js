import { describe, expect, it } from 'vitest';
import { avatarHue, baseName, countFiles, formatSize, hostOf, initialsOf, percent, splitExtension } from '../src/lib/format.js';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
    [5 * 1024 ** 5, '5120.0 TB'],
  ])('%d -> %s', (n, text) => expect(formatSize(n)).toBe(text));
});

it.each([
  [0, '0 files'],
  [1, '1 file'],
  [2, '2 files'],
])('countFiles(%d) -> %s', (n, text) => expect(countFiles(n)).toBe(text));

it.each([
  ['C:\\Data\\Incoming', 'Incoming'],
  ['C:\\Data\\Incoming\\', 'Incoming'],
  ['D:\\', 'D:'],
  ['/', '/'],
  ['/home/me/Downloads', 'Downloads'],
  ['', ''],
])('baseName(%j) -> %j', (path, name) => expect(baseName(path)).toBe(name));

it.each([
  ['office-pc', 'OP'],
  ['desk_pc.local', 'DP'],
  ['workstation', 'WO'],
  ['x', 'X'],
  ['-x', '-X'],
  ['', ''],
  ['  two   words ', 'TW'],
  // Whole characters: an emoji (one code point, or several joined), a letter
  // with a combining mark.
  ['🦊 fox', '🦊F'],
  ['🦊fox', '🦊F'],
  ['👩‍💻 laptop', '👩‍💻L'],
  ['🇫🇷', '🇫🇷'],
  ['E\u0301milie', 'E\u0301M'],
  ['jose\u0301 ortiz', 'JO'],
  ['o\u0301scar o\u0308ster', 'O\u0301O\u0308'],
])('initialsOf(%j) -> %j', (name, initials) => expect(initialsOf(name)).toBe(initials));

it.each([
  ['', 0],
  ['a', 97],
  ['ab', 225],
])('avatarHue(%j) -> %d', (seed, hue) => expect(avatarHue(seed)).toBe(hue));

it('avatarHue stays within 0..359 for a long seed', () => {
  const h = avatarHue('0b6c1e6a-5a1c-4bb2-9b9e-1f0ad6f7e9a2'.repeat(20));
  expect(h >= 0 && h < 360).toBe(true);
});

it.each([
  ['10.77.0.2:4000', '10.77.0.2'],
  ['no-port', 'no-port'],
])('hostOf(%j) -> %j', (addr, host) => expect(hostOf(addr)).toBe(host));

describe('percent', () => {
  it.each([
    [199, 200, 100], // 99.5 rounds up
    [1, 3, 33],
    [0, 0, 0],
    [5, 0, 0],
    [300, 200, 150],
  ])('%d of %d -> %d', (part, whole, pct) => expect(percent(part, whole)).toBe(pct));
});

it.each([
  ['report.pdf', ['report', '.pdf']],
  ['photos/2024/a long name.jpeg', ['photos/2024/a long name', '.jpeg']],
  ['.bashrc', ['.bashrc', '']],
  ['v1.2/README', ['v1.2/README', '']],
  ['archive.', ['archive.', '']],
  ['notes.a-very-long-suffix', ['notes.a-very-long-suffix', '']],
])('splitExtension(%j) -> %j', (name, parts) => expect(splitExtension(name)).toEqual(parts));
