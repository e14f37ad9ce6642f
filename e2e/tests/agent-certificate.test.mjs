// A controller whose answer vouches for another DTLS certificate than the one it completes DTLS
// with, as a signalling server in the middle would do with the genuine answer: the password
// holder's MAC covers the changed fingerprint, so only the agent's own check of the certificate
// stands between it and the screen.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDesktop, missingPrerequisite } from './lib/desktop.mjs';
import { Controller } from './lib/controller.mjs';
import { until } from './lib/browser.mjs';

const SHIFT_L_KEYCODE = 50; // evdev 42 + 8
const skip = missingPrerequisite();
let desktop;
let controller;

// Runs in the page: the answer that the page reads back (and so MACs and sends) names a
// fingerprint one digit off the browser's own certificate; and from the moment the "input"
// channel opens the page presses shift and sends a chat line every 20 ms.
function forgeAnswerAndPress() {
  const real = Object.getOwnPropertyDescriptor(RTCPeerConnection.prototype, 'localDescription');
  Object.defineProperty(RTCPeerConnection.prototype, 'localDescription', {
    configurable: true,
    get() {
      const d = real.get.call(this);
      if (!d || d.type !== 'answer') return d;
      const sdp = d.sdp.replace(/(a=fingerprint:sha-256 )(.)/gi, (_, p, c) => p + (c === 'A' ? 'B' : 'A'));
      return { type: d.type, sdp, toJSON: () => ({ type: d.type, sdp }) };
    },
  });
  setInterval(() => {
    nvr.sendInput({ m: 'key', code: 'ShiftLeft', d: true });
    nvr.sendChat('forged');
  }, 20);
}

describe('a controller whose DTLS certificate is not the vouched one', { skip: skip ?? false, timeout: 240000 }, () => {
  before(async () => {
    desktop = await startDesktop();
    controller = await Controller.open(desktop.controllerUrl);
  });
  after(async () => {
    await controller?.close();
    await desktop?.stop();
  });

  test('is hung up before any frame or input, and the password is renewed', async () => {
    const { accessNumber, password } = await desktop.waitForCredentials();
    await controller.page.evaluate(forgeAnswerAndPress);
    await controller.connect(accessNumber, password);
    await controller.waitState('awaiting_consent');
    await desktop.answerConsent(true);
    await controller.waitState('ended', 60000);
    await until(() => /session finished.*verify_failed/.test(desktop.agentLogText()),
      { what: '"session finished" with verify_failed in agent.log' });
    assert.match(desktop.agentLogText(), /answer rejected.*controller certificate does not match the answer's fingerprint/);
    assert.doesNotMatch(desktop.agentLogText(), /peer connected/);
    await desktop.waitForCredentials({ notPassword: password });
    const stats = await controller.stats();
    assert.equal(stats?.framesDecoded ?? 0, 0);
    const pressed = await desktop.pressedInput();
    assert.ok(!pressed.keys.includes(SHIFT_L_KEYCODE), 'shift reached the display');
    const w = await desktop.readAgentWindow();
    assert.ok(!(w.chatText ?? '').includes('forged'), 'the forged chat is shown in the agent window');
  });
});
