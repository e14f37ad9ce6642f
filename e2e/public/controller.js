// The counsellor's controller: asks the development server for a session with an access number,
// proves the password, checks the agent's offer, answers it, shows the screen and sends input
// and chat. window.nvr exposes the state and a few operations for the end-to-end tests.
import {
  AGENT_FINGERPRINT_LABEL,
  CONTROLLER_FINGERPRINT_LABEL,
  PROOF_LABEL,
  deriveSessionKey,
  rawAccessNumber,
  sdpFingerprint,
  sessionMac,
  verifySessionMac,
} from './session-crypto.js';

const $ = (id) => document.getElementById(id);
const video = $('video');

const STATE_TEXT = {
  idle: '접속 번호와 비밀번호를 입력하세요.',
  connecting: '서버에 연결하는 중...',
  proving: '비밀번호를 확인하는 중...',
  auth_failed: '비밀번호가 맞지 않아요.',
  awaiting_consent: '사용자의 허락을 기다리는 중...',
  refused: '사용자가 연결을 거절했어요.',
  negotiating: '화면을 연결하는 중...',
  offer_rejected: '상대의 지문이 맞지 않아 연결을 끊었어요.',
  live: '연결되었어요.',
  ended: '연결이 끝났어요.',
  error: '연결할 수 없어요.',
};

// Everything the tests read lives here.
const nvr = {
  state: 'idle',
  events: [], // every message from the server and the agent, in order of arrival
  screens: null, // { n, cur } from the latest screens message
  chat: [], // { from: 'agent' | 'me', text }
  endReason: null,
  connect,
  hangup,
  sendInput,
  sendChat,
  selectScreen,
  stats,
  sampleVideo,
};
window.nvr = nvr;

let session = null; // one session at a time

function setState(state, detail = '') {
  nvr.state = state;
  $('status').textContent = STATE_TEXT[state] + (detail ? ` (${detail})` : '');
  document.body.dataset.state = state;
  const busy = !['idle', 'auth_failed', 'refused', 'offer_rejected', 'ended', 'error'].includes(state);
  $('connect').disabled = busy;
  $('hangup').disabled = !busy;
}

// opts.corruptAnswerMac sends a wrong MAC with the answer (tests use it to see the agent refuse).
async function connect(code, password, opts = {}) {
  hangup();
  nvr.events = [];
  nvr.screens = null;
  nvr.chat = [];
  nvr.endReason = null;
  renderChat();
  renderScreens();
  setState('connecting');
  const s = {
    ws: new WebSocket(`${location.origin.replace(/^http/, 'ws')}/controller`),
    key: deriveSessionKey(password, code),
    pc: null,
    input: null,
    chat: null,
    remoteCandidates: [],
    remoteSet: false,
    opts,
    closed: false,
  };
  session = s;
  s.ws.onopen = () => s.ws.send(JSON.stringify({ t: 'connect', code: rawAccessNumber(code) }));
  s.ws.onmessage = (e) => {
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    nvr.events.push(msg);
    onServerMessage(s, msg).catch((err) => fail(s, err));
  };
  s.ws.onclose = () => {
    if (session === s && !s.closed && !['auth_failed', 'refused', 'offer_rejected'].includes(nvr.state)) {
      closeSession(s);
      setState('ended', nvr.endReason || '');
    }
  };
}

function fail(s, err) {
  console.error(err);
  if (session !== s) return;
  closeSession(s);
  setState('error', String(err.message || err));
}

function relay(s, payload) {
  if (s.ws.readyState === WebSocket.OPEN) s.ws.send(JSON.stringify({ t: 'relay', payload }));
}

