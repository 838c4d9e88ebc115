// The workstation page. Every action is a call of the JSON host (POST /api/call with
// {"call", "args"}), everything shown comes from its events (GET /api/events: a
// snapshot first, then one event object per message), and from the workstation's own
// lines ({"reconnect": ...}, {"unconfirmedCalls": ...}). Same origin only; the access
// cookie goes with the requests by itself.
//
// Other modules of the page hook in through vexlo.on(name, fn): "lineSelected"
// (line), "lineRinging" (line, info), "cardFilled" (line, screening args or null),
// "event" (event object), "snapshot" (state).
'use strict';

const LINES = 16;
const LOG_LIMIT = 5000;
const $ = (id) => document.getElementById(id);

const view = {
  lines: new Map(),      // line -> {callerId, number, state, linked, screening, stale}
  selected: 1,
  meterName: sessionStorage.getItem('vexlo-meter') || ('page-' + Math.random().toString(36).slice(2, 10)),
  meterOn: false,
  linkOpen: false,
  lostAt: 0,             // ms since 1970 of the loss the lines show; 0: none
  connectedTo: '',
  lastEnd: null,         // how the last connection ended (see showLastEnd)
  reconnect: null,       // the workstation's reconnecting, as last told
  reconnectDue: 0,       // when its next try is, in this browser's clock
  serverTime: null,      // {ole, at}: the last SetTimeInfo and when it came
  filled: false,
  cardDirty: false,      // the card was typed into since it was last filled
  sound: localStorage.getItem('vexlo-sound') === 'on',
  log: [],
};
sessionStorage.setItem('vexlo-meter', view.meterName);

// ---- Hooks for the page's add-ons (history.js) -------------------------------------
// Each add-on pushes its functions; an event hook that returns true has handled the
// event. The hook points are marked "hook:" below.
const pageHooks = {event: [], snapshot: [], renderLine: [], selectLine: [], cardSent: [], ready: []};
function runHooks(name, ...args) { return pageHooks[name].some((hook) => hook(...args) === true); }

// ---- Hooks for other modules ------------------------------------------------------------

const vexlo = {
  hooks: {},
  on(name, fn) { (this.hooks[name] = this.hooks[name] || []).push(fn); },
  emit(name, ...args) {
    (this.hooks[name] || []).forEach((fn) => { try { fn(...args); } catch (e) { console.error(e); } });
  },
  call: (...args) => call(...args),
  view,
};
window.vexlo = vexlo;

function onLineSelected(line) { vexlo.emit('lineSelected', line); }
function onLineRinging(line) {
  attention(t('Line {0} is ringing', line), 'ring');
  vexlo.emit('lineRinging', line, view.lines.get(line));
}
function onCardFilled(line, screening) { vexlo.emit('cardFilled', line, screening); }

// ---- Calls ----------------------------------------------------------------------

async function call(method, args = []) {
  let response;
  try {
    response = await fetch('/api/call', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({call: method, args}),
    });
  } catch (e) {
    return {error: t('the workstation cannot be reached')};
  }
  try {
    return await response.json();
  } catch (e) {
    return {error: 'HTTP ' + response.status};
  }
}

function showResult(element, ok, text) {
  element.textContent = text;
  element.className = 'result ' + (ok ? 'ok' : 'bad');
}

function errorWords(out) {
  if (!out) return '';
  return t('error {0}', out.pnError) + (out.pnErrorText ? ' (' + out.pnErrorText + ')' : '');
}

// ---- Attention: title, banner, sound ------------------------------------------------------

const TITLE = document.title;
let titleTimer = 0;
let audio = null;

function attention(text, kind) {
  const box = $('attention');
  box.textContent = text;
  box.className = 'attention attention-' + kind;
  box.hidden = false;
  clearTimeout(box.hideTimer);
  box.hideTimer = setTimeout(() => { box.hidden = true; }, 8000);
  let flashes = 0;
  clearInterval(titleTimer);
  titleTimer = setInterval(() => {
    document.title = flashes % 2 === 0 ? '● ' + text : TITLE;
    if (++flashes >= 12 || (flashes > 1 && document.hasFocus())) { clearInterval(titleTimer); document.title = TITLE; }
  }, 700);
  document.title = '● ' + text;
  if (view.sound) beep(kind === 'ring' ? [880, 660] : [523]);
}

// A short tone (Web Audio: no file); the context is made on the first switching on.
function beep(frequencies) {
  if (!audio) return;
  let at = audio.currentTime;
  frequencies.forEach((f) => {
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.frequency.value = f;
    gain.gain.setValueAtTime(0.0001, at);
    gain.gain.exponentialRampToValueAtTime(0.25, at + 0.02);
    gain.gain.exponentialRampToValueAtTime(0.0001, at + 0.25);
    osc.connect(gain).connect(audio.destination);
    osc.start(at);
    osc.stop(at + 0.3);
    at += 0.3;
  });
}

function showSound() {
  const b = $('sound-button');
  b.textContent = t(view.sound ? 'Sound on' : 'Sound off');
  b.setAttribute('aria-pressed', String(view.sound));
}

function toggleSound() {
  view.sound = !view.sound;
  localStorage.setItem('vexlo-sound', view.sound ? 'on' : 'off');
  if (view.sound && !audio && window.AudioContext) audio = new AudioContext();
  if (audio && audio.state === 'suspended') audio.resume();
  showSound();
  if (view.sound) beep([660]);
}

// ---- Lines table --------------------------------------------------------------------

