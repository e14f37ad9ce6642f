// Glass-to-glass latency of the whole road: the time from a change drawn on the agent's display
// to the browser's frame that shows it. Not a test; run it by hand after a build:
//   NVR_AGENT=build/agent/nvr-agent node bench/e2e_latency.mjs [--changes N] [--size WxH]
// It starts its own display (1920x1080 unless --size says 1280x720 or another size), server,
// agent and headless Chromium like the end-to-end tests, then flips a window between two colours.
// Two modes run one after the other in the same session: "idle", where nothing else changes, and
// "busy", where another window redraws itself at 30 Hz while the changes are measured.
//
// The seen time of a change is the frame's own time from requestVideoFrameCallback: its
// presentation time, and as a second figure the receive time of its last packet. The pixel check
// that recognises the frame runs after those times are taken, so its cost is not counted.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';
import { startDesktop, missingPrerequisite, PYTHON, X_PROBE } from '../e2e/tests/lib/desktop.mjs';
import { Controller } from '../e2e/tests/lib/controller.mjs';
import { until } from '../e2e/tests/lib/browser.mjs';

const { values: args } = parseArgs({
  options: {
    changes: { type: 'string', default: '300' },
    size: { type: 'string', default: '1920x1080' },
  },
});
const CHANGES = Number(args.changes);
const [width, height] = args.size.split('x').map(Number);
if (!(CHANGES > 0) || !(width >= 640) || !(height >= 480)) {
  console.error('e2e_latency: --changes N (N > 0) and --size WxH (at least 640x480)');
  process.exit(2);
}
const DISPLAY = { width, height };
// The measured patch on the right, the busy window on the left; they never overlap.
const PATCH = { x: Math.round(width * 0.7), y: Math.round(height * 0.55), w: 200, h: 150 };
const BUSY = { x: Math.round(width * 0.08), y: Math.round(height * 0.1), w: Math.round(width * 0.4), h: Math.round(height * 0.5) };
const BUSY_PERIOD_MS = 1000 / 30;
const COLOURS = [['ff0000', [255, 0, 0]], ['0000ff', [0, 0, 255]]];
const BUSY_COLOURS = ['707070', 'a0a0a0', '50a050', 'a05050'];

const reason = missingPrerequisite();
if (reason) {
  console.error(`e2e_latency: ${reason}`);
  process.exit(2);
}

// A plain window of x_probe.py that fills itself with the colour of each line it reads and answers
// with the wall-clock time at which the X server had done it.
async function startPainter(desktop, rect) {
  const painter = spawn(PYTHON, [X_PROBE, 'painter', rect.x, rect.y, rect.w, rect.h].map(String), {
    env: desktop.env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  desktop.track(painter);
  const lines = createInterface({ input: painter.stdout })[Symbol.asyncIterator]();
  await lines.next(); // ready
  return { painter, lines };
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, ` +
    `min ${sorted[0].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
}

const desktop = await startDesktop({ monitors: [DISPLAY] });
let controller;
try {
  const measured = await startPainter(desktop, PATCH);
  const busy = await startPainter(desktop, BUSY);
  // The busy painter's answers are not needed; reading them keeps its pipe from filling.
  (async () => { for await (const _ of busy.lines); })();

  const { accessNumber, password } = await desktop.waitForCredentials();
  controller = await Controller.open(desktop.controllerUrl);
  await controller.connect(accessNumber, password);
  await controller.waitState('awaiting_consent');
  await desktop.answerConsent(true);
  await controller.waitVideo(DISPLAY.width, DISPLAY.height);

  // In the page: note the times of every frame first; then, only while a change is awaited, read
  // the one pixel in the middle of the patch (a 1x1 draw of the video) to see whether this frame
  // shows it.
  await controller.page.evaluate(({ x, y }) => {
    const video = document.querySelector('#video');
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    window.watch = { want: null, seen: null };
    const onFrame = (_now, frame) => {
      const presentedAt = performance.timeOrigin + frame.presentationTime;
      const receivedAt = frame.receiveTime === undefined ? null : performance.timeOrigin + frame.receiveTime;
      const w = window.watch;
      if (w.want) {
        ctx.drawImage(video, x, y, 1, 1, 0, 0, 1, 1);
        const px = ctx.getImageData(0, 0, 1, 1).data;
        if (w.want.every((v, i) => Math.abs(v - px[i]) < 60)) {
          w.seen = { presentedAt, receivedAt };
          w.want = null;
        }
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }, { x: PATCH.x + PATCH.w / 2, y: PATCH.y + PATCH.h / 2 });

  for (const mode of ['idle', 'busy']) {
    let timer = null;
    if (mode === 'busy') {
      let k = 0;
      timer = setInterval(() => busy.painter.stdin.write(`${BUSY_COLOURS[k++ % BUSY_COLOURS.length]}\n`), BUSY_PERIOD_MS);
    }
    const presented = [];
    const received = [];
    try {
      for (let i = 0; i < CHANGES; i += 1) {
        const [hex, rgb] = COLOURS[i % 2];
        await controller.page.evaluate((want) => Object.assign(window.watch, { want, seen: null }), rgb);
        measured.painter.stdin.write(`${hex}\n`);
        const drawnAt = Number((await measured.lines.next()).value);
        const seen = await until(() => controller.page.evaluate(() => window.watch.seen), {
          timeout: 5000,
          interval: 5,
          what: `change ${i} in the video (${mode})`,
        });
        presented.push(seen.presentedAt - drawnAt);
        if (seen.receivedAt !== null) received.push(seen.receivedAt - drawnAt);
      }
    } finally {
      if (timer) clearInterval(timer);
    }
    const head = `e2e_latency: ${mode}, ${presented.length} changes at ${DISPLAY.width}x${DISPLAY.height}`;
    console.log(`${head}: presented ${summary(presented)}`);
    if (received.length) console.log(`${head}: last packet received ${summary(received)} (${received.length} frames with a receive time)`);
    else console.log(`${head}: the browser gave no receive times`);
  }
} finally {
  await controller?.close();
  await desktop.stop();
}
