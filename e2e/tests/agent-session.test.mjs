// One counsellor session with the real agent, from reading its window to the counsellor leaving:
// video, chat both ways, input on the agent's display, and the end of the session.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDesktop, missingPrerequisite } from './lib/desktop.mjs';
import { Controller, colourNear } from './lib/controller.mjs';
import { until } from './lib/browser.mjs';

const DISPLAY = { width: 1024, height: 768 };
// The probe window sits right of and below where the agent's window opens.
const PROBE = { x: 600, y: 400, w: 300, h: 200 };
const SHIFT_L_KEYCODE = 50; // evdev 42 + 8
const skip = missingPrerequisite();
let desktop;
let controller;
let probe;
let credentials;

describe('a counsellor session', { skip: skip ?? false, timeout: 240000 }, () => {
  before(async () => {
    desktop = await startDesktop({ monitors: [DISPLAY] });
    await desktop.setBackground('#202020');
    probe = await desktop.startProbe(PROBE.x, PROBE.y, PROBE.w, PROBE.h);
    credentials = await desktop.waitForCredentials();
    controller = await Controller.open(desktop.controllerUrl);
  });
  after(async () => {
    await controller?.close();
    await desktop?.stop();
  });

  test('the password proof passes and the consent prompt, answered yes, starts the video', async () => {
    await controller.connect(credentials.accessNumber, credentials.password);
    await controller.waitState('awaiting_consent');
    await desktop.answerConsent(true);
    await controller.waitState('live');
    const stats = await controller.waitVideo(DISPLAY.width, DISPLAY.height);
    assert.match(stats.codec ?? '', /H264/i);
    const events = await controller.events();
    assert.deepEqual(events.filter((m) => m.t === 'auth_result' || m.t === 'consent').map((m) => m.ok ?? m.accepted), [true, true]);
    const w = await desktop.readAgentWindow();
    assert.equal(w.status, '상담원이 이 PC에 연결되어 있어요.');
  });

  test('a change drawn on the display shows up in the decoded video', async () => {
    const at = [980, 100];
    for (const [colour, rgb] of [['#ff0000', [255, 0, 0]], ['#0000ff', [0, 0, 255]]]) {
      await desktop.setBackground(colour);
      await until(async () => colourNear(await controller.sample(...at), rgb), { timeout: 10000, what: `${colour} in the video` });
    }
  });

  test('chat goes both ways and shows in the agent window with its prefixes', async () => {
    await controller.page.fill('#chat-input', '안녕하세요, 상담원입니다');
    await controller.page.press('#chat-input', 'Enter');
    await until(async () => (await desktop.readAgentWindow()).chatText?.includes('상담원: 안녕하세요, 상담원입니다'),
      { what: 'counsellor line in the agent window' });

    // The person types an answer into the agent's chat input and presses its send button.
    const w = await desktop.readAgentWindow();
    assert.ok(w.chatInput && w.sendButton, 'chat input and send button are in the window');
    await desktop.focusChatInput();
    // Plain ASCII: xdotool types other characters by remapping a key code for a moment, which
    // races with the client reading them; the Korean direction is covered by the line above.
    const line = 'my screen froze, help';
    await desktop.xdotool('type', '--delay', '20', line);
    await until(async () => (await desktop.readAgentWindow()).chatInput?.text === line, { what: 'the typed line in the chat input' });
    const [bx, by, bw, bh] = w.sendButton.extents;
    await desktop.clickAt(bx + bw / 2, by + bh / 2);
    await until(() => controller.page.evaluate(() => nvr.chat.some((c) => c.from === 'agent' && c.text === 'my screen froze, help')),
      { what: 'the person line at the controller' });
    await until(async () => (await desktop.readAgentWindow()).chatText?.includes('나: my screen froze, help'),
      { what: 'own line in the agent window' });
  });

  test('a click lands on the expected pixel, and a key and Korean text reach an X window', async () => {
    const target = { x: PROBE.x + 50, y: PROBE.y + 30 };
    const point = await controller.pointOver(target.x, target.y);
    await controller.page.mouse.move(point.x, point.y);
    await controller.page.mouse.down();
    await controller.page.mouse.up();
    const click = await until(() => probe.events.find((e) => e.ev === 'button'), { what: 'click in the probe window' });
    assert.deepEqual([click.button, click.x, click.y], [1, target.x, target.y]);

    // The consent prompt took the keyboard focus; hand it to the probe the click landed on.
    await desktop.focusPointed();
    await until(async () => (await desktop.accessibleObjects()).some((n) => n.app === 'x_probe.py' && n.role === 'text' && n.focused),
      { what: 'focus in the probe window' });
    await controller.page.locator('#video').focus();
    await controller.page.keyboard.press('KeyA');
    await controller.page.fill('#text-input', '안녕하세요');
    await controller.page.press('#text-input', 'Enter');
    await until(() => probe.events.some((e) => e.ev === 'text' && e.text === 'a안녕하세요'),
      { what: 'typed text in the probe window', timeout: 10000 });
  });

  test('the counsellor leaving ends the session, releases held input and renews the password', async () => {
    // Press and hold through the channel itself, so only the agent can release them.
    await controller.page.evaluate(() => {
      nvr.sendInput({ m: 'key', code: 'ShiftLeft', d: true });
      nvr.sendInput({ m: 'btn', b: 2, d: true });
    });
    await until(async () => {
      const p = await desktop.pressedInput();
      return p.keys.includes(SHIFT_L_KEYCODE) && p.buttons.includes(3);
    }, { what: 'held shift and right button' });

    await controller.page.evaluate(() => nvr.hangup());
    await until(() => /session finished/.test(desktop.agentLogText()), { what: '"session finished" in agent.log' });
    const renewed = await desktop.waitForCredentials({ notPassword: credentials.password });
    assert.equal(renewed.accessNumber, credentials.accessNumber);
    assert.equal(renewed.status, '연결이 끝났어요. 비밀번호가 새로 바뀌었어요.');
    await until(async () => {
      const p = await desktop.pressedInput();
      return p.keys.length === 0 && p.buttons.length === 0;
    }, { what: 'no key or button held after the session' });
  });
});
