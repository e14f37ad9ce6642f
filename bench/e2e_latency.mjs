// Glass-to-glass latency of the whole road: the time from a change drawn on the agent's display
// to the browser's decoded frame showing it. Not a test; run it by hand after a build:
//   NVR_AGENT=build/agent/nvr-agent node bench/e2e_latency.mjs [changes]
// It starts its own display, server, agent and headless Chromium like the end-to-end tests, then
// flips a window between two colours and reports the median and 95th percentile.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { startDesktop, missingPrerequisite, PYTHON, X_PROBE } from '../e2e/tests/lib/desktop.mjs';
import { Controller } from '../e2e/tests/lib/controller.mjs';
import { until } from '../e2e/tests/lib/browser.mjs';

const CHANGES = Number(process.argv[2] || 300);
const DISPLAY = { width: 1280, height: 720 };
const PATCH = { x: 900, y: 400, w: 200, h: 150 };
const COLOURS = [['ff0000', [255, 0, 0]], ['0000ff', [0, 0, 255]]];

const reason = missingPrerequisite();
if (reason) {
  console.error(`e2e_latency: ${reason}`);
  process.exit(2);
}

const desktop = await startDesktop({ monitors: [DISPLAY] });
let controller;
try {
  const painter = spawn(PYTHON, [X_PROBE, 'painter', PATCH.x, PATCH.y, PATCH.w, PATCH.h].map(String), {
    env: desktop.env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  desktop.track(painter);
  const lines = createInterface({ input: painter.stdout })[Symbol.asyncIterator]();
  await lines.next(); // ready

  const { accessNumber, password } = await desktop.waitForCredentials();
  controller = await Controller.open(desktop.controllerUrl);
  await controller.connect(accessNumber, password);
  await controller.waitState('awaiting_consent');
  await desktop.answerConsent(true);
  await controller.waitVideo(DISPLAY.width, DISPLAY.height);

  // In the page: look at every decoded frame and note when the patch first shows the colour.
  await controller.page.evaluate(({ x, y }) => {
    const video = document.querySelector('#video');
    const canvas = document.createElement('canvas');
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    window.watch = { want: null, seenAt: null };
    const onFrame = () => {
      const w = window.watch;
      if (w.want) {
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        ctx.drawImage(video, 0, 0);
        const px = ctx.getImageData(x, y, 1, 1).data;
        if (w.want.every((v, i) => Math.abs(v - px[i]) < 60)) {
          w.seenAt = Date.now();
          w.want = null;
        }
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }, { x: PATCH.x + PATCH.w / 2, y: PATCH.y + PATCH.h / 2 });

  const latencies = [];
  for (let i = 0; i < CHANGES; i += 1) {
    const [hex, rgb] = COLOURS[i % 2];
    await controller.page.evaluate((want) => Object.assign(window.watch, { want, seenAt: null }), rgb);
    painter.stdin.write(`${hex}\n`);
    const drawnAt = Number((await lines.next()).value);
    const seenAt = await until(() => controller.page.evaluate(() => window.watch.seenAt), {
      timeout: 5000,
      interval: 5,
      what: `change ${i} in the video`,
    });
    latencies.push(seenAt - drawnAt);
  }
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  console.log(`e2e_latency: ${latencies.length} changes at ${DISPLAY.width}x${DISPLAY.height}: ` +
    `median ${pick(0.5)} ms, p95 ${pick(0.95)} ms, min ${latencies[0]} ms, max ${latencies.at(-1)} ms`);
} finally {
  await controller?.close();
  await desktop.stop();
}
