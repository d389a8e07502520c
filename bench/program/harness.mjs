// What the program benchmarks share: starting and ending the real program through its
// WebDriver, the CPU time of every process of a copy, and recorders on its page.

import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { Driver, sleep, until } from '../../tests/e2e/webdriver.mjs';

export { sleep, until };

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

/** CPU seconds (user + system) of one process, or null once it is gone. */
export function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / TICKS;
  } catch {
    return null;
  }
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

/** The process and all its descendants, each with the role it plays in a copy. */
export function copyProcesses(rootPid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (pid) => {
    const c = comm(pid);
    const role = c === 'tarno' ? 'program' : c.startsWith('WebKitWebProc') ? 'web' : c.startsWith('WebKitNetwork')
      ? 'network' : c.startsWith('WebKitGPU') ? 'gpu' : c;
    // Sandbox helpers (bwrap, xdg-dbus-proxy) stay out of the figures unless they work.
    out.push({ pid, role });
    for (const k of children.get(pid) ?? []) walk(k);
  };
  walk(rootPid);
  return out;
}

/**
 * Samples the CPU time of a set of processes every few milliseconds, so that the CPU
 * spent between two moments can be read afterwards without polling at those moments.
 */
export class CpuSampler {
  constructor(procs, everyMs = 20) {
    this.procs = procs;  // [{ key, pid }]
    this.samples = [];
    this.timer = setInterval(() => this.sample(), everyMs);
    this.sample();
  }

  sample() {
    const values = {};
    for (const p of this.procs) values[p.key] = cpuSeconds(p.pid);
    this.samples.push({ t: Date.now(), values });
  }

  stop() {
    clearInterval(this.timer);
    this.sample();
  }

  /** The last sample taken at or before t (epoch ms). */
  at(t) {
    let best = this.samples[0];
    for (const s of this.samples) if (s.t <= t) best = s;
    return best;
  }

  /** key -> CPU seconds between t0 and t1 (epoch ms). */
  between(t0, t1) {
    const a = this.at(t0).values, b = this.at(t1).values;
    const out = {};
    for (const p of this.procs) out[p.key] = (b[p.key] ?? a[p.key] ?? 0) - (a[p.key] ?? 0);
    return out;
  }
}

/** One program copy: its driver, the display it draws on and how to find its processes. */
export class Copy {
  constructor(n, work) {
    this.n = n;
    this.work = work;
    this.addr = `10.77.0.${n}`;
    this.wd = new Driver(`http://${this.addr}:4444`, `host ${n}`);
    this.program = `${work}/program${n}`;
  }

  execLines() {
    const file = `${this.work}/exec${this.n}`;
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => {
      const [ns, pid] = l.split(' ');
      return { execMs: Number(BigInt(ns) / 1000n) / 1000, pid: Number(pid) };
    });
  }

  /**
   * Starts the program through the driver and waits for its first painted frame.
   * Returns milliseconds from exec to: the page's navigation start, its response, the DOM
   * ready, the load event and the first contentful paint.
   */
  async start() {
    const before = this.execLines().length;
    await this.wd.start(this.program);
    const lines = this.execLines();
    if (lines.length <= before) throw new Error(`host ${this.n}: the program did not note its start`);
    const { execMs, pid } = lines.at(-1);
    this.pid = pid;
    // A page busy with a big list may not answer for a long while: wait for it.
    await this.wd.call('POST', this.wd.s('/timeouts'), { script: 600000 });
    // The first contentful paint, once the engine has one to report (the page is shown).
    let page = null;
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      page = await this.exec(`
        const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
        const nav = performance.getEntriesByType('navigation')[0];
        return nav && nav.loadEventEnd > 0 ? { origin: performance.timeOrigin, fcp: fcp ? fcp.startTime : null,
          response: nav.responseEnd, dom: nav.domContentLoadedEventEnd, load: nav.loadEventEnd } : null;`, [], 60000)
        .catch(() => null);
      if (page && page.fcp !== null) break;
      await sleep(50);
    }
    if (!page) throw new Error(`host ${this.n}: the page did not load`);
    const base = page.origin - execMs;
    return {
      navigation: base,
      response: base + page.response,
      domReady: base + page.dom,
      load: base + page.load,
      firstPaint: page.fcp === null ? NaN : base + page.fcp,
    };
  }

  /** Ends the program and waits until it is gone (killing it after a grace period). */
  async stop() {
    const pid = this.pid;
    await this.wd.stop();
    if (!pid) return;
    const gone = () => cpuSeconds(pid) === null || comm(pid) === '';
    const end = Date.now() + 5000;
    while (!gone() && Date.now() < end) await sleep(50);
    if (!gone()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
      await until(`host ${this.n}'s program to end`, async () => gone(), 10000, 50);
    }
    this.pid = null;
  }

  /** A script on the page, waiting as long as a busy page needs. */
  exec(script, args = [], timeoutMs = 600000) {
    return this.wd.call('POST', this.wd.s('/execute/sync'), { script, args }, timeoutMs);
  }

  /** Clicks the element that css selects, as WebDriver's click does, waiting for a busy page. */
  async click(css, timeoutMs = 600000) {
    const found = await this.wd.call('POST', this.wd.s('/element'), { using: 'css selector', value: css }, timeoutMs);
    const id = found && Object.values(found)[0];
    if (!id) throw new Error(`host ${this.n}: no element ${css}`);
    try {
      await this.wd.call('POST', this.wd.s(`/element/${id}/click`), {}, timeoutMs);
    } catch (e) {
      // A dialog still sliding in, or a button below a long list: the page's own click.
      if (!/not interactable|intercepted/.test(String(e.message))) throw e;
      await this.exec('const b = document.querySelector(arguments[0]); b.scrollIntoView({ block: "center" }); ' +
        'b.click(); return true', [css]);
    }
  }

  processes() {
    return copyProcesses(this.pid).map((p) => ({ ...p, key: `h${this.n}.${p.role}.${p.pid}` }));
  }

  async peerId() {
    return (await this.wd.command('get_identity')).peer_id;
  }

  /** Installs the page's recorders (once per page). */
  async instrument() {
    await this.exec(PAGE_RECORDER);
    // DROP_PROGRESS=1: the page drops "transfer-progress" unread (what drawing progress costs).
    if (process.env.DROP_PROGRESS === '1') await this.exec('window.__benchDropProgress = true; return true');
    // PAGE_JS: a script run on the page, to try a change of what the page does.
    if (process.env.PAGE_JS) await this.exec(`${process.env.PAGE_JS}; return true`);
    // PAGE_CSS: rules added to the page, to try what a change of the stylesheet would save.
    if (process.env.PAGE_CSS) {
      await this.exec('const s = document.createElement("style"); s.textContent = arguments[0]; ' +
        'document.head.appendChild(s); return true', [process.env.PAGE_CSS]);
    }
  }

  /** Starts a fresh recording on the page: events, deliveries, frame gaps. */
  async record() {
    await this.exec('window.__bench.reset(); return true');
  }

  async recorded() {
    return this.exec('return window.__bench.read()');
  }

  /**
   * Drops paths on the device card of peerId the way the shell reports a drop from
   * another program: a "tarno://drag-drop" event at the card's middle, in physical pixels.
   * Returns the page's clock at the drop.
   */
  async drop(peerId, paths) {
    return this.exec(`
      const card = document.querySelector(arguments[0]);
      if (!card) throw new Error('no card for ' + arguments[0]);
      card.scrollIntoView({ block: 'center' });
      const r = card.getBoundingClientRect(), k = window.devicePixelRatio || 1;
      const position = { x: Math.round((r.left + r.width / 2) * k), y: Math.round((r.top + r.height / 2) * k) };
      const t = Date.now();
      window.__TARNO__.deliver([['tarno://drag-drop', JSON.stringify({ type: 'drop', paths: arguments[1], position })]]);
      return t;`, [`.peer-card[data-peer-id="${peerId}"]`, paths]);
  }

  async offerShown() {
    return this.exec('return document.querySelector(".modal .btn-accept") !== null');
  }
}

