// The self-update through the real program: run_update_e2e.sh prepares WORK (the program's
// writable copy in bin/, the release server's files in www/, the packages' signatures) and
// starts this inside the test's network namespace. The page checks for an update once, at
// start; a case that needs another release asks the updater to check again.
//
// Every wait is for a state, with a generous limit (a fully loaded machine starts WebKit
// slowly), and prints how long it took.
//
//   node update_e2e.mjs WORK

import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, until } from '../e2e/webdriver.mjs';

const [work] = process.argv.slice(2);
if (!work) {
  console.error('usage: node update_e2e.mjs WORK');
  process.exit(2);
}

const PLATFORM = process.env.PLATFORM;
const APP_ID = 'app.tarno.Tarno';  // the name the program holds on the session bus
const LONG = 120000;
const program = join(work, 'bin', 'tarno');
// The driver starts this launcher, which starts the program as its own child, so that
// nothing the driver does about its connection dropping at the restart can end the
// restarted program before the test has looked at it.
const launcher = join(work, 'launch.sh');
const manifestPath = join(work, 'www', 'tarno', 'latest.json');
const requestLog = join(work, 'requests.log');
const exitCodeFile = join(work, 'exit-code');
const PORT = 4445;
const webdriver = new Driver(`http://127.0.0.1:${PORT}`, 'driver');
const call = (method, path, body, timeoutMs = 60000) => webdriver.call(method, path, body, timeoutMs);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');
const packagePath = (dir) => join(work, 'www', 'tarno', dir, `tarno-${PLATFORM}`);

async function waitFor(what, fn, timeoutMs = LONG) {
  const started = Date.now();
  const value = await until(what, fn, timeoutMs, 50);
  console.log(`  ${what}: ${Date.now() - started} ms`);
  return value;
}

function assertEqual(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

function requests() {
  return existsSync(requestLog) ? readFileSync(requestLog, 'utf8').split('\n').filter(Boolean) : [];
}
const checks = () => requests().filter((r) => r === '/tarno/latest.json').length;

// The processes running the program under test: found by their executable, not by name.
function programPids() {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = readlinkSync(`/proc/${entry}/exe`);
      if (exe === program || exe === `${program} (deleted)`) pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

function busNameOwned() {
  const reply = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${APP_ID}`], { encoding: 'utf8' });
  return /boolean true/.test(reply);
}

// The release the manifest offers: the package in www/tarno/DIR, or none. Paced packages
// go out over about two seconds, so the page shows its progress.
function writeManifest(version, dir, { paced = false } = {}) {
  const manifest = { version, notes: 'Test release.', pub_date: '2026-12-16T00:00:00Z', platforms: {} };
  if (dir) {
    manifest.platforms[PLATFORM] = {
      url: `https://releases.tarno.app/${paced ? 'paced/' : ''}tarno/${dir}/tarno-${PLATFORM}`,
      signature: readFileSync(join(work, `${dir}.sig.b64`), 'utf8').trim(),
    };
  }
  writeFileSync(manifestPath, JSON.stringify(manifest));
}

// ---------------------------------------------------------------------------------------

const driver = spawn('WebKitWebDriver', [`--port=${PORT}`], { stdio: ['ignore', 'inherit', 'inherit'] });
let session = null;
let failures = 0;

const exec = (script, args = []) => call('POST', `/session/${session}/execute/sync`, { script, args });

// One plugin call from the page, as the page makes it: {ok: reply} or {err: text}.
async function plugin(op, args = {}) {
  return call('POST', `/session/${session}/execute/async`, {
    script: `const done = arguments[arguments.length - 1];
      window.webkit.messageHandlers.tarno.postMessage(JSON.stringify(arguments[0])).then(
        (r) => done({ ok: JSON.parse(r) }), (e) => done({ err: String(e && e.message !== undefined ? e.message : e) }));`,
    args: [{ kind: 'plugin', op, args }],
  });
}

