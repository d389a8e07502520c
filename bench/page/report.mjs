// Prints bench/page/run.sh's figures beside their targets.
//   node report.mjs FIGURES_JSON NODE_SECONDS...   (one node time per folder, in order)

import { readFileSync } from 'node:fs';

const [file, ...nodeTimes] = process.argv.slice(2);
const figures = JSON.parse(readFileSync(file, 'utf8'));
const pad = (s, n) => String(s).padStart(n);
const stall = (p) => Math.max(p.worstGapMs, p.worstLongTaskMs ?? 0);

console.log('folders of small files between two real programs, and the headless node on the same link');
console.log(`${pad('files', 7)}${pad('drop to dialog', 16)}${pad('Accept to done', 16)}${pad('node', 9)}` +
  `${pad('/ node', 8)}${pad('stall before dialog', 22)}${pad('stall during transfer', 24)}`);
let dialogOk = null, stallOk = true, ratioOk = true;
figures.forEach((f, i) => {
  const node = Number(nodeTimes[i]);
  const ratio = f.acceptToDoneS / node;
  const before = `${stall(f.beforeDialog.h1).toFixed(0)} / ${stall(f.beforeDialog.h2).toFixed(0)} ms`;
  const during = `${stall(f.transfer.h1).toFixed(0)} / ${stall(f.transfer.h2).toFixed(0)} ms`;
  console.log(`${pad(f.files, 7)}${pad(`${f.dropToDialogMs} ms`, 16)}${pad(`${f.acceptToDoneS.toFixed(2)} s`, 16)}` +
    `${pad(`${node.toFixed(2)} s`, 9)}${pad(`${ratio.toFixed(2)}x`, 8)}${pad(before, 22)}${pad(during, 24)}`);
  if (f.files >= 18000) dialogOk = (dialogOk ?? true) && f.dropToDialogMs <= 1500;
  if (stall(f.transfer.h1) > 100 || stall(f.transfer.h2) > 100) stallOk = false;
  if (ratio > 1.2) ratioOk = false;
});
const verdict = (ok) => (ok === null ? 'not run' : ok ? 'met' : 'MISSED');
console.log('node beside: the node\'s time for the same folder with both programs idle on the same hosts');
for (const f of figures) if (f.nodeBesideS !== null && f.nodeBesideS !== undefined) {
  console.log(`  ${pad(f.files, 6)} files: node beside the programs ${f.nodeBesideS.toFixed(2)} s`);
}
console.log('the engine\'s end (every file named in the download folder) and CPU seconds from Accept to done:');
for (const f of figures) {
  const cpu = Object.entries(f.cpu ?? {}).map(([h, roles]) => `${h} ${Object.entries(roles).map(([r, v]) => `${r} ${v}`).join(', ')}`);
  console.log(`  ${pad(f.files, 6)} files: stored after ${f.acceptToStoredS ?? '-'} s; ${cpu.join('; ')}`);
}
console.log('stalls: the longest gap between two animation frames (or long task), sender / receiver');
console.log(`targets: 18,000 files in the dialog within 1500 ms of the drop: ${verdict(dialogOk)}; ` +
  `no stall over 100 ms on either page during the transfer: ${verdict(stallOk)}; ` +
  `whole transfer within 1.2x of the node: ${verdict(ratioOk)}`);
console.log('where the drop-to-dialog time goes (ms after the drop):');
for (const f of figures) {
  console.log(`  ${pad(f.files, 6)} files: "transfer-files" on the sender ${f.dropToFilesMs}, "incoming-offer" on the ` +
    `receiver ${f.dropToOfferEventMs}, dialog drawn ${f.dropToDialogMs}; time in deliver() sender ` +
    `${f.beforeDialog.h1.deliverMs.toFixed(0)} / receiver ${f.beforeDialog.h2.deliverMs.toFixed(0)}`);
}