// The page's recorders: every delivery is timed and counted, the offer dialog's first
// frame and each transfer's final event are stamped with the page's clock, and while a
// recording runs, the longest gap between two animation frames shows the longest time
// the page could not draw (long tasks, where the engine reports them, too).
const PAGE_RECORDER = `
if (!window.__bench) {
  const b = window.__bench = {
    frames: false, last: 0,
    reset() {
      Object.assign(b, { progress: 0, events: 0, batches: 0, deliverMs: 0, worstDeliverMs: 0, final: {}, first: {},
        offerAt: null, acceptAt: null, worstGapMs: 0, gaps: 0, longTasks: 0, worstLongTaskMs: 0, frames: true, last: 0 });
      requestAnimationFrame(b.step);
    },
    step(t) {
      if (!b.frames) return;
      if (b.last) { const g = t - b.last; b.worstGapMs = Math.max(b.worstGapMs, g); b.gaps++; }
      b.last = t;
      requestAnimationFrame(b.step);
    },
    read() {
      b.frames = false;
      const { progress, events, batches, deliverMs, worstDeliverMs, final, first, offerAt, acceptAt, worstGapMs, gaps,
        longTasks, worstLongTaskMs } = b;
      return { progress, events, batches, deliverMs, worstDeliverMs, final, first, offerAt, acceptAt, worstGapMs, gaps,
        longTasks, worstLongTaskMs };
    },
  };
  b.reset();
  b.frames = false;
  const t = window.__TARNO__, deliver = t.deliver.bind(t);
  t.deliver = (batch) => {
    let items = typeof batch === 'string' ? JSON.parse(batch) : batch;
    const start = performance.now();
    if (window.__benchDropProgress) items = items.filter(([name]) => name !== 'transfer-progress');
    deliver(items);
    const ms = performance.now() - start;
    b.batches++;
    b.deliverMs += ms;
    b.worstDeliverMs = Math.max(b.worstDeliverMs, ms);
    const now = Date.now();
    for (const [name] of items) {
      b.events++;
      b.first[name] ??= now;
      if (name === 'transfer-progress') b.progress++;
      else if (name === 'transfer-done' || name === 'transfer-error' || name === 'transfer-declined') {
        b.final[name] = now;
      }
    }
  };
  new MutationObserver(() => {
    if (b.offerAt === null && document.querySelector('.modal-backdrop')) {
      requestAnimationFrame(() => { if (b.offerAt === null) b.offerAt = Date.now(); });
    }
  }).observe(document.body, { childList: true, subtree: true });
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('.btn-accept')) b.acceptAt = Date.now();
  }, true);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        b.longTasks++;
        b.worstLongTaskMs = Math.max(b.worstLongTaskMs, e.duration);
      }
    }).observe({ type: 'longtask', buffered: false });
  } catch {
    // not reported by this engine: the frame gaps stand in
  }
}
return true;`;
