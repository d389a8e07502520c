// The real programs' side of bench/program/run.sh: start-up to the first painted frame,
// an idle minute with one peer listed, and one big file dropped on the other's card,
// each with the CPU time of every process of both copies. Writes its figures as JSON.
//
//   node program.mjs WORK_DIR FILE OUT_JSON      (run.sh sets it up; hosts 1 and 2)
//   env: STARTS (starts per copy, default 3), IDLE_SECONDS (60), REPEAT (3),
//        PERF_DIR (record the first transfer with perf: one file per process there)

import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, writeFileSync, rmSync, readdirSync, statSync } from 'node:fs';
import { join, basename } from 'node:path';
import { Copy, CpuSampler, sleep, until } from './harness.mjs';

const [work, file, out] = process.argv.slice(2);
const STARTS = Number(process.env.STARTS ?? 3);
const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 60);
const REPEAT = Number(process.env.REPEAT ?? 3);
const DOWNLOADS = [process.env.DOWNLOADS1, process.env.DOWNLOADS2];
const XVFB = [Number(process.env.XVFB1), Number(process.env.XVFB2)];

const copies = [new Copy(1, work), new Copy(2, work)];
const [sender, receiver] = copies;
const figures = { starts: [], idle: null, transfers: [] };
const log = (...a) => console.log(...a);

function sumByRole(perKey) {
  const out = {};
  for (const [key, v] of Object.entries(perKey)) {
    const [host, role] = key.split('.');
    out[host] ??= {};
    out[host][role] = (out[host][role] ?? 0) + v;
  }
  return out;
}

// perf record on every process of both copies, until the returned function is called.
function profile(dir) {
  mkdirSync(dir, { recursive: true });
  const recorders = copies.flatMap((c) => c.processes().filter((p) => ['program', 'web', 'network'].includes(p.role))
    .map((p) => spawn('perf', ['record', '-q', '-F', '499', '-g', '-o', join(dir, `h${c.n}-${p.role}.data`),
      '-p', String(p.pid)], { stdio: 'ignore' })));
  return async () => {
    await Promise.all(recorders.map((r) => new Promise((resolve) => {
      r.on('exit', resolve);
      r.kill('SIGINT');
    })));
  };
}

function sampler() {
  const procs = copies.flatMap((c) => c.processes());
  XVFB.forEach((pid, i) => pid && procs.push({ key: `h${i + 1}.xvfb.${pid}`, pid }));
  return new CpuSampler(procs);
}