async function onServerMessage(s, msg) {
  if (session !== s) return;
  switch (msg.t) {
    case 'session':
      setState('proving');
      return;
    case 'relay':
      return onPayload(s, msg.payload);
    case 'auth_result':
      if (msg.ok) setState('awaiting_consent');
      else {
        closeSession(s);
        setState('auth_failed');
      }
      return;
    case 'consent':
      if (msg.accepted) setState('negotiating');
      else {
        closeSession(s);
        setState('refused');
      }
      return;
    case 'accepted':
      startPeer(s, Array.isArray(msg.ice) ? msg.ice : []);
      return;
    case 'ended':
      nvr.endReason = msg.reason;
      if (['auth_failed', 'refused', 'offer_rejected'].includes(nvr.state)) return;
      closeSession(s);
      setState('ended', msg.reason);
      return;
    case 'error':
      closeSession(s);
      setState('error', msg.code);
      return;
  }
}

async function onPayload(s, payload) {
  if (!payload || typeof payload !== 'object') return;
  switch (payload.k) {
    case 'challenge': {
      if (typeof payload.nonce !== 'string') return;
      const mac = await sessionMac(await s.key, PROOF_LABEL, payload.nonce);
      relay(s, { k: 'proof', mac });
      return;
    }
    case 'offer':
      return onOffer(s, payload);
    case 'ice':
      if (!payload.c || typeof payload.c !== 'object') return;
      if (s.remoteSet) await s.pc.addIceCandidate(payload.c);
      else s.remoteCandidates.push(payload.c);
      return;
  }
}

function startPeer(s, iceServers) {
  if (s.pc) return;
  const pc = new RTCPeerConnection({ iceServers });
  s.pc = pc;
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) relay(s, { k: 'ice', c: e.candidate.toJSON() });
  };
  pc.ontrack = (e) => {
    video.srcObject = e.streams[0] || new MediaStream([e.track]);
    video.play().catch(() => {});
  };
  pc.ondatachannel = (e) => {
    const channel = e.channel;
    if (channel.label === 'input') {
      s.input = channel;
      channel.onmessage = (m) => onInputChannelMessage(m.data);
    } else if (channel.label === 'chat') {
      s.chat = channel;
      channel.onmessage = (m) => onChatMessage(m.data);
    }
  };
  pc.onconnectionstatechange = () => {
    if (session !== s) return;
    nvr.events.push({ t: 'connection_state', state: pc.connectionState });
    if (pc.connectionState === 'connected') setState('live');
    else if (['failed', 'closed'].includes(pc.connectionState) && nvr.state === 'live') {
      closeSession(s);
      setState('ended', pc.connectionState);
    }
  };
}

async function onOffer(s, payload) {
  if (!s.pc || s.remoteSet || typeof payload.sdp !== 'string') return;
  const key = await s.key;
  const agentFp = sdpFingerprint(payload.sdp);
  if (!agentFp || !(await verifySessionMac(key, AGENT_FINGERPRINT_LABEL, agentFp, payload.mac))) {
    // Whoever sent this offer does not hold the session key: talk to it no further.
    if (s.ws.readyState === WebSocket.OPEN) s.ws.send(JSON.stringify({ t: 'hangup' }));
    closeSession(s);
    setState('offer_rejected');
    return;
  }
  await s.pc.setRemoteDescription({ type: 'offer', sdp: payload.sdp });
  s.remoteSet = true;
  const answer = await s.pc.createAnswer();
  await s.pc.setLocalDescription(answer);
  const sdp = s.pc.localDescription.sdp;
  let mac = await sessionMac(key, CONTROLLER_FINGERPRINT_LABEL, sdpFingerprint(sdp));
  if (s.opts.corruptAnswerMac) mac = mac.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  relay(s, { k: 'answer', sdp, mac });
  for (const c of s.remoteCandidates.splice(0)) await s.pc.addIceCandidate(c);
}

function closeSession(s) {
  if (s.closed) return;
  s.closed = true;
  releaseHeld();
  if (s.pc) s.pc.close();
  if (s.ws.readyState <= WebSocket.OPEN) s.ws.close();
  video.srcObject = null;
}

function hangup() {
  const s = session;
  if (!s || s.closed) return;
  if (s.ws.readyState === WebSocket.OPEN) s.ws.send(JSON.stringify({ t: 'hangup' }));
  closeSession(s);
  setState('ended', 'hangup');
}