function buildLines() {
  const body = $('line-rows');
  for (let line = 1; line <= LINES; ++line) {
    const row = document.createElement('tr');
    row.id = 'line-' + line;
    row.tabIndex = line === view.selected ? 0 : -1;
    row.dataset.line = line;
    row.setAttribute('aria-selected', 'false');
    row.innerHTML = '<td>' + line + '</td><td><span class="state"></span></td><td class="callerid"></td>' +
      '<td class="number"></td><td class="linked"></td><td class="screening-cell"></td>';
    row.addEventListener('click', (e) => { if (!e.target.closest('details')) selectLine(line, true); });
    body.appendChild(row);
    view.lines.set(line, {callerId: null, number: '', state: 0, linked: '', screening: null, stale: false});
    renderLine(line, false);
  }
  body.addEventListener('keydown', lineKeys);
}

function lineKeys(e) {
  const row = e.target.closest('tr');
  if (!row || e.altKey || e.ctrlKey || e.metaKey) return;
  const line = +row.dataset.line;
  const to = {ArrowDown: line + 1, ArrowUp: line - 1, Home: 1, End: LINES, PageDown: LINES, PageUp: 1}[e.key];
  if (to !== undefined) {
    e.preventDefault();
    selectLine(Math.min(LINES, Math.max(1, to)), true);
  } else if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    takeIntoCard(line);
  }
}

function renderLine(line, changed) {
  const row = $('line-' + line);
  if (!row) return;
  const info = view.lines.get(line);
  const offline = !view.linkOpen;
  const st = offline ? {kind: 'offline', words: view.lostAt ? t('not connected since {0}', clockText(new Date(view.lostAt)))
    : t('not connected')} : lineState(info.state);
  row.className = 'st-' + st.kind;
  row.dataset.state = offline ? '' : info.state;
  row.querySelector('.state').textContent = st.words;
  row.querySelector('.callerid').textContent = offline || info.callerId === null ? '' : info.callerId;
  row.querySelector('.number').textContent = offline ? '' : info.number || '';
  row.querySelector('.linked').textContent = offline ? '' : info.linked || '';
  const cell = row.querySelector('.screening-cell');
  cell.textContent = '';
  if (info.screening) cell.appendChild(screeningDetails(info.screening, info.stale));
  runHooks('renderLine', line);  // hook: the row is drawn anew
  if (changed) {
    row.classList.remove('changed');
    void row.offsetWidth;  // restart the highlight
    row.classList.add('changed');
  }
}

function renderLines() { for (let line = 1; line <= LINES; ++line) renderLine(line, false); }

const SCREENING_FIELDS = ['Line', 'Caller id', 'Number', 'Name', 'First name', 'Town', 'Mood', 'Sex', 'Info', 'Born',
  'Postal code', 'Street', 'District', 'Keyword', 'Rating', 'URL', 'User 1', 'User 2', 'User 3', 'Flags'];

function screeningSummary(args) {
  const who = [args[4], args[3]].filter(Boolean).join(' ') || t('(no name)');
  return who + (args[5] ? ', ' + args[5] : '') + (args[14] ? ' · ' + t('rating {0}', args[14]) : '');
}

function screeningDetails(args, stale) {
  const details = document.createElement('details');
  if (stale) details.className = 'stale';
  const summary = document.createElement('summary');
  summary.textContent = screeningSummary(args);
  if (stale) {
    const mark = document.createElement('span');
    mark.className = 'stale-mark';
    mark.textContent = ' (' + t('from before the loss') + ')';
    summary.appendChild(mark);
  }
  details.appendChild(summary);
  const list = document.createElement('dl');
  list.className = 'facts';
  SCREENING_FIELDS.forEach((name, i) => {
    if (i === 0) return;
    let value = args[i];
    if (i === 9) value = oleValid(value) ? oleText(value, false) : '';
    else if (i === 6) value = value ? profileWord('mood', value) : '';
    else if (i === 7) value = value ? profileWord('sex', value) : '';
    else if (i === 14) value = value ? profileWord('rating', value) : '';
    else if (i === 19) value = value ? flagWords(value).join(', ') : '';
    if (value === null || value === undefined || value === '') return;
    const dt = document.createElement('dt'); dt.textContent = t(name);
    const dd = document.createElement('dd'); dd.textContent = String(value);
    if (i === 8) dd.className = 'info';
    list.append(dt, dd);
  });
  details.appendChild(list);
  return details;
}

// Selecting shows the line in the card: the screening any desk sent for it, unless
// the card holds what the user typed for this line.
function selectLine(line, focus) {
  view.selected = line;
  document.querySelectorAll('#line-rows tr').forEach((r) => {
    const on = +r.dataset.line === line;
    r.setAttribute('aria-selected', String(on));
    r.tabIndex = on ? 0 : -1;
  });
  if (focus) $('line-' + line).focus();
  // What is typed into the card stays while its line is selected.
  if (!view.cardDirty || int('s-line') !== line) fillCard(line);
  if (!$('cmd-param').dataset.touched) $('cmd-param').value = line;
  onLineSelected(line);
}

function takeIntoCard(line) {
  selectLine(line, false);
  fillCard(line);
  $('s-name').focus();
  $('s-name').select();
}

// ---- The screening card -----------------------------------------------------------------

const CARD_TEXTS = {3: 's-name', 4: 's-firstname', 5: 's-town', 8: 's-info', 10: 's-zip', 11: 's-street',
  12: 's-district', 13: 's-keyword', 15: 's-url', 16: 's-user1', 17: 's-user2', 18: 's-user3'};

