// A private desktop for one end-to-end test: an X server (Xvfb for one display, Xorg with the
// dummy driver for several), a session bus with the accessibility bus, the development
// signalling server and the agent. Everything started here is stopped by stop().
import { execFile, spawn } from 'node:child_process';
import { createWriteStream, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { startServer } from '../../server.mjs';
import { devCerts } from './certs.mjs';
import { until } from './browser.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
export const PYTHON = '/usr/bin/python3'; // the system one, which has the GObject bindings
const ATSPI_DUMP = join(here, '..', 'atspi_dump.py');
export const X_PROBE = join(here, '..', 'x_probe.py');
const AT_SPI_LAUNCHER = '/usr/libexec/at-spi-bus-launcher';

export const AGENT = process.env.NVR_AGENT;

// Why a test cannot run here, or null when everything it needs is present.
export function missingPrerequisite() {
  if (!AGENT || !existsSync(AGENT)) return `agent binary not found (NVR_AGENT=${AGENT ?? ''})`;
  if (process.env.NVR_E2E_NO_TRUST) return 'the agent was built without NVR_EXTRA_TRUST_PEM';
  for (const tool of ['/usr/bin/Xvfb', '/usr/bin/xdotool', '/usr/bin/dbus-launch', AT_SPI_LAUNCHER, '/usr/bin/chromium']) {
    if (!existsSync(tool)) return `${tool} is not installed`;
  }
  return null;
}

const XORG_DUMMY_CONF = `Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2048
  EndSubSection
EndSection
`;

// Spawns an X server that reports its display number on fd 3; resolves to ":N".
function spawnX(command, args, log) {
  const proc = spawn(command, [...args, '-displayfd', '3'], { stdio: ['ignore', log, log, 'pipe'] });
  const display = new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    proc.once('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
  });
  return { proc, display };
}

