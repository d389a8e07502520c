// The real programs' side of bench/page/run.sh: for each folder, dropped on the other
// copy's card: drop to the offer dialog's first frame on the receiver, Accept to
// "transfer-done" on both pages, and the longest stall of each page (the longest gap
// between two animation frames, and long tasks where the engine reports them) before the
// dialog and during the transfer. Writes its figures as JSON.
//
//   node page.mjs WORK_DIR OUT_JSON FOLDER...     (run.sh sets it up; hosts 1 and 2)

import { execFile, spawn } from 'node:child_process';
import { readdirSync, rmSync, writeFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { basename, join } from 'node:path';
import { Copy, CpuSampler, until } from '../program/harness.mjs';

const [work, out, ...folders] = process.argv.slice(2);
const DOWNLOADS = process.env.DOWNLOADS2;
const copies = [new Copy(1, work), new Copy(2, work)];
const [sender, receiver] = copies;
const figures = [];

function countFiles(dir) {
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true })) n += e.isDirectory() ? countFiles(join(dir, e.name)) : 1;
  return n;
}

try {
  await Promise.all(copies.map((c) => c.start()));
  for (const c of copies) c.id = await c.peerId();
  for (const [me, other] of [[sender, receiver], [receiver, sender]]) {
    await until(`host ${me.n} to list host ${other.n}`, () => me.exec(
      'return document.querySelector(arguments[0]) !== null', [`.peer-card[data-peer-id="${other.id}"]`]), 30000, 200);
  }
  for (const c of copies) await c.instrument();

  for (const folder of folders) {
    const files = countFiles(folder);
    for (const f of readdirSync(DOWNLOADS)) rmSync(join(DOWNLOADS, f), { recursive: true, force: true });
    // Each folder starts on pages without the cards of the folders before it.
    for (const c of copies) {
      await c.exec(`const b = document.querySelector('button[title="Clear finished transfers"]');
        if (b) b.click(); return true;`);
    }
    await Promise.all(copies.map((c) => c.record()));
    const dropAt = await sender.drop(receiver.id, [folder]);
    await until('the offer dialog', async () => (await receiver.exec('return window.__bench.offerAt')) !== null,
      300000, 100);
    const [s0, r0] = await Promise.all(copies.map((c) => c.recorded()));
    await Promise.all(copies.map((c) => c.record()));
    const cpu = new CpuSampler(copies.flatMap((c) => c.processes()));
    // PERF_DIR: perf record of each copy's program and web process during the transfer,
    // sampling as PERF_ARGS says (see run.sh).
    const perfArgs = (process.env.PERF_ARGS ?? '-F 499 -g').split(/\s+/).filter(Boolean);
    const perf = process.env.PERF_DIR ? copies.flatMap((c) => c.processes()
      .filter((p) => p.role === 'program' || p.role === 'web')
      .map((p) => spawn('perf', ['record', '-q', ...perfArgs, '-o',
        join(process.env.PERF_DIR, `${files}-h${c.n}-${p.role}.data`), '-p', String(p.pid)], { stdio: 'ignore' }))) : [];
    await receiver.click('.modal .btn-accept');
    // When the last file has its name in the download folder (a file is named once it
    // is complete and verified): the engine's end, before the pages hear of it.
    const landed = join(DOWNLOADS, basename(folder));
    let storedAt = null;
    const poll = setInterval(() => {
      try {
        if (storedAt === null && readdirSync(landed).length >= files) storedAt = Date.now();
      } catch {
        // not made yet
      }
    }, 50);
    const done = await until('transfer-done on both pages', async () => {
      const [a, b] = await Promise.all(copies.map((c) => c.exec('return window.__bench.final')));
      if (a['transfer-error'] || b['transfer-error']) throw new Error('the transfer failed');
      return a['transfer-done'] && b['transfer-done'] && [a['transfer-done'], b['transfer-done']];
    }, 1800000, 250);
    clearInterval(poll);
    cpu.stop();
    await Promise.all(perf.map((r) => new Promise((resolve) => {
      r.on('exit', resolve);
      r.kill('SIGINT');
    })));
    const [s1, r1] = await Promise.all(copies.map((c) => c.recorded()));
    const cpuByRole = {};
    for (const [key, v] of Object.entries(cpu.between(r1.acceptAt ?? 0, Math.max(...done)))) {
      const [host, role] = key.split('.');
      cpuByRole[host] ??= {};
      cpuByRole[host][role] = Number(((cpuByRole[host][role] ?? 0) + v).toFixed(2));
    }
    const got = countFiles(join(DOWNLOADS, basename(folder)));
    if (got !== files) throw new Error(`${got} of ${files} files arrived`);
    // The node's send of the same folder with both programs idle beside it: what the
    // programs cost the engine by running at all.
    let nodeBesideS = null;
    if (process.env.NODE_SEND) {
      nodeBesideS = Number((await promisify(execFile)(process.env.NODE_SEND, [folder])).stdout.trim());
    }
    const f = {
      files,
      nodeBesideS,
      dropToFilesMs: s0.first['transfer-files'] - dropAt,
      dropToOfferEventMs: r0.first['incoming-offer'] - dropAt,
      dropToDialogMs: r0.offerAt - dropAt,
      acceptToDoneS: (Math.max(...done) - r1.acceptAt) / 1000,
      acceptToStoredS: storedAt === null ? null : (storedAt - r1.acceptAt) / 1000,
      doneOnPagesS: done.map((t) => (t - r1.acceptAt) / 1000),
      cpu: cpuByRole,
      beforeDialog: { h1: s0, h2: r0 },
      transfer: { h1: s1, h2: r1 },
    };
    figures.push(f);
    console.log(`${files} files: drop to dialog ${f.dropToDialogMs} ms (transfer-files on the sender after ` +
      `${f.dropToFilesMs} ms, incoming-offer on the receiver after ${f.dropToOfferEventMs} ms); Accept to done ` +
      `${f.acceptToDoneS.toFixed(2)} s; worst frame gap before the dialog h1 ${s0.worstGapMs.toFixed(0)} ms, ` +
      `h2 ${r0.worstGapMs.toFixed(0)} ms; during the transfer h1 ${s1.worstGapMs.toFixed(0)} ms, h2 ${r1.worstGapMs.toFixed(0)} ms; ` +
      `events h1 ${s1.events} in ${s1.batches} deliveries (${s1.deliverMs.toFixed(0)} ms in deliver), ` +
      `h2 ${r1.events} in ${r1.batches} (${r1.deliverMs.toFixed(0)} ms); node beside the idle programs ${nodeBesideS} s; ` +
      `every file stored ${f.acceptToStoredS} s after Accept, done on the pages after ${f.doneOnPagesS.join(' / ')} s; CPU seconds meanwhile ${JSON.stringify(f.cpu)}`);
  }
} finally {
  await Promise.all(copies.map((c) => c.stop().catch(() => {})));
  writeFileSync(out, JSON.stringify(figures, null, 2) + '\n');
}