function fillCard(line) {
  const info = view.lines.get(line);
  const s = info.screening;
  $('s-line').value = line;
  $('s-callerid').value = s ? s[1] : info.callerId === null ? '' : info.callerId;
  $('s-number').value = (s && s[2]) || info.number || '';
  for (const [i, id] of Object.entries(CARD_TEXTS)) $(id).value = s && s[i] ? s[i] : '';
  $('s-birthday').value = s ? oleToTypedDate(s[9]) : '';
  setChoice('s-mood', s ? s[6] : 0);
  setChoice('s-sex', s ? s[7] : 0);
  setChoice('s-rating', s ? s[14] : 0);
  setFlags(s ? s[19] : 0);
  $('card-line-label').textContent = t('for line {0}', line);
  $('s-birthday').removeAttribute('aria-invalid');
  $('card-result').textContent = '';
  view.cardDirty = false;
  onCardFilled(line, s);
  runHooks('selectLine', line);  // hook: the card is for this line now
}

// A choice of the profile; a number it has no label for is offered as it is.
function setChoice(id, value) {
  const select = $(id);
  const v = String(value || 0);
  if (![...select.options].some((o) => o.value === v)) select.appendChild(new Option(v, v));
  select.value = v;
}

function buildChoices() {
  for (const [id, section] of [['s-mood', 'mood'], ['s-sex', 'sex'], ['s-rating', 'rating']]) {
    const select = $(id);
    select.textContent = '';
    const entries = Object.entries(PROFILE[section] || {}).sort((a, b) => a[0] - b[0]);
    if (!entries.some(([n]) => n === '0')) select.appendChild(new Option('–', '0'));
    entries.forEach(([n, label]) => select.appendChild(new Option(labelText(label), n)));
  }
  const box = $('s-flags');
  box.querySelectorAll('label').forEach((l) => l.remove());
  Object.entries(PROFILE.flags || {}).forEach(([bit, label]) => {
    const l = document.createElement('label');
    l.className = 'check';
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.value = bit;
    l.append(input, ' ' + labelText(label));
    box.appendChild(l);
  });
}

function setFlags(flags) {
  const box = $('s-flags');
  let rest = flags >>> 0;
  box.querySelectorAll('input').forEach((i) => { i.checked = !!(rest & Number(i.value)); rest &= ~Number(i.value); });
  box.dataset.rest = rest;  // bits the profile has no word for go back as they came
}

function cardFlags() {
  let flags = Number($('s-flags').dataset.rest || 0);
  $('s-flags').querySelectorAll('input').forEach((i) => { if (i.checked) flags |= Number(i.value); });
  return flags | 0;
}

function int(id, fallback = 0) {
  const v = parseInt($(id).value, 10);
  return Number.isFinite(v) ? v : fallback;
}

function textOrEmpty(id) { return $(id).value; }

async function sendCard(e) {
  e.preventDefault();
  const born = typedDateToOle($('s-birthday').value);
  if (born === null) {
    $('s-birthday').setAttribute('aria-invalid', 'true');
    showResult($('card-result'), false, t('the date of birth is not a date: {0}', $('s-birthday').value) +
      ' (' + DATE_PATTERN + ')');
    $('s-birthday').focus();
    return;
  }
  $('s-birthday').removeAttribute('aria-invalid');
  const args = [int('s-line'), int('s-callerid'), textOrEmpty('s-number'), textOrEmpty('s-name'),
    textOrEmpty('s-firstname'), textOrEmpty('s-town'), int('s-mood'), int('s-sex'), textOrEmpty('s-info'),
    born, textOrEmpty('s-zip'), textOrEmpty('s-street'), textOrEmpty('s-district'),
    textOrEmpty('s-keyword'), int('s-rating'), textOrEmpty('s-url'), textOrEmpty('s-user1'), textOrEmpty('s-user2'),
    textOrEmpty('s-user3'), cardFlags()];
  const reply = await call('SendScreeningInfo2', args);
  if (reply.error) showResult($('card-result'), false, reply.error);
  else if (reply.result === true) {
    showResult($('card-result'), true, t('Screening for line {0} sent', args[0]));
    view.cardDirty = false;
    runHooks('cardSent', args);  // hook: the card is confirmed
  } else showResult($('card-result'), false, t('Not sent: the link is not open'));
}

function cardKeys(e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    $('line-' + view.selected).focus();
  } else if (e.key === 'Enter' && e.target.tagName === 'TEXTAREA' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    $('card-form').requestSubmit();
  }
}

// ---- Commands -----------------------------------------------------------------------------

function buildCommandButtons() {
  const box = $('command-buttons');
  box.textContent = '';
  const keys = $('keys-rows');
  keys.querySelectorAll('tr.command-key').forEach((r) => r.remove());
  (PROFILE.commands || []).forEach((c) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'command';
    b.dataset.command = c.number;
    const label = labelText(c.label);
    if (c.key) {
      const k = document.createElement('kbd');
      k.textContent = c.key.toUpperCase();
      b.append(k, ' ');
      b.setAttribute('aria-keyshortcuts', c.key.toUpperCase() + ' Alt+' + c.key.toUpperCase());
      const row = document.createElement('tr');
      row.className = 'command-key';
      row.innerHTML = '<td><kbd></kbd> / <kbd>Alt</kbd>+<kbd></kbd></td><td></td>';
      row.querySelectorAll('kbd')[0].textContent = c.key.toUpperCase();
      row.querySelectorAll('kbd')[2].textContent = c.key.toUpperCase();
      row.lastElementChild.textContent = label + ' (' + c.number + ')';
      keys.appendChild(row);
    }
    b.append(label);
    b.addEventListener('click', () => sendCommand(c.number, c.text !== false));
    box.appendChild(b);
  });
}

async function sendCommand(number, withText = true) {
  const args = [number, int('cmd-param'), withText ? $('cmd-text').value : ''];
  const reply = await call('SendCommand', args);
  if (reply.error) showResult($('command-result'), false, reply.error);
  else if (reply.result === true) showResult($('command-result'), true, t('Sent: {0}', commandWords(...args)));
  else showResult($('command-result'), false, t('Not sent: the link is not open'));
}

