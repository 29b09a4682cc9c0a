// A thin W3C WebDriver client over fetch: just what our tests use. Every
// request has a time limit, so a stuck driver fails the test instead of
// hanging it.
'use strict';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

class WebDriverError extends Error {
  constructor(method, path, status, value) {
    const detail = value && (value.message || value.error) ? `${value.error}: ${value.message}` : JSON.stringify(value);
    super(`${method} ${path} -> ${status} ${detail}`);
    this.status = status;
    this.value = value;
  }
}

class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
    // Set by the harness: () => Promise<text> describing the stuck window
    // (its threads' stacks), added to the first request that gets no answer.
    this.describeStuck = null;
  }

  async request(method, path, body, timeoutMs = 30000) {
    const url = `${this.base}/session/${this.id}${path}`;
    try {
      return await raw(method, url, body, timeoutMs);
    } catch (e) {
      if (e.name !== 'AbortError' || !this.describeStuck) throw e;
      const describe = this.describeStuck;
      this.describeStuck = null;  // once: the stacks do not change much after
      throw new Error(`${method} ${path}: no answer within ${timeoutMs} ms (${e.message})\n${await describe()}`, { cause: e });
    }
  }

  // Runs `script` (a function body) in the page; `arguments` as in WebDriver.
  execute(script, args = []) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  // Runs `script` with a callback as its last argument; resolves with what
  // the script passes to it.
  executeAsync(script, args = [], timeoutMs = 30000) {
    return this.request('POST', '/execute/async', { script, args }, timeoutMs + 5000);
  }

  setTimeouts(t) {
    return this.request('POST', '/timeouts', t);
  }

  url() {
    return this.request('GET', '/url');
  }

  title() {
    return this.request('GET', '/title');
  }

  async find(css) {
    const el = await this.request('POST', '/element', { using: 'css selector', value: css });
    return el[ELEMENT];
  }

  click(elementId) {
    return this.request('POST', `/element/${elementId}/click`, {});
  }

  text(elementId) {
    return this.request('GET', `/element/${elementId}/text`);
  }

  windowRect() {
    return this.request('GET', '/window/rect');
  }

  // PNG bytes of the viewport.
  async screenshot() {
    return Buffer.from(await this.request('GET', '/screenshot'), 'base64');
  }

  async waitFor(description, fn, timeoutMs = 20000, stepMs = 100) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await fn();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) {
        throw new Error(`timed out waiting for ${description}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
      }
      await new Promise((r) => setTimeout(r, stepMs));
    }
  }

  async delete() {
    await raw('DELETE', `${this.base}/session/${this.id}`, undefined, 10000);
  }
}

async function raw(method, url, body, timeoutMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const res = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: controller.signal,
    });
    const text = await res.text();
    let parsed = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch (e) {
      throw new WebDriverError(method, url, res.status, text);
    }
    const value = parsed ? parsed.value : null;
    if (!res.ok) throw new WebDriverError(method, new URL(url).pathname, res.status, value);
    return value;
  } finally {
    clearTimeout(timer);
  }
}

async function newSession(base, capabilities = {}, timeoutMs = 30000) {
  const value = await raw('POST', `${base}/session`, { capabilities: { alwaysMatch: capabilities } }, timeoutMs);
  return new Session(base, value.sessionId);
}

module.exports = { newSession, Session, WebDriverError, raw };
