// Prints bench/program/run.sh's figures beside their targets.
//   node report.mjs FIGURES_JSON SIZE_MIB NODE_SECONDS...

import { readFileSync } from 'node:fs';

const [file, sizeMib, nodeList, nodeCpuList = ''] = process.argv.slice(2);
const nodeRuns = nodeList.split(' ').filter(Boolean);
const nodeCpu = nodeCpuList.split(' ').filter(Boolean).map(Number);
const f = JSON.parse(readFileSync(file, 'utf8'));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const bytes = Number(sizeMib) * 1048576;
const mbs = (s) => `${(bytes / s / 1e6).toFixed(0)} MB/s`;
const verdict = (ok) => (ok ? 'met' : 'MISSED');
const roles = ['program', 'web', 'network', 'gpu'];
const pad = (s, n) => String(s).padEnd(n);
const num = (v, d = 2) => (v === undefined ? '-' : v.toFixed(d));

const node = median(nodeRuns.map(Number));
const runs = f.transfers.map((t) => t.acceptToDoneS);
const prog = median(runs);
const ratio = prog / node;
console.log(`${sizeMib} MiB, ${runs.length} runs each, medians (MB = 10^6 bytes)`);
console.log(`  headless node              ${num(node)} s  ${mbs(node)}   runs ${nodeRuns.map((x) => Number(x).toFixed(2)).join(' ')}`);
if (f.nodeBeside?.length) {
  const beside = median(f.nodeBeside.map((b) => b.seconds));
  console.log(`  node, both programs idle beside it ${num(beside)} s  ${mbs(beside)}   runs ` +
    f.nodeBeside.map((b) => b.seconds.toFixed(2)).join(' '));
}
console.log(`  real programs, from Accept ${num(prog)} s  ${mbs(prog)}   runs ${runs.map((x) => x.toFixed(2)).join(' ')}`);
console.log(`  programs / node            ${ratio.toFixed(2)}x   target at most 1.25x: ${verdict(ratio <= 1.25)}`);

const mid = f.transfers.find((t) => t.acceptToDoneS === prog) ?? f.transfers[0];
const cpuTable = (title, cpu, seconds, asPercent) => {
  console.log(title);
  console.log(`    ${pad('', 14)}${roles.map((r) => pad(r, 9)).join('')}${pad('copy', 9)}xvfb`);
  for (const [host, label] of [['h1', 'host 1 (sends)'], ['h2', 'host 2']]) {
    const c = cpu[host] ?? {};
    const all = roles.reduce((a, r) => a + (c[r] ?? 0), 0);
    const show = (v) => (v === undefined ? '-' : asPercent ? `${((100 * v) / seconds).toFixed(1)}%` : v.toFixed(2));
    console.log(`    ${pad(label, 14)}${roles.map((r) => pad(show(c[r]), 9)).join('')}${pad(show(all), 9)}${show(c.xvfb)}`);
    c.all = all;
  }
};
cpuTable(`  CPU seconds during the middle run (${num(mid.acceptToDoneS)} s):`, mid.cpu, mid.acceptToDoneS, false);
if (nodeCpu.length) console.log(`    the node's sender alone: ${num(median(nodeCpu))} s`);
const p1 = mid.pages.h1, p2 = mid.pages.h2;
const pageLine = (label, p) =>
  `    ${label}: ${p.events} events (${p.progress} progress) in ${p.batches} deliveries, ` +
  `${num(p.deliverMs, 0)} ms in deliver (worst ${num(p.worstDeliverMs, 1)} ms), worst frame gap ${num(p.worstGapMs, 0)} ms` +
  (p.longTasks ? `, ${p.longTasks} long tasks (worst ${num(p.worstLongTaskMs, 0)} ms)` : '');
console.log('  the pages during that run:');
console.log(pageLine('host 1', p1));
console.log(pageLine('host 2', p2));

const idle = f.idle;
cpuTable(`  idle with one peer listed, ${num(idle.seconds, 0)} s, % of one core (target: each copy under 2 %):`,
  idle.cpu, idle.seconds, true);
const idleOk = ['h1', 'h2'].every((h) => (100 * idle.cpu[h].all) / idle.seconds < 2);
console.log(`    ${verdict(idleOk)}`);

const warm = f.starts.slice(1);
const show = (key) => [0, 1].map((i) => {
  const w = median(warm.map((s) => s[i][key]));
  return `host ${i + 1} ${num(w, 0)} ms`;
}).join(', ');
const firstPaint = median(warm.flatMap((s) => s.map((c) => c.firstPaint)));
console.log(`  exec to first painted frame, warm (${warm.length} starts per copy): ${show('firstPaint')}; ` +
  `target within 1500 ms: ${verdict(firstPaint <= 1500)}`);
console.log(`    page navigation starts ${show('navigation')}; response ${show('response')}; DOM ready ${show('domReady')}; load ${show('load')}`);
console.log(`    cold start: ${f.starts[0].map((c, i) => `host ${i + 1} first paint ${num(c.firstPaint, 0)} ms`).join(', ')}`);