function addCommand(args, when) {
  const row = document.createElement('tr');
  const from = args[0] === null ? t('(none)') : (args[0] || t('(all)'));
  [when, from, commandWords(args[1], args[2], ''), args[3] === null ? '' : args[3]]
    .forEach((v) => { const td = document.createElement('td'); td.textContent = String(v); row.appendChild(td); });
  const body = $('command-rows');
  body.insertBefore(row, body.firstChild);
  while (body.childElementCount > 200) body.lastElementChild.remove();
  return row;
}

// ---- Keys of the page ---------------------------------------------------------------------

function inField(target) {
  return target.closest && target.closest('input, textarea, select, [contenteditable]');
}

function pageKeys(e) {
  if (e.ctrlKey || e.metaKey || e.defaultPrevented) return;
  const field = inField(e.target);
  if (e.key === '?' && !field) { e.preventDefault(); showKeys(); return; }
  if (field && !e.altKey) return;
  if (!field && e.altKey && e.key.length !== 1) return;
  // With Alt the key may come shifted or as another character: the physical key counts.
  const key = (e.altKey && e.code.startsWith('Key') ? e.code.slice(3) : e.key).toLowerCase();
  if (key.length !== 1) return;
  if (key === 'l') { e.preventDefault(); selectLine(view.selected, true); return; }
  if (key === 's') { e.preventDefault(); toggleSound(); return; }
  if (key === 'n') { e.preventDefault(); reconnectNow(); return; }
  const c = (PROFILE.commands || []).find((x) => x.key && x.key.toLowerCase() === key);
  if (c) { e.preventDefault(); sendCommand(c.number, c.text !== false); }
}

function showKeys() {
  const d = $('keys');
  if (!d.open) d.showModal();
}

// ---- Level meters ---------------------------------------------------------------------

function buildMeters() {
  const box = $('meter-bars');
  for (let ch = 1; ch <= 16; ++ch) {
    const m = document.createElement('div');
    m.className = 'meter';
    m.id = 'meter-' + ch;
    m.innerHTML = '<span>ch ' + ch + '</span><div class="track"><div class="fill"></div></div><span class="value">–</span>';
    box.appendChild(m);
  }
}

function drawLevels(levels) {
  levels.forEach((level, i) => {
    const m = $('meter-' + (i + 1));
    if (!m) return;
    const silent = level <= -126;
    const fill = silent ? 0 : Math.min(1, Math.max(0, (level + 60) / 60));
    m.querySelector('.fill').style.transform = 'scaleX(' + (1 - fill).toFixed(3) + ')';
    m.querySelector('.value').textContent = silent ? '–' : level + ' dB';
    m.dataset.level = level;
  });
}

function showMeterButton() {
  $('meter-button').textContent = t(view.meterOn ? 'Hide levels' : 'Show levels');
  if (!view.meterOn) drawLevels(new Array(16).fill(-126));
}

async function toggleMeter() {
  const method = view.meterOn ? 'RemoveLevelMeterControl' : 'AddLevelMeterControl';
  const reply = await call(method, [view.meterName]);
  if (reply.result === true) view.meterOn = !view.meterOn;
  else addLog(t('{0} refused: {1}', method, reply.error || ''), 'warn');
  showMeterButton();
}

// ---- Event log ------------------------------------------------------------------------

function logMatches(entry) {
  const filter = $('log-filter').value.trim().toLowerCase();
  if (entry.level && !$('log-levels').checked) return false;
  return !filter || entry.text.toLowerCase().includes(filter);
}

function logRow(entry) {
  const li = document.createElement('li');
  if (entry.kind) li.className = entry.kind;
  const time = document.createElement('time');
  time.textContent = entry.time;
  li.append(time, document.createTextNode(entry.text));
  return li;
}

function addLog(text, kind = '', level = false) {
  const entry = {time: clockText(), text, kind, level};
  view.log.push(entry);
  if (view.log.length > LOG_LIMIT) view.log.shift();
  const list = $('log-rows');
  if (logMatches(entry)) {
    const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    list.appendChild(logRow(entry));
    while (list.childElementCount > LOG_LIMIT) list.firstElementChild.remove();
    if (stick) list.scrollTop = list.scrollHeight;
  }
  $('log-count').textContent = t('{0} entries', view.log.length);
}

function renderLog() {
  const list = $('log-rows');
  list.textContent = '';
  const fragment = document.createDocumentFragment();
  view.log.filter(logMatches).forEach((e) => fragment.appendChild(logRow(e)));
  list.appendChild(fragment);
  list.scrollTop = list.scrollHeight;
}

// ---- Link state ---------------------------------------------------------------------------

function setLink(open, lost, lostAt) {
  const was = view.linkOpen;
  view.linkOpen = open;
  if (open) {
    $('unconfirmed').hidden = true;  // about the connection before
    view.lostAt = 0;
    showAnswering(0);
  } else if (lost) {
    view.lostAt = lostAt || view.lostAt || Date.now();
  } else {
    view.lostAt = 0;
  }
  if (!open && was) view.lostClock = performance.now();
  markServerFacts(!open && !!view.serverTime);
  if (open && !was) readBChannelsSoon();
  const badge = $('link-state');
  if (open) {
    badge.textContent = view.connectedTo ? t('Connected to {0}', view.connectedTo) : t('Connected');
    badge.className = 'badge badge-ok';
  } else if (lost) {
    badge.textContent = t('CONNECTION LOST {0}', clockText(new Date(view.lostAt)));
    badge.className = 'badge badge-bad';
  } else {
    badge.textContent = t('Not connected');
    badge.className = 'badge badge-idle';
  }
  if (open !== was || !open) renderLines();
  showReconnect();
}