async function click(selector) {
  const el = await call('POST', `/session/${session}/element`, { using: 'css selector', value: selector });
  await call('POST', `/session/${session}/element/${el[ELEMENT]}/click`, {});
}

const bannerText = () =>
  exec('const t = document.querySelector(".update-banner .update-text"); return t ? t.textContent : null');

// Every toast the page shows from now on, kept after it has gone (a toast lasts 5 s).
const recordToasts = () =>
  exec(`window.__toasts = [];
    new MutationObserver((changes) => {
      for (const c of changes)
        for (const n of c.addedNodes)
          if (n.nodeType === 1)
            for (const t of [n, ...n.querySelectorAll('.toast')]) if (t.classList.contains('toast')) window.__toasts.push(t.textContent);
    }).observe(document.body, { childList: true, subtree: true });
    return true;`);
const toastsSeen = () => exec('return window.__toasts');

// Starts the program under the driver and waits until its page has made its update check.
async function start() {
  const before = checks();
  const created = await call(
    'POST',
    '/session',
    { capabilities: { alwaysMatch: { browserName: 'tarno', 'webkitgtk:browserOptions': { binary: launcher, args: [] } } } },
    LONG,
  );
  session = created.sessionId;
  await waitFor('the page', () => exec('return document.readyState === "complete"'));
  await waitFor("the page's update check", () => checks() > before);
  const pids = programPids();
  if (pids.length !== 1) throw new Error(`expected one running program, found ${pids.length}`);
  return pids[0];
}

// Ends the session and the program (closing its window only hides it), and waits until
// the bus has let go of its name, so that the next start is a first start.
async function stop() {
  if (session) await call('DELETE', `/session/${session}`, undefined, 15000).catch(() => {});
  session = null;
  for (const pid of programPids()) process.kill(pid, 'SIGKILL');
  await waitFor('the program to end', () => programPids().length === 0);
  await waitFor('its bus name to be free', () => !busNameOwned());
}

async function test(name, fn) {
  const started = Date.now();
  console.log(`${name}:`);
  try {
    await fn();
    console.log(`PASS ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.message}`);
  } finally {
    await stop().catch((e) => {
      failures++;
      console.log(`FAIL cleaning up after ${name}: ${e.message}`);
    });
  }
}

const original = sha256(program);
const packageHash = sha256(packagePath('0.7.0'));
const leftovers = () => readdirSync(join(work, 'bin')).filter((n) => n !== 'tarno');

// Installs the release that the updater's last check found, through the page's banner,
// and answers the toast it ends with.
async function installThroughBanner(want) {
  const before = (await toastsSeen()).length;
  await click('.update-install');
  const toast = await waitFor('the toast', async () => (await toastsSeen()).slice(before).find((t) => t.startsWith('Update failed: ')));
  await waitFor('the update button again', () => exec('return !!document.querySelector(".update-install")'));
  assertEqual(toast, want, 'toast');
}