export class Desktop {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'nvr-e2e-'));
    this.procs = [];
    this.env = { ...process.env };
    for (const name of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'WAYLAND_DISPLAY', 'NO_AT_BRIDGE']) delete this.env[name];
    this.env.LANG = 'C.UTF-8';
    this.env.GTK_A11Y = 'atspi';
  }

  logStream(name) {
    return createWriteStream(join(this.dir, name));
  }

  track(proc) {
    this.procs.push(proc);
    proc.on('error', () => {});
    return proc;
  }

  // Starts the X server. One monitor: Xvfb of that size. Several ({width, height} each, laid
  // out left to right): Xorg with the dummy driver and one RandR output per monitor.
  async startX(monitors) {
    const log = await new Promise((resolve) => {
      const s = this.logStream('x.log');
      s.on('open', () => resolve(s));
    });
    let started;
    if (monitors.length === 1) {
      const { width, height } = monitors[0];
      started = spawnX('/usr/bin/Xvfb', ['-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], log);
    } else {
      const conf = join(this.dir, 'xorg.conf');
      writeFileSync(conf, XORG_DUMMY_CONF);
      started = spawnX('/usr/bin/Xorg', ['-config', conf, '-noreset', '-nolisten', 'tcp', '-novtswitch',
        '-sharevts', '-logfile', join(this.dir, 'xorg.log')], log);
    }
    this.track(started.proc);
    this.env.DISPLAY = await started.display;
    if (monitors.length > 1) await this.layoutMonitors(monitors);
  }

  async layoutMonitors(monitors) {
    let left = 0;
    for (const [i, { width, height }] of monitors.entries()) {
      const output = `DUMMY${i}`;
      const mode = `${width}x${height}`;
      if (i > 0) await this.cmd('xrandr', ['--addmode', output, mode]);
      await this.cmd('xrandr', ['--output', output, '--mode', mode, '--pos', `${left}x0`]);
      left += width;
    }
    const height = Math.max(...monitors.map((m) => m.height));
    await this.cmd('xrandr', ['--fb', `${left}x${height}`]);
  }

  async startAccessibility() {
    const { stdout } = await run('/usr/bin/dbus-launch', ['--sh-syntax'], { env: this.env });
    const address = /DBUS_SESSION_BUS_ADDRESS='([^']+)'/.exec(stdout)?.[1];
    const pid = Number(/DBUS_SESSION_BUS_PID=(\d+)/.exec(stdout)?.[1]);
    if (!address || !pid) throw new Error(`dbus-launch said: ${stdout}`);
    this.env.DBUS_SESSION_BUS_ADDRESS = address;
    this.busPid = pid;
    // In its own process group, so that the accessibility bus it starts ends with it.
    const launcher = spawn(AT_SPI_LAUNCHER, ['--launch-immediately'], { env: this.env, stdio: 'ignore', detached: true });
    launcher.group = true;
    this.track(launcher);
  }

  async startServer() {
    const certs = devCerts();
    this.server = await startServer({ port: 0, cert: certs.cert, key: certs.key, admin: true, iceServers: [] });
    this.adminBase = `https://localhost:${this.server.port}`;
    this.controllerUrl = `https://localhost:${this.server.port}/`;
  }

  // Starts the agent with its own data folder; its log is this.agentLog.
  async startAgent() {
    const data = join(this.dir, 'data');
    this.agentLog = join(data, 'NuvraRemote', 'agent.log');
    const out = this.logStream('agent.out');
    this.agent = this.track(spawn(AGENT, [], {
      env: { ...this.env, NVR_SERVER: `wss://localhost:${this.server.port}/ws`, LOCALAPPDATA: data },
      stdio: ['ignore', 'pipe', 'pipe'],
    }));
    this.agent.stdout.pipe(out);
    this.agent.stderr.pipe(out);
    this.agentExit = new Promise((resolve) => this.agent.once('exit', (code, signal) => resolve({ code, signal })));
  }

  agentLogText() {
    return existsSync(this.agentLog) ? readFileSync(this.agentLog, 'utf8') : '';
  }

  cmd(command, args, opts = {}) {
    return run(command, args, { env: this.env, ...opts });
  }

  xdotool(...args) {
    return this.cmd('/usr/bin/xdotool', args.map(String));
  }

  // Draws a full-screen colour on the root window of the display (seen wherever no window is).
  setBackground(colour) {
    return this.cmd('xsetroot', ['-solid', colour]);
  }

  async accessibleObjects() {
    const { stdout } = await this.cmd(PYTHON, [ATSPI_DUMP], { maxBuffer: 16 << 20 });
    return JSON.parse(stdout);
  }

  // What the agent's window shows, read from its accessibility tree: the label after each
  // caption, the status line (the label after the password) and the chat log's text.
  async readAgentWindow() {
    const all = await this.accessibleObjects();
    const app = all.find((n) => n.role === 'label' && n.name === '내 접속 번호')?.app;
    const nodes = all.filter((n) => n.app === app);
    const labels = nodes.filter((n) => n.role === 'label').map((n) => n.name);
    const after = (caption, skip = 1) => {
      const i = labels.indexOf(caption);
      return i >= 0 ? labels[i + skip] ?? null : null;
    };
    // The chat log is the tall text object; the chat input is the one-line one.
    const texts = nodes.filter((n) => n.role === 'text' && n.extents);
    const chat = texts.find((n) => n.extents[3] > 60);
    const input = texts.find((n) => n.extents[3] <= 60);
    return {
      accessNumber: after('내 접속 번호'),
      password: after('비밀번호'),
      status: after('비밀번호', 2),
      chatText: chat ? chat.text : null,
      chatInput: input ?? null,
      sendButton: nodes.find((n) => n.role === 'push button' && n.name === '보내기') ?? null,
      labels,
      nodes,
    };
  }

  // Polls the window until it shows a registered access number and a password.
  async waitForCredentials({ timeout = 30000, notPassword = null, notNumber = null } = {}) {
    return until(async () => {
      const w = await this.readAgentWindow();
      const ok = /^\d{3} \d{3} \d{3}$/.test(w.accessNumber ?? '')
        && /^[A-HJ-NP-Za-km-z2-9]{8}$/.test(w.password ?? '')
        && w.password !== notPassword && w.accessNumber !== notNumber;
      return ok && w;
    }, { timeout, interval: 250, what: 'access number and password in the agent window' });
  }

  // Answers the consent prompt by clicking its button with the pointer, as a person would.
  async answerConsent(allow, { timeout = 30000 } = {}) {
    const names = allow ? ['Yes', '예'] : ['No', '아니요', '아니오'];
    // Button names may keep a mnemonic: "_Yes", "예(Y)".
    const plain = (name) => String(name).replace(/_/g, '').replace(/\([A-Za-z]\)$/, '').trim();
    const find = async () => (await this.accessibleObjects()).find(
      (n) => n.role === 'push button' && names.includes(plain(n.name)) && n.showing && n.extents && n.extents[2] > 0,
    );
    const deadline = Date.now() + timeout;
    let button = await until(find, { timeout, interval: 200, what: 'consent prompt' });
    // A click that comes while the prompt is still being mapped can be lost; click again until
    // the prompt has gone.
    while (button) {
      const [x, y, w, h] = button.extents;
      await this.clickAt(x + w / 2, y + h / 2);
      const gone = await until(async () => !(await find()), { timeout: 3000, interval: 150, what: 'the prompt to close' })
        .catch(() => false);
      if (gone) return;
      if (Date.now() > deadline) throw new Error('the consent prompt did not take the click');
      button = await find();
    }
  }

  // Clicks into the agent window's chat input and waits until it has the keyboard focus.
  async focusChatInput() {
    const { chatInput } = await this.readAgentWindow();
    if (!chatInput) throw new Error('the agent window has no chat input');
    const [x, y, w, h] = chatInput.extents;
    await this.clickAt(x + w / 2, y + h / 2);
    await until(async () => (await this.readAgentWindow()).chatInput?.focused, { what: 'focus in the chat input' });
  }

  // A test window on the agent's display that reports clicks, keys and typed text.
  async startProbe(x, y, w, h) {
    const proc = this.track(spawn(PYTHON, [X_PROBE, 'window', x, y, w, h].map(String), { env: this.env }));
    const probe = { proc, events: [] };
    let buffer = '';
    proc.stdout.on('data', (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        probe.events.push(JSON.parse(buffer.slice(0, nl)));
        buffer = buffer.slice(nl + 1);
      }
    });
    await until(() => probe.events.some((e) => e.ev === 'ready'), { what: 'probe window' });
    return probe;
  }

  // There is no window manager to give the keyboard to a clicked window; this does its part.
  focusPointed() {
    return this.cmd(PYTHON, [X_PROBE, 'focus-pointed']);
  }

  // A person's click at (x, y) of the display, focusing the window it lands on.
  async clickAt(x, y) {
    await this.xdotool('mousemove', Math.round(x), Math.round(y));
    await this.focusPointed();
    await this.xdotool('click', 1);
  }

  async pressedInput() {
    const { stdout } = await this.cmd(PYTHON, [X_PROBE, 'pressed']);
    return JSON.parse(stdout);
  }

  async admin(method, path) {
    const res = await fetchInsecure(`${this.adminBase}${path}`, method);
    return res;
  }

  async stop() {
    for (const proc of this.procs.reverse()) {
      if (proc.group) {
        try {
          process.kill(-proc.pid, 'SIGTERM');
        } catch {
          // the group is gone already
        }
      } else if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    }
    if (this.busPid) {
      try {
        process.kill(this.busPid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    await this.server?.close();
    if (!process.env.NVR_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }
}

// The development server's certificate is signed by the development CA; trust it for this call.
async function fetchInsecure(url, method) {
  const { request } = await import('node:https');
  const { ca } = devCerts();
  return new Promise((resolve, reject) => {
    const req = request(url, { method, ca }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(JSON.parse(body || 'null')));
    });
    req.on('error', reject);
    req.end();
  });
}

// A desktop with X, accessibility, server and agent running.
export async function startDesktop({ monitors = [{ width: 1024, height: 768 }] } = {}) {
  const desktop = new Desktop();
  try {
    await desktop.startX(monitors);
    await desktop.startAccessibility();
    await desktop.startServer();
    await desktop.startAgent();
  } catch (err) {
    await desktop.stop();
    throw err;
  }
  return desktop;
}