// The lines as a fresh connection starts them: free until the server tells otherwise.
function startLines() {
  view.lines.forEach((info) => Object.assign(info, {callerId: null, number: '', state: 0, linked: ''}));
}

function showAnswering(seconds) {
  const badge = $('answer-state');
  badge.hidden = !seconds;
  badge.textContent = seconds ? t('Server not answering for {0} s', seconds) : '';
}

// ---- Reconnecting -------------------------------------------------------------------------

function setReconnect(state, live) {
  const before = view.reconnect;
  view.reconnect = state;
  if (state && state.waiting)
    view.reconnectDue = live ? Date.now() + state.delayMs : state.dueAt;
  if (live && state && state.waiting && (!before || before.attempt !== state.attempt || !before.waiting))
    addLog(t('trying to connect again in {0} s', Math.round(state.delayMs / 1000)));
  if (live && state && state.regained) {
    startLines();
    setLink(true, false);
    showResult($('open-result'), true, t('Connection regained.'));
    addLog(t('the connection is open again'));
  }
  showReconnect();
}

function showReconnect() {
  const box = $('reconnect');
  const r = view.reconnect;
  const waiting = !view.linkOpen && r && r.waiting;
  box.hidden = !waiting;
  if (!waiting) return;
  const left = Math.max(0, Math.ceil((view.reconnectDue - Date.now()) / 1000));
  const parts = [];
  if (view.lostAt) parts.push(t('Connection lost at {0}.', clockText(new Date(view.lostAt))));
  parts.push(left > 0 ? t('Trying again in {0} s (try {1}).', left, r.attempt + 1) : t('Trying again now…'));
  if (r.lastError) parts.push(t('Last try: {0}.', r.lastError));
  $('reconnect-text').textContent = parts.join(' ');
}

async function reconnectNow() {
  if (!view.reconnect || !view.reconnect.waiting) return;
  $('reconnect-text').textContent = t('Trying again now…');
  await call('ReconnectNow');
}

// ---- How the last connection ended ---------------------------------------------------------

// The reasons of GetCloseInfo, as the closed event line carries them.
const END_REASONS = {
  0: 'the connection thread ended',
  3: 'closed here',
  5: 'a send failed',
  6: 'a read failed (or the server closed without a word)',
  7: 'the server stopped reading',
  8: 'the server closed the connection',
  9: 'the server no longer answers',
};
const UNCONFIRMED_SHOWN = 50;

function endWords(end) {
  const why = END_REASONS[end.reason] ? t(END_REASONS[end.reason]) : t('reason {0}', end.reason);
  return why + (end.error ? ', ' + t('error {0}', end.error) + (end.errorText ? ' (' + end.errorText + ')' : '') : '');
}

// end: {reason, error, errorText, unconfirmed (the oldest first), unconfirmedCount}, or
// null. Shown while the link is not open: why it ended in the Open result line, and
// what the server never confirmed as a list to unfold.
function showLastEnd(end) {
  view.lastEnd = end;
  const list = end ? end.unconfirmed || [] : [];
  const count = !end ? 0 : end.unconfirmedCount === undefined ? list.length : end.unconfirmedCount;
  $('unconfirmed').hidden = view.linkOpen || count === 0;
  if (!end || view.linkOpen) return;
  if (end.reason === 3) showResult($('open-result'), true, t('Closed'));
  else showResult($('open-result'), false, t('Connection ended: {0}', endWords(end)));
  $('unconfirmed-title').textContent = count === 1 ? t('1 telegram not confirmed by the server')
    : t('{0} telegrams not confirmed by the server', count);
  const rows = $('unconfirmed-rows');
  rows.textContent = '';
  const shown = list.slice(0, UNCONFIRMED_SHOWN);
  shown.forEach((tg) => {
    const li = document.createElement('li');
    const when = document.createElement('time');
    when.textContent = oleClock(tg.sent);
    li.append(when, document.createTextNode(tg.kind + (tg.telegram ? ', ' + tg.telegram.length / 2 + ' B' : '')));
    if (tg.telegram) li.title = tg.telegram;
    rows.appendChild(li);
  });
  if (count > shown.length) {
    const li = document.createElement('li');
    li.textContent = t('… and {0} more', count - shown.length);
    rows.appendChild(li);
  }
}

function callWords(c) {
  if (!c) return '';
  const a = c.args || [];
  if (c.call === 'SendCommand') return commandWords(a[0], a[1], a[2]);
  return t('screening for line {0}: {1}', a[0], screeningSummary(a));
}

// The calls whose telegrams the server never confirmed, each to be sent again.
let unconfirmedCalls = [];
async function resend(index) {
  const reply = await call('ResendUnconfirmed', [index]);
  if (reply.error || reply.result !== true)
    showResult($('open-result'), false, reply.error || t('Not sent: the link is not open'));
  return !reply.error && reply.result === true;
}
async function resendAll() {
  for (let i = 0; i < unconfirmedCalls.length; ++i)
    if (unconfirmedCalls[i].call && !unconfirmedCalls[i].resent && !(await resend(i))) return;
}

