// The presenter's view: read only, large type. The line on air and the screened
// callers waiting, on hold first, then in the order they were screened; live from the
// same event stream as the workstation page.
'use strict';

const lines = new Map();  // line -> {state, number, screening, readySince}
let linkOpen = false;
let order = 0;            // counts the moments lines become ready

function lineOf(n) {
  if (!lines.has(n)) lines.set(n, {state: 0, number: '', screening: null, readySince: 0});
  return lines.get(n);
}

function stars(rating) {
  const n = Math.max(0, Math.min(5, rating | 0));
  return '★'.repeat(n) + '☆'.repeat(5 - n);
}

// Screened and ready for air: waiting (on hold) or screened at a place.
function isReady(info) {
  const s = Math.abs(info.state);
  return !!info.screening && (s === 3 || (s >= 33 && s <= 44) || (s >= 161 && s <= 172));
}
const onHold = (info) => (Math.abs(info.state) === 3 ? 0 : 1);

function callerCard(n, info, onAir) {
  const s = info.screening || [];
  const card = document.createElement('article');
  card.className = 'caller' + (onAir ? ' on-air' : '');
  card.id = 'caller-' + n;
  const add = (cls, text) => {
    const el = document.createElement('div');
    el.className = cls;
    el.textContent = text;
    card.appendChild(el);
    return el;
  };
  add('cl-line', String(n)).setAttribute('aria-label', t('Line') + ' ' + n);
  add('cl-name', [s[4], s[3]].filter(Boolean).join(' ') || info.number || t('(no name)'));
  const rating = add('cl-rating', s[14] ? stars(s[14]) + ' ' + profileWord('rating', s[14]) : '');
  if (s[14]) rating.setAttribute('aria-label', t('Rating') + ': ' + profileWord('rating', s[14]));
  add('cl-town', [s[5], s[12]].filter(Boolean).join(', '));
  add('cl-keyword', s[13] || '');
  add('cl-state', lineState(info.state).words);
  add('cl-info', s[8] || '');
  return card;
}

function render() {
  const onAir = $('onair');
  const waiting = $('waiting');
  onAir.textContent = '';
  waiting.textContent = '';
  const all = [...lines.entries()].filter(() => linkOpen);
  const air = all.filter(([, i]) => Math.abs(i.state) === 4);
  air.forEach(([n, i]) => onAir.appendChild(callerCard(n, i, true)));
  if (!air.length) onAir.appendChild(empty(t('nobody on air')));
  const ready = all.filter(([, i]) => isReady(i))
    .sort(([na, a], [nb, b]) => onHold(a) - onHold(b) || a.readySince - b.readySince || na - nb);
  ready.forEach(([n, i]) => waiting.appendChild(callerCard(n, i, false)));
  if (!ready.length) waiting.appendChild(empty(t('no screened caller waiting')));
}

function empty(text) {
  const p = document.createElement('p');
  p.className = 'empty';
  p.textContent = text;
  return p;
}

function $(id) { return document.getElementById(id); }

function setLink(open) {
  linkOpen = open;
  $('link-state').textContent = t(open ? 'Connected' : 'Not connected');
  $('link-state').className = 'badge ' + (open ? 'badge-ok' : 'badge-bad');
}

function noteReady(info) {
  const ready = isReady(info);
  if (ready && !info.readySince) info.readySince = ++order;
  if (!ready) info.readySince = 0;
}

function onHostSnapshot(s) {
  setProfile(s.profile);
  lines.clear();
  const stale = new Set(s.staleScreening || []);
  for (let n = 1; n <= 16; ++n) {
    const a = s.lines[n];
    const info = lineOf(n);
    info.state = a ? a[3] : 0;
    info.number = a ? a[2] : '';
    info.screening = stale.has(n) ? null : s.screening[n] || null;
    noteReady(info);
  }
  setLink(s.link.open);
  render();
}

function onHostEvent(msg) {
  const a = msg.args || [];
  if (msg.event === 'SetLineInfo') {
    const info = lineOf(a[0]);
    info.state = a[3];
    info.number = a[2];
    if (a[3] === 0) info.screening = null;
  } else if (msg.event === 'NewScreeningInfo2') {
    lineOf(a[0]).screening = a;
  } else if (msg.event === 'TcpIpConnectionClosed') {
    setLink(false);
  } else if (msg.reconnect && msg.reconnect.regained) {
    lines.forEach((info) => { info.state = 0; });
    setLink(true);
  } else {
    return;
  }
  lines.forEach(noteReady);
  render();
}

document.addEventListener('DOMContentLoaded', () => {
  translatePage();
  document.title = t('Vexlo presenter');
  $('link-state').textContent = t('Not connected');
  $('stream-state').textContent = t('Connecting to the workstation…');
  const tick = () => { $('clock').textContent = clockText(); };
  tick();
  setInterval(tick, 1000);
  followEvents({
    stream(live) {
      $('stream-state').textContent = t(live ? 'Live' : 'Workstation unreachable, retrying…');
      $('stream-state').className = 'badge ' + (live ? 'badge-ok' : 'badge-bad');
    },
    snapshot: onHostSnapshot,
    event: onHostEvent,
  });
  render();
});