// ---- data channels ----------------------------------------------------------------------------

async function channelText(data) {
  if (typeof data === 'string') return data;
  if (data instanceof Blob) return data.text();
  return new TextDecoder().decode(data);
}

async function onInputChannelMessage(data) {
  let msg;
  try {
    msg = JSON.parse(await channelText(data));
  } catch {
    return;
  }
  if (msg && msg.m === 'screens' && Number.isInteger(msg.n) && Number.isInteger(msg.cur)) {
    nvr.screens = { n: msg.n, cur: msg.cur };
    nvr.events.push({ t: 'screens', n: msg.n, cur: msg.cur });
    renderScreens();
  }
}

async function onChatMessage(data) {
  let msg;
  try {
    msg = JSON.parse(await channelText(data));
  } catch {
    return;
  }
  if (msg && typeof msg.s === 'string') {
    nvr.chat.push({ from: 'agent', text: msg.s });
    renderChat();
  }
}

function sendInput(event) {
  const channel = session && session.input;
  if (!channel || channel.readyState !== 'open') return false;
  channel.send(JSON.stringify(event));
  return true;
}

function sendChat(text) {
  const channel = session && session.chat;
  if (!text || !channel || channel.readyState !== 'open') return false;
  channel.send(JSON.stringify({ s: text }));
  nvr.chat.push({ from: 'me', text });
  renderChat();
  return true;
}

function selectScreen(i) {
  return sendInput({ m: 'screen', i });
}

function renderScreens() {
  const picker = $('screens');
  picker.replaceChildren();
  if (!nvr.screens) {
    picker.disabled = true;
    return;
  }
  for (let i = 0; i < nvr.screens.n; i += 1) {
    const option = new Option(`화면 ${i + 1}`, String(i), false, i === nvr.screens.cur);
    picker.add(option);
  }
  picker.disabled = nvr.screens.n < 2;
}

function renderChat() {
  const log = $('chat-log');
  log.replaceChildren(
    ...nvr.chat.map(({ from, text }) => {
      const line = document.createElement('div');
      line.className = from;
      line.textContent = `${from === 'me' ? '나' : '고객'}: ${text}`;
      return line;
    }),
  );
  log.scrollTop = log.scrollHeight;
}

// ---- input from the video element --------------------------------------------------------------

const heldKeys = new Set();
const heldButtons = new Set();

// The pixel of the agent's display under a point of the page, or null outside the picture.
// The video keeps its aspect ratio inside the element (object-fit: contain).
function displayPixel(clientX, clientY) {
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (!w || !h) return null;
  const r = video.getBoundingClientRect();
  const scale = Math.min(r.width / w, r.height / h);
  const left = r.left + (r.width - w * scale) / 2;
  const top = r.top + (r.height - h * scale) / 2;
  const col = Math.floor((clientX - left) / scale);
  const row = Math.floor((clientY - top) / scale);
  if (col < 0 || row < 0 || col >= w || row >= h) return null;
  return { col, row, w, h };
}

// The agent maps 0..65535 onto the first..last pixel with floor((size-1)*v/65535); the smallest
// v that lands on a pixel is the ceiling of the inverse.
function absolute(pixel, size) {
  return size > 1 ? Math.min(65535, Math.ceil((pixel * 65535) / (size - 1))) : 0;
}

function onPointerMove(e) {
  const p = displayPixel(e.clientX, e.clientY);
  if (p) sendInput({ m: 'move', x: absolute(p.col, p.w), y: absolute(p.row, p.h) });
}

function onButton(e, down) {
  if (e.button < 0 || e.button > 4) return;
  e.preventDefault();
  if (down) {
    video.focus();
    onPointerMove(e);
    heldButtons.add(e.button);
  } else if (!heldButtons.delete(e.button)) return;
  sendInput({ m: 'btn', b: e.button, d: down });
}

