// The controller page in Chromium against a stand-in agent: a Node agent on the signalling
// server that checks the page's cryptography with node:crypto, and a second browser page that
// plays the agent's WebRTC side (a canvas as the screen, the "input" and "chat" channels).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { createHmac, pbkdf2Sync, randomBytes } from 'node:crypto';
import { startServer } from '../server.mjs';
import { sdpFingerprint } from '../public/session-crypto.js';
import { devCerts } from './lib/certs.mjs';
import { connectAgent } from './lib/sim.mjs';
import { launchBrowser, until } from './lib/browser.mjs';

const certs = devCerts();
const PASSWORD = 'Kp7wRt3x';
const SCREEN = { width: 320, height: 240 };
let server;
let browser;

const mac = (key, label, value) => createHmac('sha256', key).update(`${label}:${value}`).digest('hex');

// The agent's WebRTC side, run inside a page, with a canvas of `screen` size as the display.
async function agentPeerPage(screen) {
  const page = await browser.context.newPage();
  await page.goto(`https://localhost:${server.port}/index.html`);
  await page.evaluate(({ width, height }) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    setInterval(() => {
      ctx.fillStyle = '#20c020';
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = `hsl(${Date.now() % 360},80%,50%)`;
      ctx.fillRect(0, 0, 8, 8);
    }, 33);
    const pc = new RTCPeerConnection();
    const fake = { pc, input: [], chat: [], candidates: [] };
    window.fake = fake;
    const stream = canvas.captureStream(30);
    // Keeps the resolution on a loaded machine, so the page sees the display's own size.
    stream.getVideoTracks()[0].contentHint = 'detail';
    pc.addTrack(stream.getVideoTracks()[0], stream);
    fake.inputChannel = pc.createDataChannel('input');
    fake.chatChannel = pc.createDataChannel('chat');
    fake.inputChannel.onopen = () => fake.inputChannel.send('{"cur":0,"m":"screens","n":2}');
    fake.inputChannel.onmessage = (e) => fake.input.push(JSON.parse(e.data));
    fake.chatChannel.onmessage = (e) => fake.chat.push(JSON.parse(e.data).s);
    pc.onicecandidate = (e) => e.candidate && fake.candidates.push(e.candidate.toJSON());
  }, screen);
  return page;
}

// Plays the agent's signalling side for one controller; `consent` and `offerMac` steer it.
async function standInAgent({ consent = true, tamperOffer = false, screen = SCREEN } = {}) {
  const agent = await connectAgent(`wss://localhost:${server.port}/ws`, certs.ca);
  const { code } = await agent.next('registered');
  const result = { agent, code, done: null };
  result.done = (async () => {
    const { session } = await agent.next('incoming', { timeout: 30000 });
    const nonce = randomBytes(32).toString('base64');
    agent.send({ t: 'relay', session, payload: { k: 'challenge', nonce } });
    const proof = await agent.next((m) => m.t === 'relay' && m.payload.k === 'proof', { timeout: 30000 });
    const key = pbkdf2Sync(PASSWORD, `nvr-v1:${code}`, 200000, 32, 'sha256');
    const ok = proof.payload.mac === mac(key, 'auth', nonce);
    agent.send({ t: 'auth_result', session, ok });
    if (!ok) return { session, ok };
    agent.send({ t: 'consent', session, accepted: consent });
    if (!consent) return { session, ok };
    await agent.next('accepted');
    const peer = await agentPeerPage(screen);
    result.peer = peer;
    const sdp = await peer.evaluate(async () => {
      await fake.pc.setLocalDescription(await fake.pc.createOffer());
      return fake.pc.localDescription.sdp;
    });
    let offerMac = mac(key, 'agent-fp', sdpFingerprint(sdp));
    if (tamperOffer) offerMac = mac(randomBytes(32), 'agent-fp', sdpFingerprint(sdp));
    agent.send({ t: 'relay', session, payload: { k: 'offer', mac: offerMac, sdp } });
    if (tamperOffer) return { session, ok };
    const answer = await agent.next((m) => m.t === 'relay' && m.payload.k === 'answer', { timeout: 15000 });
    const answerOk = answer.payload.mac === mac(key, 'ctrl-fp', sdpFingerprint(answer.payload.sdp));
    await peer.evaluate((s) => fake.pc.setRemoteDescription({ type: 'answer', sdp: s }), answer.payload.sdp);
    // Trickle both ways until the end of the test.
    let sent = 0;
    result.trickle = setInterval(async () => {
      const cands = await peer.evaluate(() => fake.candidates).catch(() => []);
      for (; sent < cands.length; sent += 1) agent.send({ t: 'relay', session, payload: { k: 'ice', c: cands[sent] } });
    }, 100);
    let seen = 0;
    result.trickleIn = setInterval(async () => {
      const ice = agent.received.filter((m) => m.t === 'relay' && m.payload.k === 'ice');
      for (; seen < ice.length; seen += 1) await peer.evaluate((c) => fake.pc.addIceCandidate(c), ice[seen].payload.c);
    }, 100);
    return { session, ok, answerOk };
  })();
  return result;
}

