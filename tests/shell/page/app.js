'use strict';
// Drives one test scenario (named by the page's fragment) through the page
// bridge and reports what the page observed back to the test program.
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});

const report = (name, detail) => velto.invoke('report', { name, detail: detail ?? null });
const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ err: error }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => {
  while (!test()) await sleep(10);
};
const pattern = (size, index, nth) => (index * 7 + size + nth * 31) & 0xff;

const scenarios = {
  async bridge() {
    const value = { text: 'Grüße "x" \\ \n\u0001 ş', n: 42, big: 4294967295, list: [1.5, null, true], nested: {} };
    await report('echo', await settle(velto.invoke('echo', { value })));
    await report('fail', await settle(velto.invoke('fail', { text: 'bağlantı kurulamadı: "x"' })));
    await report('main', await settle(velto.invoke('on_main')));
    await report('later', await settle(velto.invoke('later', { value: 'geç yanıt' })));
    const before = await velto.invoke('bodies');
    const unknown = await settle(velto.invoke('no_such_command', { a: 1 }));
    const refused = await settle(velto.invoke('forbidden'));
    const after = await velto.invoke('bodies');
    await report('unknown', { unknown, refused, before, after });
    await report('state', await settle(velto.invoke('state_value')));
    await report('missing_arg', await settle(velto.invoke('echo', {})));
    await report('throws', await settle(velto.invoke('throws')));

    const seen = [[], [], [], []];
    let total = 0;
    const stop = await velto.listen('seq', (e) => {
      seen[e.payload.thread].push(e.payload.n);
      total++;
    });
    let markers = 0;
    await velto.listen('marker', () => markers++);
    await velto.invoke('emit_threads', { threads: 4, count: 250 });
    await until(() => total >= 1000);
    await stop();
    await velto.invoke('emit_threads', { threads: 1, count: 5 });
    await velto.invoke('emit_marker');
    await until(() => markers > 0);
    await report('events', { seen, total });

    await report('done');
  },

  async binary() {
    const loads = await velto.invoke('loaded');
    if (loads > 1) {
      await report('after_reload', await settle(velto.invoke('send_held')));
      await report('memory_after_reload', await velto.invoke('channel_memory'));
      await report('done');
      return;
    }
    const got = [];
    const channel = new velto.Channel((data) => got.push(data));
    const sizes = [0, 48, 8294416];
    await velto.invoke('send_binary', { frames: channel, sizes });
    await until(() => got.length >= sizes.length);
    // Whether `data` holds the bytes of the nth message of `size` bytes that send_binary sent.
    const isExact = (data, size, nth) => {
      if (!(data instanceof ArrayBuffer) || data.byteLength !== size) return false;
      const bytes = new Uint8Array(data);
      for (let j = 0; j < bytes.length; j++) if (bytes[j] !== pattern(size, j, nth)) return false;
      return true;
    };
    const exact = got.map((data, i) => isExact(data, sizes[i], i));
    await report('binary', { sizes: got.map((d) => d.byteLength), exact, id: channel.id });

    // A lending channel: each message exact while its handler runs, and the buffer of one of the
    // last two messages filled again by a later message of its size (sizes taking turns reuse
    // both; a third size pushes out the older). A plain channel never reuses a buffer.
    const lentSizes = [48, 48, 8294416, 48, 8294416, 96, 48, 0, 96];
    const lent = [];
    const lending = new velto.Channel(
      (data) => lent.push({ data, exact: isExact(data, lentSizes[lent.length], lent.length) }),
      { lend: true },
    );
    await velto.invoke('send_binary', { frames: lending, sizes: lentSizes });
    const plain = [];
    const plainChannel = new velto.Channel((data) => plain.push(data));
    await velto.invoke('send_binary', { frames: plainChannel, sizes: [48, 48] });
    await until(() => lent.length >= lentSizes.length && plain.length >= 2);
    await report('lent', {
      exact: lent.map((l) => l.exact),
      // For each message, the latest earlier message whose buffer it got, or -1.
      reused: lent.map((l, i) => lent.slice(0, i).map((e) => e.data).lastIndexOf(l.data)),
      plainReused: plain[0] === plain[1],
    });

    for (const size of [48, 8294416]) {
      const bench = new velto.Channel((data) => velto.invoke('ack', { size: data.byteLength }));
      await velto.invoke('bench', { frames: bench, size, count: 31 });
    }
    await velto.invoke('hold', { frames: new velto.Channel(() => {}) });
    // The held channel keeps its shared memory while the page lives; the
    // finished bench channels have let theirs go.
    await velto.invoke('send_held');
    let memory = 0;
    for (let tries = 0; tries < 500; tries++) {
      memory = await velto.invoke('channel_memory');
      if (memory === 1) break;
      await sleep(10);
    }
    await report('memory_before_reload', memory);
    location.reload();
  },

  async security() {
    const files = {};
    for (const path of ['/index.html', '/app.js', '/account.js', '/style.css', '/missing.js', '/', '/index.htm']) {
      const response = await fetch(path);
      files[path] = {
        status: response.status,
        type: response.headers.get('content-type'),
        csp: response.headers.get('content-security-policy'),
        length: (await response.arrayBuffer()).byteLength,
      };
    }
    await report('files', files);
    const port = await velto.invoke('listener_port');
    const remote = await settle(fetch(`http://127.0.0.1:${port}/data`).then((r) => r.status));
    const popup = window.open(`${location.origin}/index.html`);
    await sleep(200);
    await report('blocked', {
      inline: window.inlineRan === true,
      account: window.accountLoaded === true,
      remote: remote.err !== undefined ? 'rejected' : remote.ok,
      popup: popup === null,
      violations,
    });
    location.href = `http://127.0.0.1:${port}/navigate`;
    await sleep(500);
    await report('navigation', { href: location.href, hits: await velto.invoke('listener_hits') });
    await report('done');
  },

  async fullscreen() {
    const states = [await velto.window.isFullscreen()];
    const wait = async (want) => {
      for (let i = 0; i < 500 && (await velto.window.isFullscreen()) !== want; i++) await sleep(10);
      states.push(await velto.window.isFullscreen());
    };
    await velto.window.setFullscreen(true);
    await wait(true);
    await velto.window.setFullscreen(false);
    await wait(false);
    await report('fullscreen', states);
  },

  async window() {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await report('ready', { width: innerWidth, height: innerHeight });
  },

  async setup() {
    await report('served');
  },

  // Frames of every kind the page can hold: none of them may reach the
  // application, while the main frame still does.
  async frames() {
    const before = await velto.invoke('bodies');
    const blank = document.createElement('iframe');
    document.body.append(blank);
    const srcdoc = document.createElement('iframe');
    srcdoc.srcdoc = '<p>srcdoc</p>';
    const own = document.createElement('iframe');
    own.src = `${location.origin}/index.html#subframe`;
    const fromOwn = Promise.race([
      new Promise((resolve) => {
        window.addEventListener('message', (e) => {
          if (e.source === own.contentWindow) resolve(e.data);
        });
      }),
      sleep(10000).then(() => 'no message'),
    ]);
    for (const frame of [srcdoc, own]) {
      const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
      document.body.append(frame);
      await Promise.race([loaded, sleep(5000)]);
    }
    const frames = {
      blank: await reach(blank.contentWindow),
      srcdoc: await reach(srcdoc.contentWindow),
      own: await fromOwn,
    };
    const after = await velto.invoke('bodies');
    await report('frames', {
      frames,
      ran: after - before,
      main: await settle(velto.invoke('echo', { value: 'main frame' })),
      mainWays: { handler: window.webkit?.messageHandlers?.velto === undefined, port: typeof window.__veltoPost },
    });
    await report('done');
  },

  // Runs inside the page's own-origin frame: what its own scripts can reach.
  async subframe() {
    parent.postMessage(await reach(window), location.origin);
  },
};

// Every way a script of `win` could call a command: a script message handler,
// the bridge's port, the bridge and the page API. Each gives 'none' when it is
// not there, else what came back ('unanswered' after a while).
const reach = async (win) => {
  const message = JSON.stringify({ op: 'invoke', cmd: 'echo', args: { value: 'from a frame' } });
  const within = (promise) =>
    Promise.race([promise.then((v) => ({ ok: v }), (e) => ({ err: String(e) })), sleep(2000).then(() => 'unanswered')]);
  const handler = win.webkit?.messageHandlers?.velto;
  const port = win.__veltoPost;
  return {
    handler: handler === undefined ? 'none' : await within(handler.postMessage(message)),
    port: typeof port !== 'function' ? 'none' : await within(new Promise((resolve) => port(message, resolve))),
    ipc: win.__veltoIpc === undefined ? 'none' : await within(win.__veltoIpc.invoke('echo', { value: 1 })),
    velto: win.velto === undefined ? 'none' : await within(win.velto.invoke('echo', { value: 1 })),
  };
};

window.addEventListener('load', () => {
  const name = location.hash.slice(1);
  scenarios[name]().catch((e) => report('error', String(e)));
});
