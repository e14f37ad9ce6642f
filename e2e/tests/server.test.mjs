// The development signalling server against simulated agents and controllers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { request } from 'node:https';
import { startServer } from '../server.mjs';
import { devCerts } from './lib/certs.mjs';
import { MessageSocket, connectAgent, newDeviceKey, signChallenge } from './lib/sim.mjs';
import { sign } from 'node:crypto';

const certs = devCerts();
const ICE = [{ urls: ['stun:127.0.0.1:3478'] }];
let server;
let base;

function admin(method, path) {
  return new Promise((resolve, reject) => {
    const req = request(`${base}${path}`, { method, ca: certs.ca }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body: body ? JSON.parse(body) : null }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function controllerFor(code) {
  const controller = new MessageSocket(`${base.replace('https', 'wss')}/controller`, certs.ca);
  await controller.opened();
  controller.send({ t: 'connect', code });
  return controller;
}

async function registeredAgent() {
  const agent = await connectAgent(`${base.replace('https', 'wss')}/ws`, certs.ca);
  const { code } = await agent.next('registered');
  return { agent, code };
}

// An agent and a controller joined in one session, up to the consent.
async function openSession() {
  const { agent, code } = await registeredAgent();
  const controller = await controllerFor(code);
  const { session } = await controller.next('session');
  assert.equal((await agent.next('incoming')).session, session);
  return { agent, controller, session };
}

before(async () => {
  server = await startServer({ port: 0, cert: certs.cert, key: certs.key, admin: true, iceServers: ICE });
  base = `https://localhost:${server.port}`;
});
after(() => server.close());

describe('agent registration', () => {
  test('every connection gets its own fresh 32-byte nonce', async () => {
    const url = `${base.replace('https', 'wss')}/ws`;
    const a = new MessageSocket(url, certs.ca);
    const b = new MessageSocket(url, certs.ca);
    const [ca, cb] = await Promise.all([a.next('challenge'), b.next('challenge')]);
    assert.equal(Buffer.from(ca.nonce, 'base64').length, 32);
    assert.notEqual(ca.nonce, cb.nonce);
    a.close();
    b.close();
  });

  test('a correct signature registers a 9-digit access number', async () => {
    const { agent, code } = await registeredAgent();
    assert.match(code, /^[1-9][0-9]{8}$/);
    assert.ok((await admin('GET', '/admin/state')).body.agents.includes(code));
    agent.close();
  });

  const badSignatures = [
    ['another key', (key, nonce) => signChallenge(newDeviceKey(), nonce)],
    ['nonce without the label', (key, nonce) =>
      sign(null, Buffer.from(nonce, 'base64'), key.privateKey).toString('base64')],
    ['the label over another nonce', (key) => signChallenge(key, Buffer.alloc(32).toString('base64'))],
    ['not base64', () => '!'.repeat(88)],
    ['truncated', (key, nonce) => signChallenge(key, nonce).slice(0, 84)],
  ];
  for (const [name, makeSignature] of badSignatures) {
    test(`a signature made with ${name} is refused and not registered`, async () => {
      const key = newDeviceKey();
      const agent = new MessageSocket(`${base.replace('https', 'wss')}/ws`, certs.ca);
      await agent.opened();
      agent.send({ t: 'agent_hello', device_key: key.publicBase64, version: '0.1.0' });
      const { nonce } = await agent.next('challenge');
      agent.send({ t: 'agent_auth', signature: makeSignature(key, nonce) });
      assert.equal((await agent.next('error')).code, 'auth_failed');
      await agent.closed;
      assert.equal(agent.received.some((m) => m.t === 'registered'), false);
    });
  }

  test('an auth sent before the hello is checked once the hello arrives', async () => {
    const key = newDeviceKey();
    const agent = new MessageSocket(`${base.replace('https', 'wss')}/ws`, certs.ca);
    const { nonce } = await agent.next('challenge');
    agent.send({ t: 'agent_auth', signature: signChallenge(key, nonce) });
    agent.send({ t: 'agent_hello', device_key: key.publicBase64, version: '0.1.0' });
    assert.match((await agent.next('registered')).code, /^\d{9}$/);
    agent.close();
  });

  test('ping is answered with pong on both paths, also before registration', async () => {
    const agent = new MessageSocket(`${base.replace('https', 'wss')}/ws`, certs.ca);
    await agent.opened();
    agent.send({ t: 'ping' });
    await agent.next('pong');
    const controller = new MessageSocket(`${base.replace('https', 'wss')}/controller`, certs.ca);
    await controller.opened();
    controller.send({ t: 'ping' });
    await controller.next('pong');
    agent.close();
    controller.close();
  });

  test('an unregistered agent gets errors for session messages', async () => {
    const agent = new MessageSocket(`${base.replace('https', 'wss')}/ws`, certs.ca);
    await agent.opened();
    agent.send({ t: 'relay', session: 'x', payload: { k: 'challenge', nonce: '' } });
    assert.equal((await agent.next('error')).code, 'not_registered');
    agent.close();
  });
});

describe('sessions', () => {
  test('the whole road: incoming, relays both ways, auth, consent, accepted, controller leaves', async () => {
    const { agent, controller, session } = await openSession();
    await agent.next((m) => m.t === 'session_created' && m.session === session);

    agent.send({ t: 'relay', session, payload: { k: 'challenge', nonce: 'abc=' } });
    assert.deepEqual((await controller.next('relay')).payload, { k: 'challenge', nonce: 'abc=' });
    controller.send({ t: 'relay', payload: { k: 'proof', mac: '00' } });
    const relayed = await agent.next('relay');
    assert.deepEqual(relayed, { t: 'relay', session, payload: { k: 'proof', mac: '00' } });

    agent.send({ t: 'auth_result', session, ok: true });
    assert.equal((await controller.next('auth_result')).ok, true);
    agent.send({ t: 'consent', session, accepted: true });
    assert.equal((await controller.next('consent')).accepted, true);
    assert.deepEqual(await agent.next('accepted'), { t: 'accepted', session, ice: ICE });
    assert.deepEqual((await controller.next('accepted')).ice, ICE);

    controller.close();
    assert.deepEqual(await agent.next('ended'), { t: 'ended', session, reason: 'controller_left' });
    agent.close();
  });

  test('a failed proof or a refused consent ends the session for the controller only', async () => {
    for (const [message, reason] of [
      [(session) => ({ t: 'auth_result', session, ok: false }), 'auth_failed'],
      [(session) => ({ t: 'consent', session, accepted: false }), 'refused'],
    ]) {
      const { agent, controller, session } = await openSession();
      agent.send(message(session));
      assert.equal((await controller.next('ended')).reason, reason);
      await controller.closed;
      assert.equal(agent.received.some((m) => m.t === 'ended' || m.t === 'accepted'), false);
      agent.close();
    }
  });

  test('an agent hangup ends the controller side', async () => {
    const { agent, controller, session } = await openSession();
    agent.send({ t: 'hangup', session });
    assert.equal((await controller.next('ended')).reason, 'hangup');
    agent.close();
  });

  test('a controller hangup message ends the session like leaving', async () => {
    const { agent, controller, session } = await openSession();
    controller.send({ t: 'hangup' });
    assert.equal((await agent.next('ended')).session, session);
    await controller.closed;
    agent.close();
  });

  test('a controller asking for an unknown number, or relaying first, is refused', async () => {
    const controller = await controllerFor('000000000');
    assert.equal((await controller.next('error')).code, 'no_agent');
    controller.send({ t: 'relay', payload: { k: 'proof', mac: '' } });
    assert.equal((await controller.next((m) => m.t === 'error' && m.code === 'no_session')).code, 'no_session');
    controller.close();
  });

  test('the access number may be given in its display form', async () => {
    const { agent, code } = await registeredAgent();
    const controller = await controllerFor(code.replace(/(\d{3})(?=\d)/g, '$1 '));
    await controller.next('session');
    agent.close();
    controller.close();
  });

  test('an agent cannot speak for a session of another agent', async () => {
    const { agent, controller, session } = await openSession();
    const { agent: other } = await registeredAgent();
    other.send({ t: 'consent', session, accepted: true });
    assert.equal((await other.next('error')).code, 'unknown_session');
    assert.equal(controller.received.some((m) => m.t === 'consent'), false);
    for (const s of [agent, other, controller]) s.close();
  });

  test('an agent that goes away ends its sessions', async () => {
    const { agent, controller } = await openSession();
    agent.close();
    assert.equal((await controller.next('ended')).reason, 'agent_gone');
  });
});

describe('the page', () => {
  const get = (path) => new Promise((resolve, reject) => {
    const req = request(`${base}${path}`, { ca: certs.ca }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    });
    req.on('error', reject);
    req.end();
  });

  test('is served from public/, and nothing outside it', async () => {
    const index = await get('/');
    assert.equal(index.status, 200);
    assert.match(index.type, /text\/html/);
    assert.match((await get('/controller.js')).type, /javascript/);
    for (const path of ['/%2e%2e/server.mjs', '/..%2fserver.mjs', '/nothing.html', '/%E0%A4%A', '/server.mjs']) {
      assert.notEqual((await get(path)).status, 200, path);
    }
    assert.equal((await get('/')).status, 200, 'still serving after the bad requests');
  });
});

describe('admin endpoint', () => {
  test('drop-agents cuts every agent connection, which can then register again', async () => {
    const key = newDeviceKey();
    const url = `${base.replace('https', 'wss')}/ws`;
    const agent = await connectAgent(url, certs.ca, { key });
    const { code } = await agent.next('registered');
    const { body } = await admin('POST', '/admin/drop-agents');
    assert.ok(body.dropped >= 1);
    await agent.closed;
    assert.equal((await admin('GET', '/admin/state')).body.agents.includes(code), false);
    const again = await connectAgent(url, certs.ca, { key });
    await again.next('registered');
    again.close();
  });

  test('is absent unless enabled', async () => {
    const plain = await startServer({ port: 0, cert: certs.cert, key: certs.key });
    const res = await new Promise((resolve, reject) => {
      const req = request(`https://localhost:${plain.port}/admin/drop-agents`, { method: 'POST', ca: certs.ca }, resolve);
      req.on('error', reject);
      req.end();
    });
    assert.notEqual(res.statusCode, 200);
    res.resume();
    await plain.close();
  });
});
