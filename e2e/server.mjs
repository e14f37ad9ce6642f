// Development signalling server: the agent side on /ws (the protocol the agent speaks), a small
// controller side on /controller, and the controller page from public/. One process, HTTPS and
// WSS on one port. Run it with `node e2e/server.mjs [--port N] [--admin]`; see e2e/README.md.
import { createServer } from 'node:https';
import { readFile } from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import { createPublicKey, randomBytes, randomInt, verify } from 'node:crypto';
import { dirname, extname, join, normalize, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { WebSocketServer } from 'ws';

// Signed by the agent in front of the nonce of every challenge; the agent uses the same text.
export const AGENT_PROOF_LABEL = 'nvr-agent-v1:';
const NONCE_LEN = 32;
const ED25519_KEY_LEN = 32;
const SPKI_ED25519_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const MAX_FRAME = 256 * 1024;

const here = dirname(fileURLToPath(import.meta.url));
const publicDir = join(here, 'public');
const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Strict base64 (standard alphabet, padded); Buffer.from alone accepts almost anything.
function decodeBase64(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4) {
    return null;
  }
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

function ed25519PublicKey(base64) {
  const raw = decodeBase64(base64);
  if (!raw || raw.length !== ED25519_KEY_LEN) return null;
  try {
    return createPublicKey({
      key: Buffer.concat([SPKI_ED25519_PREFIX, raw]),
      format: 'der',
      type: 'spki',
    });
  } catch {
    return null;
  }
}

function parseMessage(data, isBinary) {
  if (isBinary || data.length > MAX_FRAME) return null;
  try {
    const value = JSON.parse(data.toString('utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) && typeof value.t === 'string'
      ? value
      : null;
  } catch {
    return null;
  }
}

function send(ws, message) {
  if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(message));
}

const isText = (v) => typeof v === 'string';

export class SignallingServer {
  constructor({ iceServers = [], log = () => {} } = {}) {
    this.iceServers = iceServers;
    this.log = log;
    this.agents = new Map(); // access code -> agent record
    this.sessions = new Map(); // session id -> { id, agent, controller }
    this.registrations = 0;
  }

  newAccessCode() {
    for (;;) {
      const code = String(randomInt(100000000, 1000000000));
      if (!this.agents.has(code)) return code;
    }
  }

  // ---- agent side -------------------------------------------------------------------------

  acceptAgent(ws) {
    const nonce = randomBytes(NONCE_LEN);
    const agent = { ws, nonce, publicKey: null, pendingSignature: null, code: null, sessions: new Set() };
    send(ws, { t: 'challenge', nonce: nonce.toString('base64') });
    ws.on('message', (data, isBinary) => {
      const msg = parseMessage(data, isBinary);
      if (msg) this.onAgentMessage(agent, msg);
    });
    ws.on('close', () => this.onAgentGone(agent));
    ws.on('error', () => {});
  }

  onAgentMessage(agent, msg) {
    switch (msg.t) {
      case 'agent_hello': {
        if (agent.publicKey) return;
        const key = ed25519PublicKey(msg.device_key);
        if (!key || !isText(msg.version)) {
          send(agent.ws, { t: 'error', code: 'bad_hello' });
          agent.ws.close(1008, 'bad hello');
          return;
        }
        agent.publicKey = key;
        if (agent.pendingSignature !== null) this.checkAgentAuth(agent, agent.pendingSignature);
        return;
      }
      case 'agent_auth':
        if (!isText(msg.signature)) return;
        // The auth may overtake the hello on the wire; keep it until the key is known.
        if (!agent.publicKey) agent.pendingSignature = msg.signature;
        else this.checkAgentAuth(agent, msg.signature);
        return;
      case 'ping':
        send(agent.ws, { t: 'pong' });
        return;
    }
    if (!agent.code) {
      send(agent.ws, { t: 'error', code: 'not_registered' });
      return;
    }
    const session = isText(msg.session) ? this.sessions.get(msg.session) : undefined;
    if (!session || session.agent !== agent) {
      send(agent.ws, { t: 'error', code: 'unknown_session' });
      return;
    }
    this.onAgentSessionMessage(session, msg);
  }

  checkAgentAuth(agent, signatureText) {
    if (agent.code) return; // a registered agent stays registered
    const signature = decodeBase64(signatureText);
    const signed = Buffer.concat([Buffer.from(AGENT_PROOF_LABEL, 'ascii'), agent.nonce]);
    let ok = false;
    try {
      ok = signature !== null && signature.length === 64 && verify(null, signed, agent.publicKey, signature);
    } catch {
      ok = false;
    }
    if (!ok) {
      this.log('agent auth failed');
      send(agent.ws, { t: 'error', code: 'auth_failed' });
      agent.ws.close(1008, 'auth failed');
      return;
    }
    agent.code = this.newAccessCode();
    this.agents.set(agent.code, agent);
    this.registrations += 1;
    this.log(`agent registered ${agent.code}`);
    send(agent.ws, { t: 'registered', code: agent.code });
  }

  onAgentSessionMessage(session, msg) {
    const toController = (m) => send(session.controller, m);
    switch (msg.t) {
      case 'relay':
        if (msg.payload === undefined) return;
        toController({ t: 'relay', payload: msg.payload });
        return;
      case 'auth_result':
        if (typeof msg.ok !== 'boolean') return;
        toController({ t: 'auth_result', ok: msg.ok });
        if (!msg.ok) this.endSession(session, 'auth_failed', { tellAgent: false });
        return;
      case 'consent':
        if (typeof msg.accepted !== 'boolean') return;
        toController({ t: 'consent', accepted: msg.accepted });
        if (!msg.accepted) {
          this.endSession(session, 'refused', { tellAgent: false });
          return;
        }
        send(session.agent.ws, { t: 'accepted', session: session.id, ice: this.iceServers });
        toController({ t: 'accepted', ice: this.iceServers });
        return;
      case 'hangup':
        this.endSession(session, 'hangup', { tellAgent: false });
        return;
      default:
        send(session.agent.ws, { t: 'error', code: 'unknown_message' });
    }
  }

  onAgentGone(agent) {
    if (agent.code && this.agents.get(agent.code) === agent) this.agents.delete(agent.code);
    for (const session of agent.sessions) this.endSession(session, 'agent_gone', { tellAgent: false });
  }

  // Drops every agent connection without a close handshake, as a failing network would.
  dropAgents() {
    let dropped = 0;
    for (const agent of new Set(this.agents.values())) {
      agent.ws.terminate();
      dropped += 1;
    }
    return dropped;
  }

  // ---- controller side --------------------------------------------------------------------

  acceptController(ws) {
    const controller = { ws, session: null };
    ws.on('message', (data, isBinary) => {
      const msg = parseMessage(data, isBinary);
      if (msg) this.onControllerMessage(controller, msg);
    });
    ws.on('close', () => {
      if (controller.session) this.endSession(controller.session, 'controller_left', { tellController: false });
    });
    ws.on('error', () => {});
  }

  onControllerMessage(controller, msg) {
    const { ws } = controller;
    switch (msg.t) {
      case 'ping':
        send(ws, { t: 'pong' });
        return;
      case 'connect': {
        if (controller.session) return send(ws, { t: 'error', code: 'busy' });
        const code = isText(msg.code) ? msg.code.replace(/\s+/g, '') : '';
        const agent = this.agents.get(code);
        if (!agent) return send(ws, { t: 'error', code: 'no_agent' });
        const session = { id: randomBytes(12).toString('hex'), agent, controller: ws };
        this.sessions.set(session.id, session);
        agent.sessions.add(session);
        controller.session = session;
        send(ws, { t: 'session', session: session.id });
        send(agent.ws, { t: 'incoming', session: session.id });
        send(agent.ws, { t: 'session_created', session: session.id });
        return;
      }
      case 'relay':
        if (!controller.session) return send(ws, { t: 'error', code: 'no_session' });
        if (!msg.payload || typeof msg.payload !== 'object') return;
        send(controller.session.agent.ws, { t: 'relay', session: controller.session.id, payload: msg.payload });
        return;
      case 'hangup':
        if (controller.session) this.endSession(controller.session, 'controller_left', {});
        return;
      default:
        send(ws, { t: 'error', code: 'unknown_message' });
    }
  }

  endSession(session, reason, { tellAgent = true, tellController = true }) {
    if (!this.sessions.delete(session.id)) return;
    session.agent.sessions.delete(session);
    if (tellAgent) send(session.agent.ws, { t: 'ended', session: session.id, reason });
    if (tellController) send(session.controller, { t: 'ended', reason });
    if (session.controller.readyState === session.controller.OPEN) session.controller.close(1000, reason);
  }
}

async function servePublic(req, res) {
  let path;
  try {
    const { pathname } = new URL(req.url, 'https://localhost');
    path = pathname === '/' ? '/index.html' : decodeURIComponent(pathname);
  } catch {
    res.writeHead(400).end('bad request');
    return;
  }
  const file = normalize(join(publicDir, path));
  if (!file.startsWith(publicDir + sep) || !contentTypes[extname(file)]) {
    res.writeHead(404).end('not found');
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'content-type': contentTypes[extname(file)], 'cache-control': 'no-store' });
    res.end(body);
  } catch {
    res.writeHead(404).end('not found');
  }
}

