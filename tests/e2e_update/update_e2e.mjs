// The self-update through the real program: run_update_e2e.sh prepares WORK (the program's
// writable copy in bin/, the release server's files in www/, the packages' signatures) and
// starts this inside the test's network namespace. Each case starts the program afresh
// under WebKitWebDriver, since the page checks for an update once, at start.
//
//   node update_e2e.mjs WORK

import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Driver, sleep, until as untilEvery } from '../e2e/webdriver.mjs';

const [work] = process.argv.slice(2);
if (!work) {
  console.error('usage: node update_e2e.mjs WORK');
  process.exit(2);
}

const program = join(work, 'bin', 'tarno');
// The driver starts this launcher, which starts the program as its own child, so that
// nothing the driver does about its connection dropping at the restart can end the
// restarted program before the test has looked at it.
const launcher = join(work, 'launch.sh');
const manifestPath = join(work, 'www', 'tarno', 'latest.json');
const requestLog = join(work, 'requests.log');
const exitCodeFile = join(work, 'exit-code');
const PORT = 4445;
const DRIVER = `http://127.0.0.1:${PORT}`;
const webdriver = new Driver(DRIVER, 'driver');
const call = (method, path, body, timeoutMs) => webdriver.call(method, path, body, timeoutMs);
const until = (what, fn, timeoutMs) => untilEvery(what, fn, timeoutMs, 50);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

function assertEqual(got, want, what) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

function requests() {
  return existsSync(requestLog) ? readFileSync(requestLog, 'utf8').split('\n').filter(Boolean) : [];
}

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

function writeManifest(version, dir, signatureFile) {
  const manifest = { version, notes: 'Test release.', pub_date: '2026-12-16T00:00:00Z', platforms: {} };
  if (dir) {
    manifest.platforms['linux-x86_64'] = {
      url: `https://releases.tarno.app/tarno/${dir}/tarno-linux-x86_64`,
      signature: readFileSync(join(work, signatureFile), 'utf8').trim(),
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

// Starts the program under the driver and waits until its page has made its update check.
async function start() {
  const before = requests().length;
  const created = await call(
    'POST',
    '/session',
    { capabilities: { alwaysMatch: { browserName: 'tarno', 'webkitgtk:browserOptions': { binary: launcher, args: [] } } } },
    30000,
  );
  session = created.sessionId;
  await until('the page', () => exec('return document.readyState === "complete"'));
  await until('the update check', () => requests().slice(before).includes('/tarno/latest.json'));
  const pids = programPids();
  if (pids.length !== 1) throw new Error(`expected one running program, found ${pids.length}`);
  return pids[0];
}

// Ends the session and the program (closing its window only hides it), so that the next
// start is not handed over to it as a second instance.
async function stop() {
  if (session) await call('DELETE', `/session/${session}`, undefined, 5000).catch(() => {});
  session = null;
  for (const pid of programPids()) process.kill(pid, 'SIGKILL');
  await until('the program to end', () => programPids().length === 0, 5000);
}

async function test(name, fn) {
  const started = Date.now();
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
const packageHash = sha256(join(work, 'www', 'tarno', '0.7.0', 'tarno-linux-x86_64'));
const leftovers = () => readdirSync(join(work, 'bin')).filter((n) => n !== 'tarno');

try {
  await until('the driver', () => call('GET', '/status', undefined, 1000).then((v) => v.ready));

  await test('a manifest naming the running version shows no banner', async () => {
    writeManifest('0.6.0');
    await start();
    // The check itself succeeded and found nothing (a failed check also shows no banner).
    assertEqual(await plugin('updater|check'), { ok: null }, 'the check');
    await sleep(500);
    assertEqual(await exec('return document.querySelectorAll(".update-banner").length'), 0, 'banners');
  });

  await test('a package signed by another key is refused and the banner stays', async () => {
    writeManifest('0.7.0', '0.7.0-stranger', 'bad.sig.b64');
    await start();
    await until('the banner', async () => (await bannerText()) === 'Tarno 0.7.0 is available');
    await click('.update-install');
    const toast = await until('the toast', () =>
      exec('return [...document.querySelectorAll(".toast")].map((t) => t.textContent).find((t) => t.startsWith("Update failed: ")) ?? null'),
    );
    assertEqual(toast, 'Update failed: the update was signed with a different key', 'toast');
    await until('the banner again', async () => (await bannerText()) === 'Tarno 0.7.0 is available');
    assertEqual(await exec('return !!document.querySelector(".update-install")'), true, 'the update button');
    if (!requests().includes('/tarno/0.7.0-stranger/tarno-linux-x86_64')) throw new Error('the package was not fetched');
    assertEqual(sha256(program), original, 'the program file');
    assertEqual(leftovers(), [], 'files left beside the program');
  });

  await test('the program ends with the exit code the page asks for', async () => {
    writeManifest('0.6.0');
    rmSync(exitCodeFile, { force: true });
    await start();
    await plugin('process|exit', { code: 7 }).catch(() => {});
    const code = await until('the exit', () => (existsSync(exitCodeFile) ? readFileSync(exitCodeFile, 'utf8').trim() : null), 5000);
    assertEqual(code, '7', 'exit code');
  });

  await test('an update downloads with progress, replaces the program and restarts it', async () => {
    writeManifest('0.7.0', '0.7.0', 'good.sig.b64');
    const pid = await start();
    await until('the banner', async () => (await bannerText()) === 'Tarno 0.7.0 is available');
    await click('.update-install');
    // The server paces the package over about two seconds, so the percentage shows.
    await until('the progress', async () => /^Updating Tarno… \d+%$/.test(await bannerText()), 5000);
    // exec keeps the process id; /proc/PID/exe then is the file that was put in place.
    await until('the restart into the new program', () => sha256(`/proc/${pid}/exe`) === packageHash, 20000);
    assertEqual(sha256(program), packageHash, 'the installed file');
    assertEqual(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0], program, "the new program's argv[0]");
    assertEqual(leftovers(), [], 'files left beside the program');
    await sleep(1000);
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
