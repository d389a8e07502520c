// End-to-end tests of the real program, driven by WebKitWebDriver over plain W3C WebDriver
// HTTP calls. run_e2e.sh starts this inside a network namespace of its own, under Xvfb and
// a private session bus.
//
//   node e2e.mjs PROGRAM DIST_DIR X11_HELPER

import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Driver, sleep, until as untilEvery } from './webdriver.mjs';

const [program, distDir, x11Helper] = process.argv.slice(2);
if (!program || !distDir || !x11Helper) {
  console.error('usage: node e2e.mjs PROGRAM DIST_DIR X11_HELPER');
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const PORT = 4444;
const DRIVER = `http://127.0.0.1:${PORT}`;
const webdriver = new Driver(DRIVER, 'driver');
const call = (method, path, body, timeoutMs) => webdriver.call(method, path, body, timeoutMs);
const until = (what, fn, timeoutMs) => untilEvery(what, fn, timeoutMs, 100);

function assertEqual(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

function filesOf(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...filesOf(p));
    else out.push(p);
  }
  return out;
}

function windowState() {
  try {
    return execFileSync(x11Helper, ['state', 'Tarno'], { encoding: 'utf8' }).trim();
  } catch {
    return 'missing';
  }
}

// The desktop's notification service and file manager, as stand-ins that log each call.
const desktopLogPath = join(mkdtempSync(join(tmpdir(), 'desktop-')), 'log');
function desktopLog() {
  try {
    return readFileSync(desktopLogPath, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

// ---------------------------------------------------------------------------------------

const desktop = spawn('/usr/bin/python3', [join(here, 'fake_desktop.py'), desktopLogPath],
  { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve, reject) => {
  desktop.stdout.on('data', (d) => String(d).includes('ready') && resolve());
  desktop.on('exit', () => reject(new Error('the desktop stand-ins did not start')));
});
const driver = spawn('WebKitWebDriver', [`--port=${PORT}`], { stdio: ['ignore', 'inherit', 'inherit'] });
let session;
let failures = 0;

async function exec(script, args = []) {
  return call('POST', `/session/${session}/execute/sync`, { script, args });
}

// Posts one bridge message from the page; resolves to {ok: parsed reply} or {err: text}.
async function bridge(message) {
  return call('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.tarno.postMessage(JSON.stringify(arguments[0])).then(
        (r) => done({ ok: JSON.parse(r) }), (e) => done({ err: String(e && e.message !== undefined ? e.message : e) }));`,
    args: [message],
  });
}

async function test(name, fn) {
  const start = Date.now();
  try {
    await fn();
    console.log(`PASS ${name} (${Date.now() - start} ms)`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

try {
  await until('the driver', () => call('GET', '/status', undefined, 1000).then((v) => v.ready));
  // The driver starts the program itself; a program that never connects would hang it.
  const started = Date.now();
  const created = await call(
    'POST',
    '/session',
    {
      capabilities: {
        alwaysMatch: { browserName: 'tarno', 'webkitgtk:browserOptions': { binary: program, args: [] } },
      },
    },
    30000,
  );
  session = created.sessionId;
  console.log(`session created in ${Date.now() - started} ms`);
  await until('the page', () => exec('return document.readyState === "complete" && location.href'));
  // Figures, not limits, counted from the start of the page's load: its script ran and
  // drew by DOMContentLoaded; paint entries where the engine reports them.
  const loaded = await exec(`const n = performance.getEntriesByType('navigation')[0] || {};
    return { dom_content_loaded: Math.round(n.domContentLoadedEventEnd || 0), load: Math.round(n.loadEventEnd || 0),
             ...Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, Math.round(e.startTime)])) }`);
  console.log(`page load (ms): ${JSON.stringify(loaded)}`);

  await test('the page comes from the embedded files, byte for byte', async () => {
    assertEqual(await exec('return location.href'), 'tarno://app/index.html', 'address');
    for (const file of filesOf(distDir)) {
      const key = '/' + relative(distDir, file).split('\\').join('/');
      const want = createHash('sha256').update(readFileSync(file)).digest('hex');
      const got = await call('POST', `/session/${session}/execute/async`, {
        script: `const done = arguments[arguments.length - 1];
          fetch(arguments[0]).then(async (r) => {
            const d = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());
            done({ status: r.status, type: r.headers.get('content-type'), nosniff: r.headers.get('x-content-type-options'),
                   sha: [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('') });
          }, (e) => done({ error: String(e) }));`,
        args: [encodeURI(key)],
      });
      assertEqual([got.status, got.sha, got.nosniff], [200, want, 'nosniff'], key);
      if (key.endsWith('.js') && !got.type.startsWith('text/javascript')) throw new Error(`${key}: type ${got.type}`);
      if (key.endsWith('.html') && !got.type.startsWith('text/html')) throw new Error(`${key}: type ${got.type}`);
    }
    const missing = await call('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        fetch('/no-such-file.js').then((r) => done(r.status), (e) => done(String(e)));`,
      args: [],
    });
    assertEqual(missing, 404, 'a key that is not in the table');
  });

  await test('the window: centred, 1080 x 760, titled Tarno, no smaller than 680 x 560', async () => {
    assertEqual(await call('GET', `/session/${session}/title`), 'Tarno', 'title');
    const rect = await call('GET', `/session/${session}/window/rect`);
    assertEqual([rect.width, rect.height, rect.x, rect.y], [1080, 760, (1920 - 1080) / 2, (1080 - 760) / 2], 'rect');
    const small = await call('POST', `/session/${session}/window/rect`, { width: 300, height: 200 });
    assertEqual([small.width, small.height], [680, 560], 'shrunk to its minimum');
    const large = await call('POST', `/session/${session}/window/rect`, { width: 1900, height: 1000 });
    assertEqual([large.width, large.height], [1900, 1000], 'no maximum');
    await call('POST', `/session/${session}/window/rect`, { width: 1080, height: 760 });
  });

  await test('commands go through the bridge', async () => {
    const id = await bridge({ kind: 'command', name: 'get_identity', args: {} });
    if (!id.ok || typeof id.ok.peer_id !== 'string' || id.ok.peer_id.length !== 36) {
      throw new Error(`get_identity: ${JSON.stringify(id)}`);
    }
    if (typeof id.ok.display_name !== 'string') throw new Error(`get_identity: ${JSON.stringify(id)}`);
    assertEqual(await bridge({ kind: 'command', name: 'nonexistent', args: {} }), { err: 'command nonexistent not found' },
      'an unknown command');
    // Many calls at once each get their own answer.
    const many = await call('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        const calls = Array.from({ length: 100 }, () => window.webkit.messageHandlers.tarno.postMessage(
          JSON.stringify({ kind: 'command', name: 'get_identity', args: {} })));
        Promise.all(calls).then((r) => done(new Set(r).size === 1 && r.length), (e) => done(String(e)));`,
      args: [],
    });
    assertEqual(many, 100, 'concurrent calls');
  });

  await test('the access layer refuses what is not granted', async () => {
    for (const [op, text] of [
      ['window|set_size', 'window.set_size not allowed'],
      ['window|close', 'window.close not allowed'],
      ['opener|open_path', 'opener.open_path not allowed'],
    ]) {
      assertEqual(await bridge({ kind: 'plugin', op, args: {} }), { err: text }, op);
    }
    assertEqual(await bridge({ kind: 'plugin', op: 'event|unlisten', args: {} }), { ok: null }, 'a granted operation');
    // A sub-frame of the page itself may not use the bridge; a remote one never loads.
    const framed = await call('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        const f = document.createElement('iframe');
        document.body.appendChild(f);
        const w = f.contentWindow;
        w.webkit.messageHandlers.tarno.postMessage(JSON.stringify({ kind: 'command', name: 'get_identity', args: {} }))
          .then((r) => done({ ok: r }), (e) => done({ err: String(e.message) })).finally(() => f.remove());`,
      args: [],
    });
    assertEqual(framed, { err: 'command get_identity not allowed from a sub-frame' }, 'a sub-frame');
    const remote = await call('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        const f = document.createElement('iframe');
        f.src = 'https://example.com/';
        document.body.appendChild(f);
        setTimeout(() => { let href; try { href = f.contentWindow.location.href; } catch (e) { href = 'cross-origin'; }
          f.remove(); done(href); }, 1500);`,
      args: [],
    });
    if (remote !== 'about:blank') throw new Error(`a remote frame loaded: ${remote}`);
    // Navigation stays on the app: a remote address, in place or in a new window.
    // A refused navigation leaves no trace to wait for, so the address is watched for a
    // while instead: any change fails at once.
    await exec(`window.__stays = true; const a = document.createElement('a'); a.href = 'https://example.com/';
      a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove(); location.href = 'https://example.com/';
      return true`);
    const watchEnd = Date.now() + 2000;
    while (Date.now() < watchEnd) {
      const seen = await exec('return [location.href, window.__stays === true]').catch((e) => [e.message, false]);
      assertEqual(seen, ['tarno://app/index.html', true], 'address and document after navigating away');
      await sleep(100);
    }
    // The updater answers (here: no network) rather than hanging.
    const update = await bridge({ kind: 'plugin', op: 'updater|check', args: {} });
    if (typeof update.err !== 'string' || !update.err) throw new Error(`updater|check: ${JSON.stringify(update)}`);
    const bad = await bridge({ kind: 'nothing' });
    if (!bad.err) throw new Error(`a malformed message: ${JSON.stringify(bad)}`);
  });

  await test('a message beyond the bounds is refused, and the program answers on', async () => {
    const deep = await call('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        const text = '{"kind":"command","name":"get_identity","args":{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}}';
        window.webkit.messageHandlers.tarno.postMessage(text).then(
          (r) => done({ ok: r }), (e) => done({ err: String(e && e.message !== undefined ? e.message : e) }));`,
      args: [],
    });
    assertEqual(deep, { err: 'invalid bridge message: nested deeper than 32 levels' }, 'a deep message');
    const id = await bridge({ kind: 'command', name: 'get_identity', args: {} });
    if (!id.ok) throw new Error(`no answer after the deep message: ${JSON.stringify(id)}`);
  });

  await test('a page script that replaces the built-ins never sees the frame secret', async () => {
    const seen = await call('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        const saved = { stringify: JSON.stringify, apply: Reflect.apply, call: Function.prototype.call };
        const seen = [];
        let noting = false;
        const note = (x) => {
          if (noting) return;
          noting = true;
          try { seen.push(typeof x === 'string' ? x : saved.stringify(x)); } catch { seen.push(String(x)); }
          noting = false;
        };
        JSON.stringify = function (...a) { note(a[0]); return saved.stringify(...a); };
        Reflect.apply = function (f, t, a) { note(a); return saved.apply(f, t, a); };
        Function.prototype.call = function (t, ...a) { note(a); return saved.apply(this, t, a); };
        Object.defineProperty(Object.prototype, 'toJSON', { configurable: true, get() { note(this); return undefined; } });
        const restore = () => {
          JSON.stringify = saved.stringify; Reflect.apply = saved.apply; Function.prototype.call = saved.call;
          delete Object.prototype.toJSON;
        };
        let pending;
        try {
          pending = window.webkit.messageHandlers.tarno.postMessage('{"kind":"command","name":"get_identity","args":{}}');
        } finally { restore(); }
        pending.then((r) => done({ ok: typeof r === 'string' && r.includes('peer_id'), seen }),
          (e) => done({ err: String(e && e.message), seen }));`,
      args: [],
    });
    // The call still went out as the top frame's, so the secret was on it.
    if (!seen.ok) throw new Error(`the call failed: ${JSON.stringify(seen)}`);
    const leaked = seen.seen.filter((x) => x.includes('frame'));
    assertEqual(leaked, [], 'what the replaced built-ins saw of the wrapped message');
  });

  await test('the folder chooser answers a path, and null when cancelled', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'chosen-'));
    // Drives the chooser with the keyboard: keys, then Return until the call settles (the
    // location entry's completion and the folder change each take one).
    const pick = async (title, keys, finish) => {
      let settled = false;
      const answer = bridge({ kind: 'plugin', op: 'dialog|open', args: { directory: true, multiple: false, title } })
        .finally(() => { settled = true; });
      // Mapped and on screen before it gets keys.
      const shownAt = Date.now();
      const win = await until('the chooser', () => {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' })
            .trim().split('\n')[0];
        } catch {
          return '';
        }
      }, 20000);
      execFileSync('xdotool', ['windowfocus', '--sync', win]);
      console.log(`  the chooser "${title}" took the focus ${Date.now() - shownAt} ms after the call`);
      for (const k of keys) {
        execFileSync('xdotool', k.type ? ['type', '--delay', '20', k.type] : ['key', k.key]);
        await sleep(300);
      }
      for (let i = 0; i < 4 && !settled && finish; i++) {
        execFileSync('xdotool', ['key', finish]);
        await Promise.race([answer.catch(() => {}), sleep(1500)]);
      }
      return answer;
    };
    assertEqual(await pick('Pick a folder', [{ key: 'ctrl+l' }, { type: folder }], 'Return'), { ok: folder }, 'chosen');
    assertEqual(await pick('Cancel me', [{ key: 'Escape' }]), { ok: null }, 'cancelled');
  });

  await test('notifications from the page reach the desktop', async () => {
    // Under WebDriver WebKit answers requestPermission itself; the app's own origin is
    // granted from the start, so the page never needs to ask.
    assertEqual(await exec('return Notification.permission'), 'granted', 'permission');
    assertEqual(await bridge({ kind: 'plugin', op: 'notification|is_permission_granted', args: {} }), { ok: true },
      'is_permission_granted with a service');
    await exec('new Notification("Offer from Zoë", { body: "2 files" }); return true');
    assertEqual(await bridge({ kind: 'plugin', op: 'notification|notify', args: { title: 'Done', body: 'ok' } }),
      { ok: null }, 'notify');
    const shown = await until('the notifications', () => {
      const n = desktopLog().filter((e) => e.notify);
      return n.length >= 2 && n;
    });
    assertEqual(shown.map((e) => [e.notify.summary, e.notify.body]).sort(), [['Done', 'ok'], ['Offer from Zoë', '2 files']],
      'shown');
  });

  await test('the download folder opens in the file manager', async () => {
    const dir = await bridge({ kind: 'command', name: 'get_download_dir', args: {} });
    assertEqual(await bridge({ kind: 'command', name: 'open_download_dir', args: {} }), { ok: null }, 'open_download_dir');
    const shown = await until('the file manager call', () => desktopLog().find((e) => e.show_folders));
    assertEqual(shown.show_folders, [pathToFileURL(dir.ok).href], 'folder');
  });

  await test('files dragged from another program become drag-and-drop events', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'dragged-'));
    const files = ['a.txt', 'b c.txt'].map((n) => join(dir, n));
    for (const f of files) writeFileSync(f, 'x');
    // Record what the page receives, in front of the page's own bridge.
    await exec(`window.__dropped = [];
      const t = window.__TARNO__ = window.__TARNO__ || { deliver() {} };
      const deliver = t.deliver.bind(t);
      t.deliver = (batch) => {
        for (const [name, payload] of batch) if (name === 'tarno://drag-drop') window.__dropped.push(JSON.parse(payload));
        deliver(batch);
      };
      return true;`);
    const source = spawn('/usr/bin/python3', [join(here, 'drag_source.py'), ...files], { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      await new Promise((resolve, reject) => {
        source.stdout.on('data', (d) => String(d).includes('ready') && resolve());
        source.on('exit', () => reject(new Error('the drag source did not start')));
      });
      await until('the drag source on screen', () => {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^drag source$'], { encoding: 'utf8' }).trim();
        } catch {
          return '';
        }
      });
      const xdo = (...a) => execFileSync('xdotool', a.map(String));
      const seenTypes = () => exec('return window.__dropped.map((e) => e.type)');
      xdo('mousemove', 100, 100);
      xdo('mousedown', 1);
      for (let i = 1; i <= 10; i++) {  // a drag starts only after the pointer moved a little
        xdo('mousemove', 100 + i * 5, 100 + i * 5);
        await sleep(30);
      }
      // Into the window, then to the drop point: each step once the page has seen it.
      xdo('mousemove', 600, 400);
      await until('the drag to enter the page', async () => (await seenTypes()).includes('enter'));
      for (const [x, y] of [[900, 500], [950, 520]]) {
        const before = (await seenTypes()).length;
        await until(`the page to see the pointer at ${x},${y}`, async () => {
          xdo('mousemove', x, y);
          return (await seenTypes()).length > before;
        });
      }
      xdo('mouseup', 1);
      const events = await until('the drop', async () => {
        const e = await exec('return window.__dropped');
        return e.some((x) => x.type === 'drop') && e;
      });
      const types = events.map((e) => e.type);
      if (types[0] !== 'enter' || types[types.length - 1] !== 'drop' || types.includes('leave')) {
        throw new Error(`event order: ${types.join(' ')}`);
      }
      assertEqual(events[0].paths, files, 'entered paths');
      const drop = events[events.length - 1];
      assertEqual(drop.paths, files, 'dropped paths');
      // Relative to the view (the window is centred), times the scale factor (1 here).
      const [wx, wy] = await exec('return [window.screenX, window.screenY]');
      if (Math.abs(drop.position.x - (950 - wx)) > 2 || Math.abs(drop.position.y - (520 - wy)) > 40) {
        throw new Error(`drop position ${JSON.stringify(drop.position)} for a window at ${wx},${wy}`);
      }

      // In and out again: the leave goes out once the pointer has left.
      await exec('window.__dropped.length = 0; return true');
      xdo('mousemove', 100, 100);
      xdo('mousedown', 1);
      for (let i = 1; i <= 10; i++) {
        xdo('mousemove', 100 + i * 5, 100 + i * 5);
        await sleep(30);
      }
      xdo('mousemove', 600, 400);
      await until('the drag to enter the page again', async () => (await seenTypes()).includes('enter'));
      xdo('mousemove', 900, 500);
      xdo('mousemove', 100, 100);
      await until('the drag to leave the page', async () => (await seenTypes()).includes('leave'));
      xdo('mouseup', 1);
      const left = await until('the leave', async () => {
        const e = await exec('return window.__dropped');
        return e.some((x) => x.type === 'leave') && e;
      });
      const order = left.map((e) => e.type);
      if (order[0] !== 'enter' || order[order.length - 1] !== 'leave' || order.includes('drop')) {
        throw new Error(`event order: ${order.join(' ')}`);
      }
    } finally {
      source.kill();
    }
  });

  await test("the window's class is the launcher entry's StartupWMClass", async () => {
    const entry = readFileSync(join(here, '../../platform/linux/shell/app.tarno.Tarno.desktop'), 'utf8');
    const wanted = /^StartupWMClass=(.*)$/m.exec(entry)?.[1];
    if (!wanted) throw new Error('the launcher entry names no StartupWMClass');
    const classes = execFileSync(x11Helper, ['class', 'Tarno'], { encoding: 'utf8' }).trim().split('\n');
    assertEqual(classes, [`${wanted} ${wanted}`], 'WM_CLASS (name and class)');
  });

  await test('the idle page moves in held steps only', async () => {
    // An endless animation that changes on every frame keeps the engine drawing for as
    // long as the program runs; held steps let it sleep between them.
    const endless = await until('the status dot and the radar to move', async () => {
      const list = await exec(`return document.getAnimations()
        .filter((a) => a.effect.getTiming().iterations === Infinity)
        .map((a) => ({ name: a.animationName, easings: a.effect.getKeyframes().filter((k) => k.offset < 1).map((k) => k.easing) }))`);
      const names = new Set(list.map((a) => a.name));
      return ['status-pulse', 'radar-sweep', 'radar-ping', 'radar-blip', 'radar-core'].every((n) => names.has(n)) && list;
    }, 20000);
    const smooth = endless.filter((a) => !a.easings.every((e) => /^steps\(/.test(e)));
    assertEqual(smooth, [], 'endless animations with a smooth part');
  });

  await test('closing the window hides it and the program keeps running', async () => {
    assertEqual(windowState(), 'visible', 'before');
    execFileSync(x11Helper, ['close', 'Tarno']);
    await until('the window to hide', () => windowState() === 'hidden');
    const id = await bridge({ kind: 'command', name: 'get_identity', args: {} });
    if (!id.ok) throw new Error(`no answer after close: ${JSON.stringify(id)}`);
    // Nobody can see the page now: it says so, and its endless animations hold still.
    const hiddenAt = Date.now();
    await until('the hidden page to pause its animations', () => exec(`return document.visibilityState === 'hidden' &&
      document.documentElement.classList.contains('page-hidden') &&
      document.getAnimations().every((a) => a.playState === 'paused')`), 20000);
    console.log(`  the page paused its animations ${Date.now() - hiddenAt} ms after the window hid`);
  });

  await test('a second start hands over and shows the running window', async () => {
    const second = spawn(program, ['--from-test'], { stdio: 'ignore' });
    const code = await Promise.race([
      new Promise((r) => second.on('exit', (c) => r(c))),
      sleep(10000).then(() => 'still running'),
    ]);
    if (code === 'still running') second.kill('SIGKILL');
    assertEqual(code, 0, 'exit code of the second start');
    await until('the window to show', () => windowState() === 'visible');
    await until('the shown page to move again', () => exec(`return document.visibilityState === 'visible' &&
      !document.documentElement.classList.contains('page-hidden') &&
      document.getAnimations().some((a) => a.playState === 'running')`), 20000);
  });
} catch (e) {
  failures++;
  console.log(`FAIL set-up: ${e.message}`);
} finally {
  if (session) await call('DELETE', `/session/${session}`, undefined, 5000).catch(() => {});
  driver.kill('SIGTERM');
  desktop.kill();
}
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
