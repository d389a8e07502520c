// Two real programs on one LAN, driven through their pages: discovery, a folder sent by
// dragging it onto a device card (and sent again), a declined offer, a rename, screenshots
// in both colour schemes, the receiving page's frame times during a 1 GiB transfer and the
// loss of a peer.
//
//   node lan.mjs PROGRAM WORK_DIR ARTEFACT_DIR     (run_e2e_lan.sh sets it up)
//
// Host 1 (10.77.0.1, dark scheme, display $DISPLAY1) and host 2 (10.77.0.2, light scheme,
// display $DISPLAY2) each run a WebKitWebDriver on port 4444 that starts the program.

import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createReadStream, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver, sleep, until } from '../e2e/webdriver.mjs';

const [program, work, artefacts] = process.argv.slice(2);
if (!program || !work || !artefacts) {
  console.error('usage: node lan.mjs PROGRAM WORK_DIR ARTEFACT_DIR');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const shots = join(artefacts, 'screenshots');
mkdirSync(shots, { recursive: true });

const hosts = [
  { n: 1, name: 'Host One', scheme: 'dark', display: process.env.DISPLAY1 },
  { n: 2, name: 'Host Two', scheme: 'light', display: process.env.DISPLAY2 },
].map((h) => ({
  ...h,
  addr: `10.77.0.${h.n}`,
  ns: `${process.env.TARNO_NETNS}-h${h.n}`,
  downloads: join(work, `home${h.n}`, 'Downloads'),
  wd: new Driver(`http://10.77.0.${h.n}:4444`, `host ${h.n}`),
}));
const [h1, h2] = hosts;
const figures = {};

// --- helpers ------------------------------------------------------------------------------

function assertEqual(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

/** n bytes that look random and are the same on every run (xorshift32). */
function noise(n) {
  const b = Buffer.alloc(n);
  let x = 0x2545f491;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    b[i] = x & 0xff;
  }
  return b;
}

/** Relative path -> sha256 of every file below dir ("/" separators). */
async function digests(dir) {
  const out = {};
  const walk = async (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) await walk(p);
      else out[relative(dir, p)] = await sha256(p);
    }
  };
  await walk(dir);
  return out;
}

function sha256(file) {
  return new Promise((resolve, reject) => {
    const h = createHash('sha256');
    createReadStream(file, { highWaterMark: 1 << 20 })
      .on('data', (b) => h.update(b))
      .on('end', () => resolve(h.digest('hex')))
      .on('error', reject);
  });
}

async function screenshot(host, what) {
  const file = join(shots, `${host.scheme}-${what}.png`);
  writeFileSync(file, await host.wd.screenshot());
  console.log(`  screenshot ${file}`);
}

/** What the page's transfer cards show, in page order. */
function cards(host) {
  return host.wd.exec(`return [...document.querySelectorAll('.xfer-card')].map((c) => ({
    dir: c.querySelector('.xfer-dir-incoming') ? 'incoming' : 'outgoing',
    peer: c.querySelector('.xfer-peer-name').textContent,
    badge: c.querySelector('.badge').textContent.trim(),
    note: c.querySelector('.xfer-note')?.textContent ?? null,
    files: [...c.querySelectorAll('.xfer-file-name')].map((f) => f.textContent),
  }))`);
}

/** Each row of the card that lists file: [mark, name, size or reason]. */
function rowsOf(host, file) {
  return host.wd.exec(`const card = [...document.querySelectorAll('.xfer-card')].find((c) =>
      [...c.querySelectorAll('.xfer-file-name')].some((f) => f.textContent === arguments[0]));
    return card && [...card.querySelectorAll('.xfer-file')].map((li) => [
      li.querySelector('.xfer-file-fail') ? 'failed' : li.querySelector('.xfer-file-tick') ? 'stored' : 'waiting',
      li.querySelector('.xfer-file-name').textContent, li.querySelector('.xfer-file-meta').textContent]);`, [file]);
}

/** The card whose rows include file (its relative path); null when there is none. */
async function cardWith(host, file) {
  return (await cards(host)).find((c) => c.files.includes(file)) ?? null;
}

/** Waits until host's cards show these badges, in page order (Sending first, then Receiving). */
async function badges(host, want, timeoutMs = 30000) {
  try {
    await until(`host ${host.n}'s cards`, async () =>
      JSON.stringify((await cards(host)).map((c) => [c.dir, c.badge])) === JSON.stringify(want), timeoutMs);
  } catch (e) {
    throw new Error(`${e.message}: want ${JSON.stringify(want)}; ${await pages()}`);
  }
}

