// The page's session cryptography against node:crypto, and its fingerprint reader against the
// rules the agent reads SDP by (both ends must MAC the very same text).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createHmac, pbkdf2Sync } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { deriveSessionKey, sdpFingerprint, sessionMac, verifySessionMac } from '../public/session-crypto.js';

test('the session key and MACs match PBKDF2 and HMAC computed independently', async () => {
  const key = await deriveSessionKey('Kp7wRt3x', '123 456 789');
  const raw = pbkdf2Sync('Kp7wRt3x', 'nvr-v1:123456789', 200000, 32, 'sha256');
  const nonce = 'q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=';
  const expected = createHmac('sha256', raw).update(`auth:${nonce}`).digest('hex');
  assert.equal(await sessionMac(key, 'auth', nonce), expected);
  assert.equal(await verifySessionMac(key, 'auth', nonce, expected.toUpperCase()), true);
  for (const bad of [expected.slice(2), `${expected}00`, '', null, expected.replace(/^../, 'zz')]) {
    assert.equal(await verifySessionMac(key, 'auth', nonce, bad), false, String(bad));
  }
  assert.equal(await verifySessionMac(key, 'agent-fp', nonce, expected), false, 'the label is bound');
});

// The agent's unit tests read the same table.
const AGENT_CASES = new URL('../../agent/tests/data/sdp_fingerprint_cases.json', import.meta.url);

test('the fingerprint reader reads every SDP text of the agent\'s table as the agent does', () => {
  const cases = JSON.parse(readFileSync(AGENT_CASES, 'utf8'));
  assert.ok(cases.length > 0, 'the table of cases did not load');
  for (const { name, sdp, expected } of cases) assert.equal(sdpFingerprint(sdp), expected, name);
});
