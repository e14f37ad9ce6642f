// Node-side stand-ins for the two peers of the signalling server: a simulated agent that holds
// an Ed25519 device key and answers challenges, and a bare controller socket. Both collect the
// messages they receive so tests can await a particular one.
import { generateKeyPairSync, sign } from 'node:crypto';
import WebSocket from 'ws';

export const AGENT_PROOF_LABEL = 'nvr-agent-v1:';

// A socket whose received JSON messages can be awaited in order.
export class MessageSocket {
  constructor(url, ca) {
    this.ws = new WebSocket(url, { ca });
    this.received = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => this.ws.on('close', (code) => resolve(code)));
    this.ws.on('message', (data) => {
      this.received.push(JSON.parse(data.toString()));
      this.wake();
    });
    this.ws.on('close', () => this.wake());
    this.ws.on('error', () => {});
  }

  opened() {
    return new Promise((resolve, reject) => {
      if (this.ws.readyState === WebSocket.OPEN) return resolve();
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // Resolves with the first received message (from `from` on) that matches; rejects after the
  // deadline or when the socket closes without one.
  async next(match, { timeout = 5000, from = 0 } = {}) {
    const test = typeof match === 'string' ? (m) => m.t === match : match;
    const deadline = Date.now() + timeout;
    for (;;) {
      const found = this.received.slice(from).find(test);
      if (found) return found;
      if (this.ws.readyState === WebSocket.CLOSED) throw new Error(`closed before ${match}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${match} within ${timeout} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  close() {
    this.ws.close();
  }
}

export function newDeviceKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { privateKey, publicBase64: raw.toString('base64') };
}

export function signChallenge(key, nonceBase64) {
  const signed = Buffer.concat([Buffer.from(AGENT_PROOF_LABEL), Buffer.from(nonceBase64, 'base64')]);
  return sign(null, signed, key.privateKey).toString('base64');
}

// Connects as an agent, says hello and answers the challenge; resolves once registered
// (or with the error message when `expectRegistered` is false).
export async function connectAgent(url, ca, { key = newDeviceKey(), badSignature = false } = {}) {
  const agent = new MessageSocket(url, ca);
  await agent.opened();
  agent.send({ t: 'agent_hello', device_key: key.publicBase64, version: '0.1.0' });
  const challenge = await agent.next('challenge');
  let signature = signChallenge(key, challenge.nonce);
  if (badSignature) signature = signChallenge(newDeviceKey(), challenge.nonce);
  agent.send({ t: 'agent_auth', signature });
  agent.key = key;
  agent.challenge = challenge;
  return agent;
}