try {
  await waitFor('the driver', () => call('GET', '/status', undefined, 5000).then((v) => v.ready));

  await test('a manifest naming the running version shows no banner', async () => {
    writeManifest('0.6.0');
    await start();
    // The check itself succeeded and found nothing (a failed check also shows no banner).
    assertEqual(await plugin('updater|check'), { ok: null }, 'the check');
    assertEqual(await exec('return document.querySelectorAll(".update-banner").length'), 0, 'banners');
  });

  await test('signed packages that are not this release for this computer are refused, and nothing changes', async () => {
    const cases = [
      { what: 'signed by another key', version: '0.7.0', dir: 'stranger',
        toast: 'Update failed: the update was signed with a different key' },
      { what: 'an old release offered as a newer one', version: '9.9.9', dir: 'older',
        toast: 'Update failed: the update is signed as version 0.5.0, not 9.9.9 as the release manifest says' },
      { what: 'another release than the manifest names', version: '0.8.0', dir: '0.7.0',
        toast: 'Update failed: the update is signed as version 0.7.0, not 0.8.0 as the release manifest says' },
      { what: 'a release for another platform', version: '0.7.0', dir: 'other-platform',
        toast: `Update failed: the update is signed for linux-other, not for this computer (${PLATFORM})` },
      { what: 'a signed file that is not a program', version: '0.7.0', dir: 'not-a-program',
        toast: 'Update failed: the update is not a program for this computer: it is not an ELF file' },
    ];
    writeManifest(cases[0].version, cases[0].dir);
    const pid = await start();
    await recordToasts();
    await waitFor('the banner', async () => (await bannerText()) === 'Tarno 0.7.0 is available');
    for (const c of cases) {
      console.log(` ${c.what}`);
      writeManifest(c.version, c.dir);
      const found = await plugin('updater|check');
      assertEqual(found.ok && found.ok.version, c.version, `${c.what}: the check`);
      await installThroughBanner(c.toast);
      if (!requests().includes(`/tarno/${c.dir}/tarno-${PLATFORM}`)) throw new Error(`${c.what}: the package was not fetched`);
      assertEqual(sha256(program), original, `${c.what}: the program file`);
      assertEqual(leftovers(), [], `${c.what}: files left beside the program`);
      assertEqual(programPids(), [pid], `${c.what}: the running program`);
    }
  });

  await test('a new program that cannot start is put back, and the old one keeps running', async () => {
    writeManifest('0.7.0', 'no-loader');
    const pid = await start();
    await recordToasts();
    await waitFor('the banner', async () => (await bannerText()) === 'Tarno 0.7.0 is available');
    await installThroughBanner(
      'Update failed: cannot start the new version: No such file or directory (os error 2); the previous version was put back',
    );
    assertEqual(sha256(program), original, 'the program file');
    assertEqual(sha256(`/proc/${pid}/exe`), original, 'the running program');
    assertEqual(leftovers(), [], 'files left beside the program');
    assertEqual(programPids(), [pid], 'the running program');
    const again = await plugin('updater|check');
    assertEqual(again.ok && [again.ok.version, again.ok.current_version], ['0.7.0', '0.6.0'], 'the page still works');
  });

  await test('the program ends with the exit code the page asks for', async () => {
    writeManifest('0.6.0');
    rmSync(exitCodeFile, { force: true });
    await start();
    await plugin('process|exit', { code: 7 }).catch(() => {});
    const code = await waitFor('the exit', () => (existsSync(exitCodeFile) ? readFileSync(exitCodeFile, 'utf8').trim() : null));
    assertEqual(code, '7', 'exit code');
  });

  await test('an update downloads with progress, replaces the program and restarts it', async () => {
    writeManifest('0.7.0', '0.7.0', { paced: true });
    const pid = await start();
    await waitFor('the banner', async () => (await bannerText()) === 'Tarno 0.7.0 is available');
    const before = checks();
    await click('.update-install');
    // The server paces the package over about two seconds, so the percentage shows.
    await waitFor('the progress', async () => /^Updating Tarno… \d+%$/.test(await bannerText()));
    // exec keeps the process id; /proc/PID/exe then is the file that was put in place.
    await waitFor('the restart into the new program', () => sha256(`/proc/${pid}/exe`) === packageHash);
    assertEqual(sha256(program), packageHash, 'the installed file');
    assertEqual(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0], program, "the new program's argv[0]");
    // The new program's page checks for updates at its start; by then the previous
    // version kept beside it is gone.
    await waitFor("the new program's update check", () => checks() > before);
    await waitFor('the previous version to go', () => leftovers().length === 0);
    assertEqual(programPids(), [pid], 'the restarted program still runs');
  });
} catch (e) {
  failures++;
  console.log(`FAIL set-up: ${e.message}`);
} finally {
  await stop().catch(() => {});
  driver.kill('SIGTERM');
}
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
