// The controller's half of the session cryptography: the session key from the password and the
// access number, the password proof over the agent's challenge, and the MACs that bind each
// side's DTLS fingerprint to that key. Runs in the browser and in Node (both have WebCrypto).
export const SALT_PREFIX = 'nvr-v1:';
export const PROOF_LABEL = 'auth';
export const AGENT_FINGERPRINT_LABEL = 'agent-fp';
export const CONTROLLER_FINGERPRINT_LABEL = 'ctrl-fp';
export const PBKDF2_ROUNDS = 200000;

const subtle = globalThis.crypto.subtle;
const utf8 = new TextEncoder();

// The access number as the agent uses it: the digits without the spaces of its display form.
export function rawAccessNumber(text) {
  return String(text).replace(/\s+/g, '');
}

// Resolves to an HMAC key (usable for sign) holding the 32-byte session key.
export async function deriveSessionKey(password, accessNumber) {
  const base = await subtle.importKey('raw', utf8.encode(password), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    {
      name: 'PBKDF2',
      hash: 'SHA-256',
      salt: utf8.encode(SALT_PREFIX + rawAccessNumber(accessNumber)),
      iterations: PBKDF2_ROUNDS,
    },
    base,
    256,
  );
  return subtle.importKey('raw', bits, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
}

function toHex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

// HMAC-SHA256 over label, ":" and value, as 64 lower-case hexadecimal digits.
export async function sessionMac(key, label, value) {
  return toHex(await subtle.sign('HMAC', key, utf8.encode(`${label}:${value}`)));
}

export async function verifySessionMac(key, label, value, mac) {
  if (typeof mac !== 'string' || !/^[0-9a-fA-F]{64}$/.test(mac)) return false;
  const expected = await sessionMac(key, label, value);
  // Both are public-length hex strings; compare every digit so the time does not depend on
  // where they first differ.
  let diff = 0;
  const got = mac.toLowerCase();
  for (let i = 0; i < expected.length; i += 1) diff |= expected.charCodeAt(i) ^ got.charCodeAt(i);
  return diff === 0;
}

// The Unicode White_Space property, by which the agent trims. (String.prototype.trim differs:
// it strips U+FEFF and keeps U+0085, and the two ends must MAC the very same text.)
const WHITE_SPACE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/;

// `text` without White_Space at either end. A scan rather than one anchored regular expression,
// which would take quadratic time over a long inner run of spaces.
export function trimWhiteSpace(text) {
  let start = 0;
  let end = text.length;
  while (start < end && WHITE_SPACE.test(text[start])) start += 1;
  while (end > start && WHITE_SPACE.test(text[end - 1])) end -= 1;
  return text.slice(start, end);
}

// The SHA-256 DTLS fingerprint of an SDP text, upper-cased, or null. Reads the lines the same
// way the agent does, so both ends MAC the same text.
export function sdpFingerprint(sdp) {
  for (const rawLine of String(sdp).split('\n')) {
    const line = trimWhiteSpace(rawLine);
    if (!line.startsWith('a=fingerprint:')) continue;
    const rest = line.slice('a=fingerprint:'.length);
    if (rest.indexOf(' ') !== 7 || rest.slice(0, 7).toLowerCase() !== 'sha-256') continue;
    return trimWhiteSpace(rest.slice(8)).replace(/[a-z]/g, (c) => c.toUpperCase());
  }
  return null;
}