async function controllerPage() {
  const page = await browser.context.newPage();
  await page.goto(`https://localhost:${server.port}/`);
  return page;
}

function stop(stand) {
  clearInterval(stand.trickle);
  clearInterval(stand.trickleIn);
  stand.agent.close();
  return stand.peer?.close();
}

before(async () => {
  server = await startServer({ port: 0, cert: certs.cert, key: certs.key });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

describe('controller page', { timeout: 120000 }, () => {
  test('proves the password, binds its answer, shows the video and sends input and chat', async () => {
    const stand = await standInAgent();
    const page = await controllerPage();
    // Typed the way a person types it, with the spaces of the agent's window.
    await page.fill('#code', stand.code.replace(/(\d{3})(?=\d)/g, '$1 '));
    await page.fill('#password', PASSWORD);
    await page.click('#connect');
    const outcome = await stand.done;
    assert.equal(outcome.ok, true, 'proof checked by the agent side');
    assert.equal(outcome.answerOk, true, 'answer MAC over the controller fingerprint');

    await until(() => page.evaluate(() => nvr.state === 'live'), { timeout: 20000, what: 'live' });
    const stats = await until(
      () => page.evaluate(async () => {
        const s = await nvr.stats();
        return s && s.framesDecoded > 3 && s;
      }),
      { timeout: 20000, what: 'decoded frames' },
    );
    assert.deepEqual([stats.videoWidth, stats.videoHeight], [SCREEN.width, SCREEN.height]);
    const [, g] = await page.evaluate(() => nvr.sampleVideo(160, 120));
    assert.ok(g > 150, `decoded picture is the canvas green, got g=${g}`);

    // A click on display pixel (100, 50) of the shown video.
    const box = await page.locator('#video').boundingBox();
    const scale = box.width / SCREEN.width;
    await page.mouse.move(box.x + (100 + 0.5) * scale, box.y + (50 + 0.5) * scale);
    await page.mouse.down();
    await page.mouse.up();
    await page.mouse.wheel(0, 100);
    await page.keyboard.press('KeyA');
    await page.fill('#text-input', '안녕하세요');
    await page.press('#text-input', 'Enter');

    await until(() => page.evaluate(() => nvr.screens?.n === 2), { what: 'screens message' });
    assert.equal(await page.locator('#screens option').count(), 2);
    await page.selectOption('#screens', '1');

    await page.fill('#chat-input', '무엇을 도와드릴까요?');
    await page.press('#chat-input', 'Enter');
    await stand.peer.evaluate(() => fake.chatChannel.send(JSON.stringify({ s: '화면이 안 보여요' })));

    const input = await until(
      () => stand.peer.evaluate(() => fake.input.some((e) => e.m === 'screen') && fake.input),
      { what: 'input events' },
    );
    const last = (m) => input.filter((e) => e.m === m).at(-1);
    const move = last('move');
    assert.equal(Math.floor((SCREEN.width - 1) * move.x / 65535), 100);
    assert.equal(Math.floor((SCREEN.height - 1) * move.y / 65535), 50);
    assert.deepEqual(input.filter((e) => e.m === 'btn'), [
      { m: 'btn', b: 0, d: true },
      { m: 'btn', b: 0, d: false },
    ]);
    assert.ok(last('wheel').dy < 0, 'scrolling down is a backward turn');
    assert.deepEqual(input.filter((e) => e.m === 'key'), [
      { m: 'key', code: 'KeyA', d: true },
      { m: 'key', code: 'KeyA', d: false },
    ]);
    assert.deepEqual(last('text'), { m: 'text', s: '안녕하세요' });
    assert.deepEqual(last('screen'), { m: 'screen', i: 1 });

    assert.deepEqual(await stand.peer.evaluate(() => fake.chat), ['무엇을 도와드릴까요?']);
    await until(() => page.evaluate(() => document.querySelector('#chat-log').textContent.includes('고객: 화면이 안 보여요')),
      { what: 'chat line from the agent' });

    await page.click('#hangup');
    assert.equal((await stand.agent.next('ended')).reason, 'controller_left');
    await stop(stand);
    await page.close();
  });

  test('the screen is scaled to fit beside the side panel and a click lands on the pixel under the pointer', async () => {
    const screen = { width: 640, height: 360 };
    const stand = await standInAgent({ screen });
    const page = await controllerPage();
    await page.evaluate(({ code, pw }) => nvr.connect(code, pw), { code: stand.code, pw: PASSWORD });
    await stand.done;
    await until(() => page.evaluate(({ width }) => nvr.state === 'live' && document.querySelector('#video').videoWidth === width, screen),
      { timeout: 20000, what: 'live video' });

    const clicks = []; // [page point, display pixel under it]
    const scales = [];
    const layout = () => page.evaluate(() => {
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
      const root = document.documentElement;
      return { video: rect('#video'), side: rect('#side'), stage: rect('#stage'),
        scrollWidth: root.scrollWidth, scrollHeight: root.scrollHeight };
    });
    await page.bringToFront();
    let last = await layout();
    // Narrower than the display beside the panel, then wider and taller than it.
    for (const viewport of [{ width: 800, height: 560 }, { width: 1500, height: 1000 }]) {
      await page.setViewportSize(viewport);
      const at = await until(async () => {
        const now = await layout();
        return (now.video.width !== last.video.width || now.video.height !== last.video.height) && now;
      }, { what: `the picture following a ${viewport.width}x${viewport.height} window` });
      last = at;
      const { video, side, stage } = at;
      const what = `${viewport.width}x${viewport.height}: ${JSON.stringify(at)}`;
      assert.ok(Math.abs(video.width / video.height - screen.width / screen.height) < 0.01, `aspect ratio, ${what}`);
      assert.ok(video.x >= stage.x && video.right <= side.left && video.bottom <= viewport.height, `beside the panel, ${what}`);
      assert.ok(side.right <= viewport.width && at.scrollWidth <= viewport.width && at.scrollHeight <= viewport.height,
        `nothing pushed off the window, ${what}`);
      assert.ok(Math.abs(video.width - stage.width) < 1 || Math.abs(video.height - stage.height) < 1, `fills the space, ${what}`);
      scales.push(video.width / screen.width);

      // The first and last page pixels inside the picture and one between; the display pixel under
      // a page point is the one whose scaled square holds it.
      const xs = [Math.ceil(video.x), Math.ceil(video.right) - 1, Math.round(video.x + video.width * 0.37)];
      const ys = [Math.ceil(video.y), Math.ceil(video.bottom) - 1, Math.round(video.y + video.height * 0.61)];
      for (let i = 0; i < xs.length; i += 1) {
        const under = {
          col: Math.floor(((xs[i] - video.x) * screen.width) / video.width),
          row: Math.floor(((ys[i] - video.y) * screen.height) / video.height),
        };
        clicks.push([{ x: xs[i], y: ys[i] }, under]);
        await page.mouse.click(xs[i], ys[i]);
      }
    }
    assert.ok(scales[0] < 0.9 && scales[1] > 1.1, `scales ${scales}`);
    assert.ok(clicks.some(([, p]) => p.col === screen.width - 1 && p.row === screen.height - 1), 'the far corner is reachable');

    const input = await until(
      () => stand.peer.evaluate(() => fake.input).then((l) => l.filter((e) => e.m === 'btn').length >= 2 * clicks.length && l),
      { what: 'clicks' },
    );
    // Each press is preceded by the move to where it was made.
    const pressedAt = [];
    input.forEach((e, i) => {
      if (e.m !== 'btn' || !e.d) return;
      const move = input.slice(0, i).findLast((m) => m.m === 'move');
      pressedAt.push({
        col: Math.floor(((screen.width - 1) * move.x) / 65535),
        row: Math.floor(((screen.height - 1) * move.y) / 65535),
      });
    });
    assert.deepEqual(pressedAt, clicks.map(([, p]) => p), JSON.stringify(clicks));
    await stop(stand);
    await page.close();
  });

  test('a held key and button are released when the video loses focus', async () => {
    const stand = await standInAgent();
    const page = await controllerPage();
    await page.evaluate(({ code, pw }) => nvr.connect(code, pw), { code: stand.code, pw: PASSWORD });
    await stand.done;
    await until(() => page.evaluate(() => nvr.state === 'live' && nvr.screens), { timeout: 20000, what: 'live' });
    await until(() => page.evaluate(() => document.querySelector('#video').videoWidth > 0), { what: 'video' });
    const box = await page.locator('#video').boundingBox();
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down({ button: 'right' });
    await page.keyboard.down('ShiftLeft');
    await page.click('#chat-input'); // moves the focus away while both are held
    const input = await until(
      () => stand.peer.evaluate(() => fake.input.filter((e) => e.m === 'key' || e.m === 'btn')).then((l) => l.length >= 4 && l),
      { what: 'releases' },
    );
    assert.deepEqual(input.filter((e) => !e.d).map((e) => e.code ?? e.b).sort(), [2, 'ShiftLeft'].sort());
    await stop(stand);
    await page.close();
  });

  test('a wrong password ends in auth_failed without a peer connection', async () => {
    const stand = await standInAgent();
    const page = await controllerPage();
    await page.evaluate(({ code }) => nvr.connect(code, 'wrongpw2'), { code: stand.code });
    assert.equal((await stand.done).ok, false);
    await until(() => page.evaluate(() => nvr.state === 'auth_failed'), { what: 'auth_failed' });
    assert.ok(await page.evaluate(() => nvr.events.some((m) => m.t === 'auth_result' && m.ok === false)));
    await stop(stand);
    await page.close();
  });

  test('a refused consent is shown as refused', async () => {
    const stand = await standInAgent({ consent: false });
    const page = await controllerPage();
    await page.evaluate(({ code, pw }) => nvr.connect(code, pw), { code: stand.code, pw: PASSWORD });
    await until(() => page.evaluate(() => nvr.state === 'refused'), { timeout: 15000, what: 'refused' });
    await stop(stand);
    await page.close();
  });

  test('an offer whose MAC does not bind its fingerprint is refused and hung up', async () => {
    const stand = await standInAgent({ tamperOffer: true });
    const page = await controllerPage();
    await page.evaluate(({ code, pw }) => nvr.connect(code, pw), { code: stand.code, pw: PASSWORD });
    await stand.done;
    await until(() => page.evaluate(() => nvr.state === 'offer_rejected'), { timeout: 15000, what: 'offer_rejected' });
    assert.equal((await stand.agent.next('ended')).reason, 'controller_left');
    assert.equal(stand.agent.received.some((m) => m.t === 'relay' && m.payload.k === 'answer'), false);
    await stop(stand);
    await page.close();
  });
});