function showUnconfirmedCalls(groups) {
  unconfirmedCalls = groups || [];
  const box = $('resend');
  const rows = $('resend-rows');
  rows.textContent = '';
  (groups || []).forEach((g, index) => {
    const li = document.createElement('li');
    const what = document.createElement('span');
    what.textContent = g.call ? callWords(g.call) + ' · ' + t('{0} telegrams, sent {1}', g.telegrams, oleClock(g.sent))
      : t('{0}, not to be sent again', g.kind + (g.telegrams > 1 ? ' ×' + g.telegrams : ''));
    li.appendChild(what);
    if (g.call) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'small resend-button';
      b.textContent = g.resent ? t('sent again') : t('Send again');
      b.disabled = !!g.resent;
      b.addEventListener('click', () => resend(index));
      li.append(' ', b);
    }
    rows.appendChild(li);
  });
  box.hidden = !groups || groups.length === 0;
  $('resend-all').hidden = unconfirmedCalls.filter((g) => g.call && !g.resent).length < 2;
}

function endOf(msg) {
  if (msg.reason === undefined) return null;  // a control that does not say how
  const unconfirmed = msg.unconfirmed || [];
  return {reason: msg.reason, error: msg.error, errorText: msg.errorText, unconfirmed,
    unconfirmedCount: unconfirmed.length};
}

function configuredKind() {
  const studio = parseInt($('c-studio').value, 10);
  return (studio === 255 ? 'TALMO Touch' : 'TALMO Touch Admin') + ' ' + t('(as configured)');
}

function showConstants(args) {
  $('server-constants').textContent = t('{0} B channels, {1} forwarding lines, {2} VIP lines', args[0], args[1], args[2]);
  updateSummary();
}

// The server's time goes on from its last SetTimeInfo.
function showServerTime() {
  const st = view.serverTime;
  if (!st) return;
  // Without a connection the server's time is not known: it stays at the loss.
  const ole = st.ole + ((view.linkOpen ? performance.now() : view.lostClock || performance.now()) - st.at) / 86400000;
  $('server-time').dataset.plain = oleText(ole);
  $('server-time').textContent = oleText(ole) + (view.linkOpen ? '' : ' ' + t('(from before the loss)'));
  updateSummary();
}
function setServerTime(ole) {
  view.serverTime = oleValid(ole) ? {ole, at: performance.now()} : null;
  showServerTime();
}

function updateSummary() {
  $('server-summary').textContent = [$('server-kind').textContent, $('server-time').dataset.plain,
    $('server-constants').textContent].filter((x) => x && x !== '–').join(' · ');
}

function showDoubleScreener(args) {
  $('double-screener').textContent = args[0] ? t('used twice: {0}', args[0]) : t('not used by another desk');
}

// ---- B channels ------------------------------------------------------------------------------

// The control keeps the server's B-channel table (16 entries, lines 0-based, 255 for
// none); it is read after the line reports that come with it have settled.
let bchannelTimer = 0;
function readBChannelsSoon() {
  clearTimeout(bchannelTimer);
  bchannelTimer = setTimeout(readBChannels, 400);
}

async function readBChannels() {
  if (!view.linkOpen) return;
  const used = [];
  for (let ch = 0; ch < 16; ++ch) {
    const reply = await call('GetBChannelInfo', [ch]);
    const out = reply.out || {};
    if (reply.error || !view.linkOpen) return;
    if (out.pnLineIndex !== undefined && out.pnLineIndex !== 255 && out.pnState)
      used.push(t('channel {0}: line {1}, {2}', ch + 1, out.pnLineIndex + 1, lineState(out.pnState).words) +
        (out.pnCallerId ? ' (' + out.pnCallerId + ')' : ''));
  }
  $('bchannels').textContent = used.length ? used.join('; ') : t('none');
  $('bchannels').classList.remove('stale');
}

// What the server last told of itself is kept through a loss, marked as from before it.
function markServerFacts(stale) {
  for (const id of ['server-time', 'server-constants', 'bchannels', 'double-screener']) {
    const el = $(id);
    el.classList.toggle('stale', stale);
    el.title = stale ? t('(from before the loss)') : '';
  }
}

// ---- Events -----------------------------------------------------------------------------------

// An event in words for the log.
function eventWords(msg) {
  const a = msg.args || [];
  switch (msg.event) {
    case 'SetLineInfo':
      return t('line {0}: {1}', a[0], lineState(a[3]).words + (a[2] ? ', ' + a[2] : '') +
        (a[1] ? ' (' + t('caller id {0}', a[1]) + ')' : ''));
    case 'NewScreeningInfo2': case 'NewScreeningInfo':
      return t('screening for line {0}: {1}', a[0], screeningSummary(msg.event === 'NewScreeningInfo2' ? a
        : [a[0], a[1], '', a[2], a[3], a[4]]));
    case 'NewCommand': return t('command from {0}: {1}', a[0] || t('(all)'), commandWords(a[1], a[2], a[3]));
    case 'KonstantenInfo': return t('the server has {0} B channels, {1} forwarding lines, {2} VIP lines', a[0], a[1], a[2]);
    case 'SetTimeInfo': return t('server time {0}', oleText(a[0]));
    case 'DoubleScreenerNumber':
      return a[0] ? t('screener number {0} is used by another desk too', a[0]) : t('the screener number is used by no other desk');
    case 'NewCallerId': return t('new caller id {0}', a[0]);
    case 'NewUrlInfo': return t('web address for line {0}: {1}', a[0], a[1]);
    case 'ServerNotAnswering': return t('the server has not answered for {0} s', a[0]);
    default: return msg.event + (a.length ? ' ' + a.map((v) => JSON.stringify(v)).join(', ') : '');
  }
}

