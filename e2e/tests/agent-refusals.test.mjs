// The ways a session is refused with the real agent: a wrong password, a consent answered no,
// and an answer whose fingerprint MAC does not match.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDesktop, missingPrerequisite } from './lib/desktop.mjs';
import { Controller } from './lib/controller.mjs';
import { until } from './lib/browser.mjs';

const skip = missingPrerequisite();
let desktop;
let controller;

describe('refused sessions', { skip: skip ?? false, timeout: 240000 }, () => {
  before(async () => {
    desktop = await startDesktop();
    controller = await Controller.open(desktop.controllerUrl);
  });
  after(async () => {
    await controller?.close();
    await desktop?.stop();
  });

  test('a wrong password gets auth_result false and keeps the password', async () => {
    const { accessNumber, password } = await desktop.waitForCredentials();
    const wrong = password.replace(/^./, (c) => (c === 'A' ? 'B' : 'A'));
    await controller.connect(accessNumber, wrong);
    await controller.waitState('auth_failed');
    assert.ok((await controller.events()).some((m) => m.t === 'auth_result' && m.ok === false));
    assert.equal((await desktop.readAgentWindow()).password, password);
  });

  test('a consent answered no gets consent false', async () => {
    const { accessNumber, password } = await desktop.waitForCredentials();
    await controller.connect(accessNumber, password);
    await controller.waitState('awaiting_consent');
    await desktop.answerConsent(false);
    await controller.waitState('refused');
    assert.ok((await controller.events()).some((m) => m.t === 'consent' && m.accepted === false));
  });

  test('an answer whose MAC does not match is hung up and the password renewed', async () => {
    const { accessNumber, password } = await desktop.waitForCredentials();
    await controller.connect(accessNumber, password, { corruptAnswerMac: true });
    await controller.waitState('awaiting_consent');
    await desktop.answerConsent(true);
    await controller.waitState('ended');
    assert.equal(await controller.page.evaluate(() => nvr.endReason), 'hangup');
    await until(() => /answer rejected/.test(desktop.agentLogText()), { what: '"answer rejected" in agent.log' });
    assert.match(desktop.agentLogText(), /session finished.*verify_failed/);
    await desktop.waitForCredentials({ notPassword: password });
  });
});
