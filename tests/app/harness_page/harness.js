'use strict';
// The page side of the page harness: it subscribes to the events the test
// names, then takes one step at a time from the test program (harness_next)
// and runs it through the page bridge without waiting for the previous one,
// so calls may overlap. Each outcome goes back with harness_report.
const report = (kind, detail) => velto.invoke('harness_report', { kind, detail: detail ?? null });
const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ err: error }));

const base64 = (buffer) => {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
};
const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

// step: {id, cmd, args} | {id, cmd, raw: base64} | {id, cmd, args, channel: key}
const run = async (step) => {
  let args = step.args ?? {};
  if (typeof step.raw === 'string') {
    args = fromBase64(step.raw);
  } else if (typeof step.channel === 'string') {
    let seq = 0;
    const channel = new velto.Channel((data) => {
      report('channel', { id: step.id, seq: seq++, size: data.byteLength, bytes: base64(data) });
    });
    args = { ...args, [step.channel]: channel };
  }
  const outcome = await settle(velto.invoke(step.cmd, args));
  await report('result', { id: step.id, ...outcome });
};

(async () => {
  for (const event of await velto.invoke('harness_events')) {
    await velto.listen(event, (e) => report('event', { event, payload: e.payload }));
  }
  await report('ready');
  // Tells the test that the program still runs, so that a hung one fails its wait early.
  setInterval(() => report('alive').catch(() => {}), 1000);
  for (;;) {
    const step = await velto.invoke('harness_next');
    if (step === null) break;
    run(step).catch((error) => report('broken', { id: step.id, error: String(error) }));
  }
})();