try {
  // --- start-up: every start but the first counts as warm -----------------------------
  for (let s = 1; s <= STARTS; s++) {
    const times = await Promise.all(copies.map((c) => c.start()));
    figures.starts.push(times);
    log(`start ${s}: ` + times.map((t, i) => `host ${i + 1} first paint ${t.firstPaint.toFixed(0)} ms ` +
      `(navigation ${t.navigation.toFixed(0)}, response ${t.response.toFixed(0)}, DOM ready ${t.domReady.toFixed(0)}, ` +
      `load ${t.load.toFixed(0)})`).join('; '));
    if (s < STARTS) await Promise.all(copies.map((c) => c.stop()));
  }

  // --- both copies list each other --------------------------------------------------------
  for (const c of copies) c.id = await c.peerId();
  for (const [me, other] of [[sender, receiver], [receiver, sender]]) {
    await until(`host ${me.n} to list host ${other.n}`, () => me.exec(
      'return document.querySelectorAll(".peer-card").length === 1 && document.querySelector(arguments[0]) !== null',
      [`.peer-card[data-peer-id="${other.id}"]`]), 30000, 200);
  }
  for (const c of copies) await c.instrument();

  // --- idle, one peer listed: nothing drives either page meanwhile -------------------------
  {
    await sleep(2000);  // let the cards' entrance settle
    const cpu = sampler();
    const t0 = Date.now();
    await sleep(IDLE_SECONDS * 1000);
    const t1 = Date.now();
    cpu.stop();
    figures.idle = { seconds: (t1 - t0) / 1000, cpu: sumByRole(cpu.between(t0, t1)) };
    log(`idle ${figures.idle.seconds.toFixed(1)} s: ${JSON.stringify(figures.idle.cpu)}`);
  }

  // --- the node's send again, with both programs idle beside it on the same hosts ---------
  // What the programs' own processes cost the engine when they only run beside it.
  if (process.env.NODE_SEND) {
    figures.nodeBeside = [];
    for (let r = 1; r <= REPEAT; r++) {
      const cpu = sampler();
      const t0 = Date.now();
      const { stdout } = await promisify(execFile)(process.env.NODE_SEND);
      const t1 = Date.now();
      cpu.stop();
      const [seconds, senderCpu] = stdout.trim().split(' ').map(Number);
      figures.nodeBeside.push({ seconds, senderCpu, copies: sumByRole(cpu.between(t0, t1)) });
      log(`node beside the idle programs ${r}: ${seconds.toFixed(2)} s, sender CPU ${senderCpu.toFixed(2)} s; ` +
        `the copies meanwhile ${JSON.stringify(figures.nodeBeside.at(-1).copies)}`);
    }
  }

  // --- one file dropped on the receiver's card, accepted, until both pages say done -------
  for (let r = 1; r <= REPEAT; r++) {
    for (const d of DOWNLOADS) for (const f of readdirSync(d)) rmSync(join(d, f), { recursive: true, force: true });
    await Promise.all(copies.map((c) => c.record()));
    const stopProfile = r === 1 && process.env.PERF_DIR ? profile(process.env.PERF_DIR) : null;
    const cpu = sampler();
    const dropAt = await sender.drop(receiver.id, [file]);
    await until('the offer dialog', () => receiver.offerShown(), 60000, 50);
    await receiver.click('.modal .btn-accept');
    const done = await until('transfer-done on both pages', async () => {
      const [a, b] = await Promise.all(copies.map((c) => c.exec('return window.__bench.final')));
      if (a['transfer-error'] || b['transfer-error']) throw new Error('the transfer failed');
      return a['transfer-done'] && b['transfer-done'] && [a['transfer-done'], b['transfer-done']];
    }, 600000, 250);
    await sleep(300);  // the sampler passes the end
    cpu.stop();
    if (stopProfile) await stopProfile();
    const [s, rcv] = await Promise.all(copies.map((c) => c.recorded()));
    const acceptAt = rcv.acceptAt;
    const end = Math.max(...done);
    const got = join(DOWNLOADS[1], basename(file));
    const size = statSync(got).size;
    if (size !== statSync(file).size) throw new Error(`received ${size} bytes`);
    const t = {
      dropToOfferMs: rcv.offerAt - dropAt,
      acceptToDoneS: (end - acceptAt) / 1000,
      senderDoneS: (done[0] - acceptAt) / 1000,
      receiverDoneS: (done[1] - acceptAt) / 1000,
      cpu: sumByRole(cpu.between(acceptAt, end)),
      pages: { h1: s, h2: rcv },
      received: got,
    };
    figures.transfers.push(t);
    log(`transfer ${r}: ${t.acceptToDoneS.toFixed(2)} s from Accept (sender done ${t.senderDoneS.toFixed(2)}, ` +
      `receiver done ${t.receiverDoneS.toFixed(2)}); drop to dialog ${t.dropToOfferMs} ms; ` +
      `events h1 ${s.events} in ${s.batches} batches, h2 ${rcv.events} in ${rcv.batches}; ` +
      `worst frame gap h1 ${s.worstGapMs.toFixed(0)} ms, h2 ${rcv.worstGapMs.toFixed(0)} ms; cpu ${JSON.stringify(t.cpu)}`);
    if (r < REPEAT) rmSync(got);
  }
} finally {
  await Promise.all(copies.map((c) => c.stop().catch(() => {})));
  writeFileSync(out, JSON.stringify(figures, null, 2) + '\n');
}
