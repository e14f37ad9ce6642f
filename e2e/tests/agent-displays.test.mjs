// Two displays: the screens message reports both and switching changes the decoded size.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { existsSync } from 'node:fs';
import { startDesktop, missingPrerequisite } from './lib/desktop.mjs';
import { Controller } from './lib/controller.mjs';
import { until } from './lib/browser.mjs';

const MONITORS = [{ width: 1024, height: 768 }, { width: 800, height: 600 }];
const skip = missingPrerequisite()
  ?? (existsSync('/usr/lib/xorg/modules/drivers/dummy_drv.so') ? null : 'the Xorg dummy driver is not installed');
let desktop;
let controller;

describe('two displays', { skip: skip ?? false, timeout: 240000 }, () => {
  before(async () => {
    desktop = await startDesktop({ monitors: MONITORS });
    controller = await Controller.open(desktop.controllerUrl);
  });
  after(async () => {
    await controller?.close();
    await desktop?.stop();
  });

  test('the screens message lists both and a switch changes the decoded size', async () => {
    const { accessNumber, password } = await desktop.waitForCredentials();
    await controller.connect(accessNumber, password);
    await controller.waitState('awaiting_consent');
    await desktop.answerConsent(true);
    const screens = await until(() => controller.page.evaluate(() => nvr.screens), { what: 'screens message' });
    assert.deepEqual(screens, { n: 2, cur: 0 });
    assert.equal(await controller.page.locator('#screens option').count(), 2);
    await controller.waitVideo(1024, 768);

    await controller.page.selectOption('#screens', '1');
    await until(() => controller.page.evaluate(() => nvr.screens?.cur === 1), { what: 'screens message with cur 1' });
    await controller.waitVideo(800, 600);
  });
});
