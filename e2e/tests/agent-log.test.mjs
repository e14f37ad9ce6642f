// What a live session leaves in agent.log: the agent's own events and a short story from the
// WebRTC stack, never key material, even when the environment asks GStreamer for everything.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDesktop, missingPrerequisite } from './lib/desktop.mjs';
import { Controller, colourNear } from './lib/controller.mjs';
import { until } from './lib/browser.mjs';

const DISPLAY = { width: 1024, height: 768 };
// A few dozen: the health of the session, not the stack's inner chatter.
const MAX_PLATFORM_LINES = 40;
const LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: /;
const skip = missingPrerequisite();
let desktop;
let controller;

describe('the log of a live session', { skip: skip ?? false, timeout: 240000 }, () => {
  before(async () => {
    // The agent inherits it: the most GStreamer can be asked to print.
    process.env.GST_DEBUG = '*:9';
    desktop = await startDesktop({ monitors: [DISPLAY] });
    controller = await Controller.open(desktop.controllerUrl);
  });
  after(async () => {
    delete process.env.GST_DEBUG;
    await controller?.close();
    await desktop?.stop();
  });

  test('holds no key material and only a few dozen platform lines', async (t) => {
    const credentials = await desktop.waitForCredentials();
    await controller.connect(credentials.accessNumber, credentials.password);
    await controller.waitState('awaiting_consent');
    await desktop.answerConsent(true);
    await controller.waitState('live');
    await controller.waitVideo(DISPLAY.width, DISPLAY.height);
    // Some changes on the screen, each seen in the video, as a short real session has.
    for (const [colour, rgb] of [['#ff0000', [255, 0, 0]], ['#0000ff', [0, 0, 255]], ['#00ff00', [0, 255, 0]]]) {
      await desktop.setBackground(colour);
      await until(async () => colourNear(await controller.sample(980, 100), rgb), { timeout: 10000, what: `${colour} in the video` });
    }
    const events = await controller.events();
    await controller.page.evaluate(() => nvr.hangup());
    await until(() => /session finished/.test(desktop.agentLogText()), { what: '"session finished" in agent.log' });

    const log = desktop.agentLogText();
    const lines = log.split('\n');
    assert.equal(lines.pop(), '', 'the log ends with a line feed');
    for (const line of lines) assert.match(line, LINE);

    // The agent's ICE password went out in its offer; it must not come back in the log.
    const offer = events.find((m) => m.t === 'relay' && m.payload?.k === 'offer');
    assert.ok(offer, 'the offer reached the controller');
    const icePwd = /a=ice-pwd:(\S+)/.exec(offer.payload.sdp)?.[1];
    assert.ok(icePwd, 'the offer has an ICE password');
    assert.ok(!log.includes(icePwd), 'the ICE password is in agent.log');
    assert.doesNotMatch(log, /srtp-key=\(buffer\)(?!<redacted>)/);
    assert.doesNotMatch(log, /srtcp-key=\(buffer\)(?!<redacted>)/);

    const platform = lines.filter((l) => !/^\S{27} .{5} nvr_agent::/.test(l));
    t.diagnostic(`${lines.length} lines, ${platform.length} of them platform records`);
    if (process.env.NVR_SHOW_LOG) t.diagnostic(log);
    assert.ok(platform.length <= MAX_PLATFORM_LINES,
      `${platform.length} platform lines:\n${platform.slice(0, 80).join('\n')}`);
    assert.match(log, / INFO nvr_agent::signal: live session=/);
    assert.match(log, / INFO nvr_agent::rtc: peer connected session=/);
  });
});