// Browsers report pixels (about 100 per notch) or lines; the agent takes wheel units of 120 per
// notch, positive for a forward (upward) turn.
function wheelUnits(delta, mode) {
  const perUnit = mode === 1 ? 40 : mode === 2 ? 120 : 1.2;
  return Math.max(-1200, Math.min(1200, Math.round(delta * perUnit)));
}

function onWheel(e) {
  e.preventDefault();
  const dy = -wheelUnits(e.deltaY, e.deltaMode);
  const dx = wheelUnits(e.deltaX, e.deltaMode);
  if (dy || dx) sendInput({ m: 'wheel', dy, dx });
}

function onKey(e, down) {
  if (!e.code) return;
  e.preventDefault();
  if (down) heldKeys.add(e.code);
  else if (!heldKeys.delete(e.code)) return;
  sendInput({ m: 'key', code: e.code, d: down });
}

// Whatever is held when the page loses the keyboard would stay pressed on the agent's desktop.
function releaseHeld() {
  for (const code of heldKeys) sendInput({ m: 'key', code, d: false });
  for (const b of heldButtons) sendInput({ m: 'btn', b, d: false });
  heldKeys.clear();
  heldButtons.clear();
}

video.addEventListener('pointermove', onPointerMove);
video.addEventListener('pointerdown', (e) => onButton(e, true));
video.addEventListener('pointerup', (e) => onButton(e, false));
video.addEventListener('wheel', onWheel, { passive: false });
video.addEventListener('keydown', (e) => onKey(e, true));
video.addEventListener('keyup', (e) => onKey(e, false));
video.addEventListener('contextmenu', (e) => e.preventDefault());
video.addEventListener('blur', releaseHeld);

// The remote screen is as large as the stage allows at its own aspect ratio, larger or smaller
// than its native size; the element's box is exactly the picture, centred across the stage.
const stage = $('stage');
function fitVideo() {
  const w = video.videoWidth;
  const h = video.videoHeight;
  const scale = w && h ? Math.min(stage.clientWidth / w, stage.clientHeight / h) : 0;
  video.style.width = `${w * scale}px`;
  video.style.height = `${h * scale}px`;
  // Whole pixels, so the picture's edges fall on the page's pixel grid.
  video.style.left = `${Math.floor((stage.clientWidth - w * scale) / 2)}px`;
}
// 'emptied' when a session ends and the element has no picture any more.
for (const type of ['loadedmetadata', 'resize', 'emptied']) video.addEventListener(type, fitVideo);
new ResizeObserver(fitVideo).observe(stage);

// ---- statistics and pixels for the tests -----------------------------------------------------

async function stats() {
  const pc = session && session.pc;
  if (!pc) return null;
  const report = await pc.getStats();
  for (const s of report.values()) {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      return {
        framesDecoded: s.framesDecoded ?? 0,
        frameWidth: s.frameWidth ?? 0,
        frameHeight: s.frameHeight ?? 0,
        codec: report.get(s.codecId)?.mimeType ?? null,
        videoWidth: video.videoWidth,
        videoHeight: video.videoHeight,
      };
    }
  }
  return null;
}

const sampler = document.createElement('canvas');

// The colour of the decoded picture at display pixel (x, y), as [r, g, b], or null.
function sampleVideo(x, y) {
  if (!video.videoWidth) return null;
  sampler.width = video.videoWidth;
  sampler.height = video.videoHeight;
  const ctx = sampler.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(video, 0, 0);
  const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
  return [r, g, b];
}

// ---- the form ---------------------------------------------------------------------------------

$('connect-form').addEventListener('submit', (e) => {
  e.preventDefault();
  connect($('code').value, $('password').value);
});
$('hangup').addEventListener('click', hangup);
$('screens').addEventListener('change', (e) => selectScreen(Number(e.target.value)));
$('chat-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (sendChat($('chat-input').value.trim())) $('chat-input').value = '';
});
$('text-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const s = $('text-input').value;
  if (s && sendInput({ m: 'text', s })) $('text-input').value = '';
});
setState('idle');
