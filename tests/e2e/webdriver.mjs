// A small W3C WebDriver client over plain HTTP, enough to drive the program's page.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export async function until(what, fn, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

export class Driver {
  constructor(url, label) {
    this.url = url;
    this.label = label;
    this.session = null;
  }

  async call(method, path, body, timeoutMs = 15000) {
    const res = await fetch(this.url + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new Error(`${this.label}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  // The driver starts the program itself; a program that never connects would hang it,
  // so session creation is time-boxed.
  async start(program) {
    await until(`${this.label}'s driver`, () => this.call('GET', '/status', undefined, 1000).then((v) => v.ready), 15000);
    const created = await this.call(
      'POST',
      '/session',
      {
        capabilities: {
          alwaysMatch: { browserName: 'tarno', 'webkitgtk:browserOptions': { binary: program, args: [] } },
        },
      },
      30000,
    );
    this.session = created.sessionId;
    await until(`${this.label}'s page`, () => this.exec('return document.readyState === "complete"'));
  }

  async stop() {
    if (this.session) await this.call('DELETE', this.s(''), undefined, 5000).catch(() => {});
    this.session = null;
  }

  exec(script, args = []) {
    return this.call('POST', this.s('/execute/sync'), { script, args });
  }

  // The script gets `done` as its last argument.
  execAsync(script, args = [], timeoutMs = 15000) {
    return this.call(
      'POST',
      this.s('/execute/async'),
      { script: `const done = arguments[arguments.length - 1];\n${script}`, args },
      timeoutMs,
    );
  }

  // A command through the page's bridge, the way the page's own invoke posts it.
  async command(name, args = {}) {
    const r = await this.execAsync(
      `window.webkit.messageHandlers.tarno.postMessage(JSON.stringify(arguments[0])).then(
         (r) => done({ ok: JSON.parse(r) }), (e) => done({ err: String(e && e.message !== undefined ? e.message : e) }));`,
      [{ kind: 'command', name, args }],
    );
    if ('err' in r) throw new Error(`${this.label}: ${name}: ${r.err}`);
    return r.ok;
  }

  async find(css) {
    const v = await this.call('POST', this.s('/element'), { using: 'css selector', value: css });
    if (!v || !v[ELEMENT]) throw new Error(`${this.label}: no element ${css} (${JSON.stringify(v)})`);
    return v[ELEMENT];
  }

  async click(css) {
    const id = await this.find(css);
    await this.call('POST', this.s(`/element/${id}/click`), {});
  }

  async type(css, text) {
    const id = await this.find(css);
    await this.call('POST', this.s(`/element/${id}/value`), { text });
  }

  // Presses and releases one key, sent to whatever has the focus.
  async press(key) {
    await this.call('POST', this.s('/actions'), {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
    });
    await this.call('DELETE', this.s('/actions'));
  }

  // A left click at a point of the viewport, in CSS pixels.
  async clickAt(x, y) {
    await this.call('POST', this.s('/actions'), {
      actions: [{
        type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: 'viewport', x, y, duration: 0 },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      }],
    });
    await this.call('DELETE', this.s('/actions'));
  }

  async screenshot() {
    return Buffer.from(await this.call('GET', this.s('/screenshot'), undefined, 20000), 'base64');
  }
}
