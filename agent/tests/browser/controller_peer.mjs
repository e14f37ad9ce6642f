// A stand-in controller for the agent's peer session tests: headless Chromium answering the
// agent's offer. It talks to the test over stdin/stdout, one JSON object per line.
//
// From the test: {"type":"offer","sdp"}, {"type":"ice","c"}, {"type":"chat","text"},
//                {"type":"chat-binary","text"}, {"type":"send","label","text"},
//                {"type":"flood","label","text","count"}, {"type":"stats"}, {"type":"close"} (closes the
//                peer connection), {"type":"quit"} (ends the browser without closing anything),
//                {"type":"repeat","label","text"} (sends text on that channel every 20 ms while
//                it is open, from whenever it opens)
// To the test:   {"type":"ready"}, {"type":"answer","sdp"}, {"type":"ice","c"},
//                {"type":"input","text"}, {"type":"chat","text"}, {"type":"channel","label"},
//                {"type":"stats",...}, {"type":"state","state"}, {"type":"flooded","label"},
//                {"type":"error","message"}
//
// Arguments: a JSON object {"iceServers": [...], "iceTransportPolicy": "all" | "relay"}.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(process.env.NVR_E2E_MODULES + '/');
const { chromium } = require('playwright-core');

const config = JSON.parse(process.argv[2] || '{}');
const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');

const profile = mkdtempSync(join(tmpdir(), 'nvr-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.NVR_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] || await context.newPage();
await page.exposeFunction('toTest', (message) => send(message));
await page.evaluate((cfg) => {
  const pc = new RTCPeerConnection(cfg);
  const channels = {};
  window.pc = pc;
  window.channels = channels;
  pc.onicecandidate = (e) => { if (e.candidate) window.toTest({ type: 'ice', c: e.candidate.toJSON() }); };
  pc.onconnectionstatechange = () => window.toTest({ type: 'state', state: pc.connectionState });
  pc.ontrack = (e) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = new MediaStream([e.track]);
    document.body.appendChild(video);
    video.play().catch(() => {});
  };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    channels[ch.label] = ch;
    ch.onopen = () => window.toTest({ type: 'channel', label: ch.label });
    ch.onmessage = (m) => {
      const text = typeof m.data === 'string' ? m.data : new TextDecoder().decode(m.data);
      window.toTest({ type: ch.label, text });
    };
  };
  // The agent's candidates may arrive before its offer: they wait for it.
  let pending = [];
  window.addCandidate = async (c) => {
    if (pending) pending.push(c);
    else await pc.addIceCandidate(c);
  };
  window.onOffer = async (sdp) => {
    await pc.setRemoteDescription({ type: 'offer', sdp });
    for (const c of pending) await pc.addIceCandidate(c);
    pending = null;
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    window.toTest({ type: 'answer', sdp: pc.localDescription.sdp });
  };
  // Sends `count` copies of `text` on a channel as fast as it takes them, with at most 1 MiB
  // buffered in the browser, then reports {"type":"flooded","label"}.
  window.flood = async (label, text, count) => {
    const ch = channels[label];
    ch.bufferedAmountLowThreshold = 256 * 1024;
    for (let i = 0; i < count && ch.readyState === 'open'; ++i) {
      if (ch.bufferedAmount > 1024 * 1024) {
        await new Promise((resolve) => {
          ch.onbufferedamountlow = () => { ch.onbufferedamountlow = null; resolve(); };
          ch.onclose = resolve;
        });
      }
      if (ch.readyState === 'open') ch.send(text);
    }
    window.toTest({ type: 'flooded', label });
  };
  window.stats = async () => {
    const report = await pc.getStats();
    const out = { type: 'stats', framesDecoded: 0, frameWidth: 0, frameHeight: 0 };
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' || s.type === 'transport') out[s.type] = s;
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.framesDecoded = s.framesDecoded || 0;
        out.frameWidth = s.frameWidth || 0;
        out.frameHeight = s.frameHeight || 0;
      }
    });
    window.toTest(out);
  };
}, { iceServers: config.iceServers || [], iceTransportPolicy: config.iceTransportPolicy || 'all' });

const quit = async () => {
  await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  process.exit(0);
};

const lines = createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  try {
    const m = JSON.parse(line);
    if (m.type === 'offer') await page.evaluate((sdp) => window.onOffer(sdp), m.sdp);
    else if (m.type === 'ice') await page.evaluate((c) => window.addCandidate(c), m.c);
    else if (m.type === 'chat') await page.evaluate((t) => window.channels.chat.send(t), m.text);
    else if (m.type === 'chat-binary')
      await page.evaluate((t) => window.channels.chat.send(new TextEncoder().encode(t)), m.text);
    else if (m.type === 'send')
      await page.evaluate(([l, t]) => window.channels[l].send(t), [m.label, m.text]);
    else if (m.type === 'flood')
      await page.evaluate(([l, t, n]) => window.flood(l, t, n), [m.label, m.text, m.count]);
    else if (m.type === 'stats') await page.evaluate(() => window.stats());
    else if (m.type === 'repeat')
      await page.evaluate(([label, t]) => setInterval(() => {
        const ch = window.channels[label];
        if (ch && ch.readyState === 'open') ch.send(t);
      }, 20), [m.label, m.text]);
    else if (m.type === 'close') await page.evaluate(() => window.pc.close());
    else if (m.type === 'quit') await quit();
  } catch (e) {
    send({ type: 'error', message: String(e) });
  }
});
lines.on('close', quit);
send({ type: 'ready' });