function onEvent(msg) {
  if (msg.reconnect !== undefined) { setReconnect(msg.reconnect, true); return; }
  if (msg.unconfirmedCalls !== undefined) { showUnconfirmedCalls(msg.unconfirmedCalls); return; }
  if (msg.linkState !== undefined) {  // an Open or Close, from this page or another
    const l = msg.linkState;
    if (l.open && !view.linkOpen) startLines();
    setLink(l.open, l.lost, l.lostAt);
    return;
  }
  if (msg.event === 'LevelMeter') {
    if (msg.meter === view.meterName && view.meterOn) drawLevels(msg.levels);
    addLog('LevelMeter ' + msg.meter + ' ' + JSON.stringify(msg.levels), '', true);
    return;
  }
  if (msg.messagebox !== undefined) { addLog(t('message box: {0}', msg.messagebox), 'warn'); return; }
  if (msg.dialog !== undefined) { addLog('Dialog ' + msg.dialog + ': ' + msg.image); return; }
  if (runHooks('event', msg)) return;  // hook: an add-on's own events
  vexlo.emit('event', msg);
  const a = msg.args || [];
  if (msg.event !== 'ServerNotAnswering' && msg.event !== 'TelegramsUnconfirmed') showAnswering(0);
  switch (msg.event) {
    case 'SetLineInfo': {
      const line = a[0];
      if (!view.lines.has(line)) break;
      const info = view.lines.get(line);
      const changed = info.state !== a[3];
      const rings = changed && lineState(a[3]).kind === 'ringing';
      Object.assign(info, {callerId: a[1], number: a[2], state: a[3], linked: a[4]});
      // A free line's call is over, and with it its screening.
      if (a[3] === 0) { info.screening = null; info.stale = false; }
      renderLine(line, changed);
      if (rings) onLineRinging(line);
      readBChannelsSoon();
      break;
    }
    case 'NewScreeningInfo2': {
      const line = a[0];
      if (view.lines.has(line)) {
        Object.assign(view.lines.get(line), {screening: a, stale: false});
        renderLine(line, true);
        if (line === view.selected && !view.cardDirty) fillCard(line);
      }
      break;
    }
    case 'NewCommand': {
      const row = addCommand(a, clockText());
      row.classList.add('changed');
      if (a[1] === 23) { $('server-kind').textContent = a[3]; updateSummary(); }
      else attention(t('Command from {0}: {1}', a[0] || t('(all)'), commandWords(a[1], a[2], a[3])), 'command');
      break;
    }
    case 'TcpIpConnectionClosed': {
      const end = endOf(msg);
      const here = end && end.reason === 3;
      setLink(false, !here, Date.now());
      if (!here) view.lines.forEach((info) => { if (info.screening) info.stale = true; });
      renderLines();
      showLastEnd(end);
      if (here) addLog(t('the connection is closed'));
      else addLog(t('the connection to the server is lost') + (end ? ': ' + endWords(end) : ''), 'warn');
      if (end && end.unconfirmedCount) addLog(t('{0} telegrams not confirmed by the server', end.unconfirmedCount), 'warn');
      return;
    }
    case 'TelegramsUnconfirmed':
      if (view.lastEnd) {
        const unconfirmed = msg.unconfirmed || [];
        showLastEnd(Object.assign({}, view.lastEnd, {unconfirmed, unconfirmedCount: unconfirmed.length}));
      }
      addLog(t('{0} telegrams not confirmed by the server after the close', a[0] || 0), 'warn');
      return;
    case 'ServerNotAnswering':
      showAnswering(a[0]);
      addLog(eventWords(msg), 'warn');
      return;
    case 'KonstantenInfo': showConstants(a); break;
    case 'SetTimeInfo':
      setServerTime(a[0]);
      // The liveness check asks for the time every few seconds: only an answer to
      // the user's own question goes into the log.
      if (!view.timeAsked) return;
      view.timeAsked = false;
      break;
    case 'DoubleScreenerNumber': showDoubleScreener(a); break;
    default: break;
  }
  addLog(eventWords(msg));
}

function applyProfile(profile) {
  setProfile(profile);
  buildChoices();
  buildCommandButtons();
}

function applySnapshot(s) {
  if (s.profile) applyProfile(s.profile);
  if (!view.filled) {
    const cd = s.connectData && s.connectData.call === 'SetConnectData2' ? s.connectData.args : null;
    const values = cd || ['127.0.0.1', 7000, 'S1', 255, 1, 0];
    $('c-address').value = values[0] || '';
    $('c-port').value = values[1] < 0 ? values[1] + 65536 : values[1];
    $('c-screener').value = values[2] || '';
    $('c-studio').value = values[3];
    $('c-place').value = values[4];
    $('c-master').checked = !!values[5];
    view.filled = true;
  }
  if (s.connectData && s.connectData.args) view.connectedTo = s.connectData.args[0] + ':' + s.connectData.args[1];
  $('server-kind').textContent = s.serverKindNotice ? s.serverKindNotice[3] : configuredKind();
  const stale = new Set(s.staleScreening || []);
  for (let line = 1; line <= LINES; ++line) {
    const a = s.lines[line];
    const info = view.lines.get(line);
    Object.assign(info, a ? {callerId: a[1], number: a[2], state: a[3], linked: a[4]}
      : {callerId: null, number: '', state: 0, linked: ''});
    info.screening = s.screening[line] || null;
    info.stale = stale.has(line);
  }
  if (s.constants) showConstants(s.constants);
  if (s.time) setServerTime(s.time[0]);
  if (s.doubleScreener) showDoubleScreener(s.doubleScreener);
  $('command-rows').textContent = '';
  (s.commands || []).forEach((a, i) => addCommand(a, s.commandTimes && s.commandTimes[i]
    ? clockText(new Date(s.commandTimes[i])) : t('earlier')));
  view.meterOn = (s.meters || []).includes(view.meterName);
  showMeterButton();
  view.reconnect = s.reconnect || null;
  if (view.reconnect) setReconnect(view.reconnect, false);
  setLink(s.link.open, s.link.lost, s.link.lostAt);
  renderLines();
  showAnswering(s.link.open ? s.link.notAnswering : 0);
  showLastEnd(s.link.lastEnd || null);
  // Kept after a reconnect: that is when they can be sent again.
  showUnconfirmedCalls(s.unconfirmedCalls);
  if (!view.cardDirty) fillCard(view.selected);
  updateSummary();
  addLog(t('state of the workstation received'));
  runHooks('snapshot', s);  // hook: the add-ons' part of the state
  vexlo.emit('snapshot', s);
}