// Starts the server; resolves once it listens. `admin` enables POST /admin/drop-agents and
// GET /admin/state, which tests use; never enable it on a shared machine.
export async function startServer({
  port = 8443,
  host = '127.0.0.1',
  cert,
  key,
  admin = false,
  iceServers = [],
  log = () => {},
} = {}) {
  const signalling = new SignallingServer({ iceServers, log });
  const https = createServer({ cert, key }, (req, res) => {
    if (admin && req.url === '/admin/drop-agents' && req.method === 'POST') {
      const dropped = signalling.dropAgents();
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ dropped }));
      return;
    }
    if (admin && req.url === '/admin/state' && req.method === 'GET') {
      const state = {
        agents: [...signalling.agents.keys()],
        sessions: signalling.sessions.size,
        registrations: signalling.registrations,
      };
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(state));
      return;
    }
    if (req.url === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (req.method !== 'GET') {
      res.writeHead(405).end();
      return;
    }
    servePublic(req, res);
  });
  const agentWss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  const controllerWss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  https.on('upgrade', (req, socket, head) => {
    const { pathname } = new URL(req.url, 'https://localhost');
    const wss = pathname === '/ws' ? agentWss : pathname === '/controller' ? controllerWss : null;
    if (!wss) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) =>
      wss === agentWss ? signalling.acceptAgent(ws) : signalling.acceptController(ws),
    );
  });
  await new Promise((resolve, reject) => {
    https.once('error', reject);
    https.listen(port, host, resolve);
  });
  return {
    port: https.address().port,
    signalling,
    close: () =>
      new Promise((resolve) => {
        for (const c of [...agentWss.clients, ...controllerWss.clients]) c.terminate();
        https.close(() => resolve());
        https.closeAllConnections?.();
      }),
  };
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--port') opts.port = Number(value());
    else if (arg === '--host') opts.host = value();
    else if (arg === '--cert') opts.certFile = value();
    else if (arg === '--key') opts.keyFile = value();
    else if (arg === '--ice') opts.iceServers = JSON.parse(value());
    else if (arg === '--admin') opts.admin = true;
    else throw new Error(`unknown option ${arg}`);
  }
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const certDir = join(here, '..', 'build', 'certs');
  const port = opts.port ?? Number(process.env.NVR_DEV_PORT || 8443);
  const server = await startServer({
    port,
    host: opts.host ?? process.env.NVR_DEV_HOST ?? '127.0.0.1',
    cert: readFileSync(opts.certFile ?? join(certDir, 'server.pem')),
    key: readFileSync(opts.keyFile ?? join(certDir, 'server.key')),
    admin: opts.admin ?? process.env.NVR_DEV_ADMIN === '1',
    iceServers: opts.iceServers ?? [],
    log: (line) => console.log(`[server] ${line}`),
  });
  console.log(`[server] listening on https://localhost:${server.port}/`);
  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((err) => {
    console.error(`[server] ${err.message}`);
    process.exit(1);
  });
}
