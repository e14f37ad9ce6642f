// The server dropping the agent's connection: the agent reconnects and registers again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDesktop, missingPrerequisite } from './lib/desktop.mjs';
import { until } from './lib/browser.mjs';

const skip = missingPrerequisite();
let desktop;

describe('reconnection', { skip: skip ?? false, timeout: 120000 }, () => {
  before(async () => {
    desktop = await startDesktop();
  });
  after(() => desktop?.stop());

  test('a dropped connection is followed by a new registration shown in the window', async () => {
    const first = await desktop.waitForCredentials();
    assert.equal((await desktop.admin('GET', '/admin/state')).registrations, 1);
    assert.equal((await desktop.admin('POST', '/admin/drop-agents')).dropped, 1);
    await until(async () => (await desktop.admin('GET', '/admin/state')).registrations === 2,
      { timeout: 30000, what: 'a second registration' });
    const state = await desktop.admin('GET', '/admin/state');
    assert.equal(state.agents.length, 1);
    const second = await desktop.waitForCredentials({ notNumber: first.accessNumber });
    assert.equal(second.accessNumber, state.agents[0].replace(/(\d{3})(?=\d)/g, '$1 '));
    // Only a session that had a peer renews the password; a reconnect keeps it.
    assert.equal(second.password, first.password);
    assert.match(desktop.agentLogText(), /signaling ended/);
  });
});
