// The page's session cryptography against node:crypto, and its fingerprint reader against the
// rules the agent reads SDP by (both ends must MAC the very same text).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createHmac, pbkdf2Sync } from 'node:crypto';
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

test('the fingerprint reader takes the first sha-256 line and upper-cases its value', () => {
  const cases = [
    ['a=fingerprint:sha-256 ab:cd', 'AB:CD'],
    ['v=0\r\n  a=fingerprint:SHA-256 ab:cd \r\nx', 'AB:CD'],
    ['a=fingerprint:sha-1 11:22\na=fingerprint:sha-256 33:aa', '33:AA'],
    ['a=fingerprint:sha-256 01\na=fingerprint:sha-256 02', '01'],
    ['a=fingerprint:sha-256    ab cd  ', 'AB CD'],
    ['a=fingerprint:sha-256', null],
    ['A=FINGERPRINT:sha-256 ab', null],
    ['a=fingerprint: sha-256 ab', null],
    ['', null],
  ];
  for (const [sdp, want] of cases) assert.equal(sdpFingerprint(sdp), want, JSON.stringify(sdp));
});