function offerShown(host) {
  return host.wd.exec(`const m = document.querySelector('.modal-backdrop');
    return m && { title: m.querySelector('#offer-title').textContent,
                  files: [...m.querySelectorAll('.offer-file-name')].map((f) => f.textContent),
                  focused: document.activeElement?.classList.contains('btn-accept') ?? false }`);
}

/**
 * Drags paths from another program's window onto the device card of peerId on host's
 * screen with the X pointer, as a user would: the shell turns the drop into the page's
 * drag-and-drop events and the page sends to the card under the pointer.
 */
async function dragOnto(host, peerId, paths) {
  const env = { ...process.env, DISPLAY: host.display };
  // The source is another program of the same computer, so it runs in that host's namespace.
  const source = spawn('ip', ['netns', 'exec', host.ns, '/usr/bin/python3', join(here, '..', 'e2e', 'drag_source.py'), ...paths], {
    env,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const xdo = (...a) => execFileSync('xdotool', a.map(String), { env });
  try {
    await new Promise((resolve, reject) => {
      source.stdout.on('data', (d) => String(d).includes('ready') && resolve());
      source.on('exit', () => reject(new Error('the drag source did not start')));
    });
    await until('the drag source on screen', () => {
      try {
        return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^drag source$'], { env, encoding: 'utf8' }).trim();
      } catch {
        return '';
      }
    });
    // The page's drag-and-drop events, recorded for the failure message.
    await host.wd.exec(`window.__drags = [];
      const t = window.__TARNO__;
      if (!t.__recording) {
        t.__recording = true;
        const deliver = t.deliver.bind(t);
        t.deliver = (batch) => {
          for (const [name, p] of batch) if (name === 'tarno://drag-drop') window.__drags.push(JSON.parse(p));
          deliver(batch);
        };
      }
      return true;`);
    const [x, y] = await host.wd.exec(
      `const card = document.querySelector(arguments[0]);
       card.scrollIntoView({ block: 'center' });
       const r = card.getBoundingClientRect();
       return [Math.round(window.screenX + r.left + r.width / 2), Math.round(window.screenY + r.top + r.height / 2)];`,
      [`.peer-card[data-peer-id="${peerId}"]`],
    );
    xdo('mousemove', 100, 100);
    xdo('mousedown', 1);
    for (let i = 1; i <= 10; i++) {  // a drag starts only once the pointer has moved a little
      xdo('mousemove', 100 + i * 5, 100 + i * 5);
      await sleep(30);
    }
    xdo('mousemove', (x + 150) / 2, (y + 150) / 2);
    xdo('mousemove', x, y);
    // The card lights up once the page has the pointer over it; then let go.
    try {
      await until('the card to light up', async () => {
        xdo('mousemove', x + 1, y);
        await sleep(60);
        xdo('mousemove', x, y);
        return host.wd.exec('return document.querySelector(".peer-card.drag-over") !== null');
      }, 20000, 150);
    } catch (e) {
      const seen = await host.wd.exec('return window.__drags.map((d) => [d.type, d.position])');
      let windows;
      try {
        windows = execFileSync('xwininfo', ['-root', '-children'], { env, encoding: 'utf8' });
      } catch {
        windows = '(no xwininfo)';
      }
      throw new Error(`${e.message}; pointer at ${x},${y} on ${host.display}; the page saw ` +
        `${JSON.stringify(seen.slice(-5))}; windows:\n${windows}`);
    } finally {
      xdo('mouseup', 1);
    }
    await until('the drop on the page', () =>
      host.wd.exec('return window.__drags.some((d) => d.type === "drop")'), 20000).catch(async (e) => {
      throw new Error(`${e.message}: the page saw ${JSON.stringify(await host.wd.exec('return window.__drags.map((d) => d.type)'))}`);
    });
  } finally {
    source.kill();
  }
}

/** What both pages show besides their cards, for failure messages. */
async function pages() {
  const seen = [];
  for (const h of hosts) {
    seen.push(`host ${h.n}: ` + JSON.stringify(await h.wd.exec(`return {
      toasts: [...document.querySelectorAll('.toast')].map((t) => t.textContent),
      errors: window.__errors ?? [],
      peers: [...document.querySelectorAll('.peer-card')].map((c) => c.getAttribute('data-peer-id')),
      offer: document.querySelector('#offer-title')?.textContent ?? null }`).catch((e) => e.message)) +
      ' cards ' + JSON.stringify(await cards(h).catch((e) => e.message)));
  }
  return seen.join('; ');
}

// The dialog is ready once Accept has the focus: its keys (Escape) are handled from the
// same moment on, after it has been drawn. Until then a key could reach a page without it.
async function offerOn(host) {
  try {
    return await until(`the offer on host ${host.n}, Accept focused`, async () => {
      const offer = await offerShown(host);
      return offer?.focused && offer;
    }, 30000);
  } catch (e) {
    throw new Error(`${e.message}; ${await pages()}`);
  }
}

async function acceptOrDecline(host, accept) {
  await host.wd.click(accept ? '.modal .btn-accept' : '.modal .btn-ghost');
  await until('the dialog to close', async () => !(await offerShown(host)), 15000);
}

let failures = 0;
async function test(name, fn) {
  const start = Date.now();
  console.log(`RUN  ${name}`);
  try {
    // A test that failed half-way may leave a dialog open: decline it so the next starts clean.
    for (const h of hosts) {
      if (await offerShown(h).catch(() => null)) await acceptOrDecline(h, false).catch(() => {});
    }
    await fn();
    console.log(`PASS ${name} (${Date.now() - start} ms)`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

// --- the run ------------------------------------------------------------------------------

const src = join(work, 'src');
try {
  const t0 = Date.now();
  await Promise.all(hosts.map((h) => h.wd.start(program)));
  const ready = Date.now();
  console.log(`both pages up in ${ready - t0} ms`);
  for (const h of hosts) {
    // Script errors on the page, for the failure messages.
    await h.wd.exec(`window.__errors = [];
      addEventListener('error', (e) => window.__errors.push(String(e.message)));
      addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));
      return true;`);
    h.id = (await h.wd.command('get_identity')).peer_id;
    await until(`${h.label}'s name`, async () =>
      (await h.wd.exec('return document.querySelector(".identity-name")?.textContent')) === h.name);
  }

  await test('each program shows the other as a device card', async () => {
    await Promise.all(
      [[h1, h2], [h2, h1]].map(async ([me, other]) => {
        const card = await until(`${other.name}'s card on host ${me.n}`, () =>
          me.wd.exec(`const c = document.querySelector(arguments[0]);
            return c && { name: c.querySelector('.peer-name').textContent, sub: c.querySelector('.peer-sub').textContent.trim(),
                          count: document.querySelectorAll('.peer-card').length }`,
          [`.peer-card[data-peer-id="${other.id}"]`]), 15000, 50);
        figures[`discovery_ms_host${me.n}`] = Date.now() - ready;
        assertEqual(card, { name: other.name, sub: other.addr, count: 1 }, `host ${me.n}'s card`);
      }),
    );
    console.log(`  cards seen ${figures.discovery_ms_host1} ms (host 1), ${figures.discovery_ms_host2} ms (host 2) after both pages were up`);
  });

  await test('each page follows its colour scheme', async () => {
    for (const h of hosts) {
      const seen = await h.wd.exec(`return { dark: matchMedia('(prefers-color-scheme: dark)').matches,
        bg: getComputedStyle(document.body).backgroundColor }`);
      assertEqual(seen.dark, h.scheme === 'dark', `host ${h.n} prefers dark`);
      h.background = seen.bg;
    }
    if (h1.background === h2.background) throw new Error(`both schemes draw ${h1.background}`);
    for (const h of hosts) await screenshot(h, 'main-with-peer');
  });

  // A folder with nested folders, an empty file and a few MB of random bytes.
  const folder = join(src, 'Holiday');
  const tree = {
    'Holiday/empty.txt': Buffer.alloc(0),
    'Holiday/notes.txt': Buffer.from('day one: beach\n'),
    'Holiday/photos/2024/big.bin': noise(3 * 1024 * 1024 + 17),
    'Holiday/photos/2024/deeper/ünïcode name.txt': Buffer.from('ü\n'),
  };
  for (const [rel, bytes] of Object.entries(tree)) {
    mkdirSync(dirname(join(src, rel)), { recursive: true });
    writeFileSync(join(src, rel), bytes);
  }

  await test('a folder dropped on a card reaches the other program after Accept', async () => {
    await dragOnto(h1, h2.id, [folder]);
    const offer = await offerOn(h2);
    assertEqual(offer.title, 'Host One wants to send you 4 files', 'offer heading');
    assertEqual([...offer.files].sort(), Object.keys(tree).sort(), 'offered files');
    // The sender waits for the answer.
    const shownAt = Date.now();
    const want = JSON.stringify([['Waiting', 'Waiting for Host Two to accept…']]);
    await until('host 1 to show that it waits', async () =>
      JSON.stringify((await cards(h1)).map((c) => [c.badge, c.note])) === want, 15000).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await cards(h1))}`);
    });
    console.log(`  host 1 shows its waiting card ${Date.now() - shownAt} ms after host 2 shows the offer`);
    await screenshot(h2, 'offer-dialog');
    await acceptOrDecline(h2, true);
    await badges(h1, [['outgoing', 'Done']], 30000);
    await badges(h2, [['incoming', 'Done']], 30000);
    const [sent] = await cards(h1), [got] = await cards(h2);
    assertEqual([sent.dir, sent.peer, sent.files.length], ['outgoing', 'To Host Two', 4], 'host 1 card');
    assertEqual([got.dir, got.peer, got.files.length], ['incoming', 'From Host One', 4], 'host 2 card');
    assertEqual(await digests(h2.downloads), await digests(src), 'received bytes');
    for (const h of hosts) await screenshot(h, 'finished-transfer');
  });

  // Three ways to decline: the button, Escape anywhere on the page, a click on the backdrop
  // beside the dialog box.
  const declines = [
    ['the Decline button', (h) => h.wd.click('.modal .btn-ghost')],
    ['Escape', (h) => h.wd.press('\uE00C')],
    ['a click beside the dialog', (h) => h.wd.clickAt(10, 10)],
  ];
  await test('a declined offer shows Declined on the sender and writes nothing', async () => {
    const file = join(src, 'secret.txt');
    writeFileSync(file, 'not for you\n');
    const before = await digests(h2.downloads);
    for (const [i, [how, decline]] of declines.entries()) {
      await dragOnto(h1, h2.id, [file]);
      const offer = await offerOn(h2);
      assertEqual(offer.files, ['secret.txt'], `offered (${how})`);
      await decline(h2);
      await until(`the dialog to close after ${how}`, async () => !(await offerShown(h2)), 15000);
      const last = await until(`Declined on host 1 after ${how}`, async () => {
        const c = (await cards(h1))[1 + i];
        return c?.badge === 'Declined' && c;
      }, 30000);
      assertEqual(last.note, 'Host Two declined the transfer.', `note (${how})`);
    }
    assertEqual((await cards(h2)).length, 1, 'host 2 adds no card for a decline');
    assertEqual(await digests(h2.downloads), before, 'host 2 download folder');
    rmSync(file);
  });

  await test('a folder sent again lands beside the first copy and changes none of it', async () => {
    const edited = join(h2.downloads, 'Holiday', 'notes.txt');
    writeFileSync(edited, 'edited on host two\n');
    const first = await digests(join(h2.downloads, 'Holiday'));
    await dragOnto(h1, h2.id, [folder]);
    await offerOn(h2);
    await acceptOrDecline(h2, true);
    const declined = declines.map(() => ['outgoing', 'Declined']);
    await badges(h1, [['outgoing', 'Done'], ...declined, ['outgoing', 'Done']], 30000);
    await badges(h2, [['incoming', 'Done'], ['incoming', 'Done']], 30000);
    // Each file of the second copy takes the first free name: "big.bin" -> "big (1).bin".
    const numbered = (rel) => rel.replace(/(\.[^./]*)?$/, (ext) => ` (1)${ext}`);
    const want = { ...first };
    for (const [rel, digest] of Object.entries(await digests(folder))) want[numbered(rel)] = digest;
    const sorted = (o) => Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1));
    assertEqual(sorted(await digests(join(h2.downloads, 'Holiday'))), sorted(want), 'host 2 Holiday folder');
  });

  await test('a rename on one program shows on the other\'s card', async () => {
    await h2.wd.click('.identity-name');
    // Typing separately from the deletes: a chord and text in one call lose the text.
    await h2.wd.type('.identity-edit', '\uE010' + '\uE003'.repeat(20));
    await h2.wd.type('.identity-edit', '  Studio Mac ');
    const start = Date.now();
    await h2.wd.type('.identity-edit', '\uE007');
    await until('the new name on host 2', async () =>
      (await h2.wd.exec('return document.querySelector(".identity-name")?.textContent')) === 'Studio Mac', 20000);
    await until('the new name on host 1', async () =>
      (await h1.wd.exec(`return document.querySelector(arguments[0])?.textContent`,
        [`.peer-card[data-peer-id="${h2.id}"] .peer-name`])) === 'Studio Mac', 30000, 50);
    figures.rename_seen_ms = Date.now() - start;
    console.log(`  host 1 shows the new name ${figures.rename_seen_ms} ms after Enter`);
    const saved = JSON.parse(readFileSync(join(work, 'home2', '.config', 'app.tarno.Tarno', 'config.json'), 'utf8'));
    assertEqual(saved.display_name, 'Studio Mac', 'saved name');
  });

  await test('the other way round: an offer and a finished transfer in the dark scheme', async () => {
    const file = join(work, 'back.txt');
    writeFileSync(file, 'reply from the studio\n');
    await dragOnto(h2, h1.id, [file]);
    const offer = await offerOn(h1);
    assertEqual(offer.title, 'Studio Mac wants to send you 1 file', 'offer heading');
    await screenshot(h1, 'offer-dialog');
    await acceptOrDecline(h1, true);
    // Host 1 sent the folder twice and the declined files, and received this one.
    await badges(h1, [['outgoing', 'Done'], ...declines.map(() => ['outgoing', 'Declined']), ['outgoing', 'Done'],
      ['incoming', 'Done']]);
    await badges(h2, [['outgoing', 'Done'], ['incoming', 'Done'], ['incoming', 'Done']]);
    assertEqual(readFileSync(join(h1.downloads, 'back.txt'), 'utf8'), 'reply from the studio\n', 'received');
    for (const h of hosts) {
      await h.wd.exec('document.querySelector(".xfer-group:last-child .xfer-card:last-child").scrollIntoView(); return true');
      await screenshot(h, 'finished-both-ways');
    }
  });

  await test('a download folder that fills up: both pages say which file was not stored', async () => {
    // Host 2 saves into a 2 MiB tmpfs; of the folder, the 3 MB file cannot fit.
    const full = join(src, 'Full');
    mkdirSync(full, { recursive: true });
    writeFileSync(join(full, 'a-small.txt'), 'first\n');
    writeFileSync(join(full, 'b-big.bin'), noise(3 * 1024 * 1024));
    writeFileSync(join(full, 'c-small.txt'), 'last\n');
    const before = await h2.wd.command('get_download_dir');
    await h2.wd.command('set_download_dir', { path: process.env.SMALL_DISK });
    try {
      await dragOnto(h1, h2.id, [full]);
      await offerOn(h2);
      const start = Date.now();
      await acceptOrDecline(h2, true);
      for (const h of hosts) {
        const card = await until(`the end of the transfer on host ${h.n}`, async () => {
          const c = await cardWith(h, 'Full/b-big.bin');
          return c && !['', 'Waiting'].includes(c.badge) && !c.badge.endsWith('%') && c;
        }, 60000, 250);
        console.log(`  host ${h.n} shows "${card.badge}" ${Date.now() - start} ms after Accept`);
        assertEqual(card.badge, '1 failed', `host ${h.n}'s badge`);
        const rows = (await rowsOf(h, 'Full/b-big.bin')).sort((a, b) => (a[1] < b[1] ? -1 : 1));
        assertEqual(rows, [
          ['stored', 'Full/a-small.txt', '6 B'],
          ['failed', 'Full/b-big.bin', "couldn't write to disk"],
          ['stored', 'Full/c-small.txt', '5 B'],
        ], `host ${h.n}'s rows`);
      }
      const stored = readdirSync(join(process.env.SMALL_DISK, 'Full')).sort();
      assertEqual(stored, ['a-small.txt', 'c-small.txt'], 'files in the full folder');
      for (const h of hosts) {
        // The whole card in view, then one drawn frame before the picture.
        await h.wd.execAsync(`[...document.querySelectorAll('.xfer-file-name')].find((f) => f.textContent === arguments[0])
          .closest('.xfer-card').scrollIntoView({ block: 'end' });
          requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`, ['Full/b-big.bin']);
        await screenshot(h, 'disk-full');
      }
    } finally {
      await h2.wd.command('set_download_dir', { path: before });
    }
  });

  await test('the receiving page keeps drawing frames during a 1 GiB transfer', async () => {
    const big = join(work, 'one-gib.bin');
    execFileSync('truncate', ['-s', '1G', big]);
    // Frame intervals and event deliveries, recorded on the page itself: first two idle
    // seconds of the main screen, as the baseline of this display, then the transfer.
    await h2.wd.exec(`
      const s = window.__sampler = { idle: [], busy: [], last: 0, phase: 'idle', events: 0, batches: 0 };
      const step = (t) => {
        if (s.last && s[s.phase]) s[s.phase].push(t - s.last);
        s.last = t;
        if (s.phase !== 'off') requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
      const t = window.__TARNO__, deliver = t.deliver.bind(t);
      t.deliver = (batch) => {
        s.batches++;
        s.events += batch.filter((e) => e[0] === 'transfer-progress').length;
        deliver(batch);
      };
      return true;`);
    const idleStart = Date.now();
    await until('60 idle frames', async () => (await h2.wd.exec('return window.__sampler.idle.length')) >= 60, 60000, 200);
    console.log(`  60 idle frames drawn in ${Date.now() - idleStart} ms`);
    await h2.wd.exec('window.__sampler.phase = "offer"; return true');
    await dragOnto(h1, h2.id, [big]);
    await offerOn(h2);
    const start = Date.now();
    await acceptOrDecline(h2, true);
    await h2.wd.exec('window.__sampler.phase = "busy"; return true');
    await until('the 1 GiB transfer to finish', async () => (await cardWith(h2, 'one-gib.bin'))?.badge === 'Done',
      150000, 250);
    const seconds = (Date.now() - start) / 1000;
    const s = await h2.wd.exec(`const s = window.__sampler; s.phase = 'off';
      return { idle: s.idle, busy: s.busy, events: s.events, batches: s.batches }`);
    const stats = (list) => {
      const g = [...list].sort((a, b) => a - b);
      const q = (p) => g[Math.min(g.length - 1, Math.floor(p * g.length))];
      return { frames: g.length, p50: q(0.5), p99: q(0.99), worst: g.at(-1) };
    };
    const idle = stats(s.idle), busy = stats(s.busy);
    Object.assign(figures, {
      gib_seconds: seconds,
      gib_mib_per_s: 1024 / seconds,
      progress_events: s.events,
      event_batches: s.batches,
      idle_frames: idle,
      transfer_frames: busy,
    });
    const show = (f) => `${f.frames} frames, median ${f.p50.toFixed(1)} ms, p99 ${f.p99.toFixed(1)} ms, ` +
      `worst ${f.worst.toFixed(1)} ms`;
    console.log(`  1 GiB in ${seconds.toFixed(1)} s (${(1024 / seconds).toFixed(0)} MiB/s), ${s.events} progress ` +
      `events in ${s.batches} deliveries`);
    console.log(`  receiving page idle:        ${show(idle)}`);
    console.log(`  receiving page during 1 GiB: ${show(busy)}`);
    if (busy.frames < 10) throw new Error(`only ${busy.frames} frames were drawn`);
    if (busy.worst > 5000) throw new Error(`the page froze for ${busy.worst.toFixed(0)} ms`);
    const received = join(h2.downloads, 'one-gib.bin');
    assertEqual(statSync(received).size, 1 << 30, 'received size');
    assertEqual(await sha256(received), await sha256(big), 'received bytes');
    rmSync(received);
    rmSync(big);
  });

  await test('a program that ends without a goodbye leaves the other\'s device list when its records expire', async () => {
    const before = (await cards(h1)).length;
    // The program of host 2, by the name of its process in host 2's namespace.
    const pids = execFileSync('ip', ['netns', 'pids', h2.ns], { encoding: 'utf8' }).split('\n').filter(Boolean);
    const program2 = pids.filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'tarno';
      } catch {
        return false;
      }
    });
    assertEqual(program2.length, 1, 'programs on host 2');
    const start = Date.now();
    process.kill(Number(program2[0]), 'SIGKILL');
    await until('the radar on host 1', () => h1.wd.exec(
      'return document.querySelector(".radar-empty") !== null && document.querySelector(".peer-card") === null'),
    60000, 250);
    figures.peer_lost_ms = Date.now() - start;
    console.log(`  host 1 drops the card ${figures.peer_lost_ms} ms after host 2's program was killed`);
    assertEqual((await cards(h1)).length, before, 'transfer cards stay');
    h2.wd.session = null;  // its program is gone; the driver has nothing left to close
  });
} catch (e) {
  failures++;
  console.log(`FAIL set-up: ${e.message}`);
} finally {
  await Promise.all(hosts.map((h) => h.wd.stop()));
}
writeFileSync(join(artefacts, 'figures.json'), JSON.stringify(figures, null, 2) + '\n');
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