// What the add-ons may use.
window.vexloPage = {hooks: pageHooks, call, $, view};

function follow() {
  const badge = $('stream-state');
  followEvents({
    stream(live) {
      badge.textContent = t(live ? 'Live' : 'Workstation unreachable, retrying…');
      badge.className = 'badge ' + (live ? 'badge-ok' : 'badge-bad');
    },
    snapshot: applySnapshot,
    dropped: (d) => addLog(t('this page fell behind: {0}', d.dropped), 'warn'),
    droppedEarlier: (d) => addLog(d.droppedEarlier, 'warn'),
    unreadable: (text) => addLog(t('unreadable event: {0}', text), 'warn'),
    event: onEvent,
  });
}

// ---- Connection -------------------------------------------------------------------------------

async function openLink(e) {
  e.preventDefault();
  const port = int('c-port');
  const args = [$('c-address').value.trim(), port, $('c-screener').value, int('c-studio', 255), int('c-place', 0),
    $('c-master').checked ? 1 : 0];
  const set = await call('SetConnectData2', args);
  if (set.error) { showResult($('open-result'), false, 'SetConnectData2: ' + set.error); return; }
  view.connectedTo = args[0] + ':' + port;
  showResult($('open-result'), true, t('Opening {0}…', view.connectedTo));
  const reply = await call('Open');
  if (reply.error) { showResult($('open-result'), false, 'Open: ' + reply.error); return; }
  if (reply.result === true) {
    showResult($('open-result'), true, t('Open: connected, {0}', errorWords(reply.out)));
    if (!view.linkOpen) startLines();
    setLink(true, false);
    $('server-kind').textContent = configuredKind();
  } else {
    const text = t('Open failed: {0}', errorWords(reply.out));
    showResult($('open-result'), false, text);
    addLog(text, 'warn');
    $('link-state').textContent = text;
    $('link-state').className = 'badge badge-bad';
  }
}

async function closeLink() {
  const reply = await call('Close');
  if (reply.error) showResult($('open-result'), false, 'Close: ' + reply.error);
  else { showResult($('open-result'), true, t('Closed')); setLink(false, false); }
}

async function ask(method) {
  const reply = await call(method);
  if (reply.error || reply.result !== true) addLog(method + ': ' + (reply.error || t('Not sent: the link is not open')), 'warn');
}

document.addEventListener('DOMContentLoaded', () => {
  // The presenter's address with the token ("/?token=...#host") arrives here after the
  // token moved into the cookie.
  if (location.hash === '#host') { location.replace('/host'); return; }
  translatePage();
  document.title = t('Vexlo workstation');
  $('s-birthday').placeholder = DATE_PATTERN;
  $('s-birthday-form').textContent = t('Born') + ': ' + DATE_PATTERN;
  buildLines();
  buildMeters();
  showMeterButton();
  showSound();
  $('link-state').textContent = t('Not connected');
  $('stream-state').textContent = t('Connecting to the workstation…');
  $('card-line-label').textContent = t('(select a line)');
  $('connect-form').addEventListener('submit', openLink);
  $('close-button').addEventListener('click', closeLink);
  $('card-form').addEventListener('submit', sendCard);
  $('card-form').addEventListener('keydown', cardKeys);
  $('card-form').addEventListener('input', () => { view.cardDirty = true; });
  $('command-form').addEventListener('submit', (e) => { e.preventDefault(); sendCommand(int('cmd-number')); });
  $('cmd-param').addEventListener('input', () => { $('cmd-param').dataset.touched = '1'; });
  $('meter-button').addEventListener('click', toggleMeter);
  $('sound-button').addEventListener('click', toggleSound);
  $('keys-button').addEventListener('click', showKeys);
  $('keys-close').addEventListener('click', () => $('keys').close());
  $('reconnect-now').addEventListener('click', reconnectNow);
  $('resend-all').addEventListener('click', resendAll);
  $('time-button').addEventListener('click', () => { view.timeAsked = true; ask('RequestTimeInfo'); });
  $('constants-button').addEventListener('click', () => ask('RequestKonstantenInfo'));
  $('refresh-lines').addEventListener('click', async () => {
    await ask('ReqLineInfo');
    await ask('RequestBChannelInfo');
    readBChannelsSoon();
  });
  $('log-filter').addEventListener('input', renderLog);
  $('log-levels').addEventListener('change', renderLog);
  document.addEventListener('keydown', pageKeys);
  // A browser lets sound start only after the user did something on the page.
  const wakeAudio = () => {
    if (view.sound && !audio && window.AudioContext) audio = new AudioContext();
    if (audio && audio.state === 'suspended') audio.resume();
  };
  document.addEventListener('pointerdown', wakeAudio);
  document.addEventListener('keydown', wakeAudio);
  setInterval(() => { showServerTime(); showReconnect(); }, 500);
  // A meter of a page that goes away would take a slot for ever: give it back.
  window.addEventListener('pagehide', () => {
    if (!view.meterOn) return;
    fetch('/api/call', {method: 'POST', keepalive: true, headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({call: 'RemoveLevelMeterControl', args: [view.meterName]})});
  });
  runHooks('ready');  // hook: the page is built, the stream not yet followed
  follow();
});
