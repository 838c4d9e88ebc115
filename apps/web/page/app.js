// The workstation page. Every action is a call of the JSON host (POST /api/call with
// {"call", "args"}), everything shown comes from its events (GET /api/events: a
// snapshot first, then one event object per message). Same origin only; the access
// cookie goes with the requests by itself.
'use strict';

const LINES = 16;
const LOG_LIMIT = 5000;
const $ = (id) => document.getElementById(id);

const view = {
  lines: new Map(),      // line -> {callerId, number, state, linked, screening}
  selected: 0,
  meterName: sessionStorage.getItem('vexlo-meter') || ('page-' + Math.random().toString(36).slice(2, 10)),
  meterOn: false,
  linkOpen: false,
  connectedTo: '',
  lastEnd: null,  // how the last connection ended (see showLastEnd)
  filled: false,
  log: [],
};
sessionStorage.setItem('vexlo-meter', view.meterName);

// ---- Hooks for the page's add-ons (history.js) -------------------------------------
// Each add-on pushes its functions; an event hook that returns true has handled the
// event. The hook points are marked "hook:" below.
const pageHooks = {event: [], snapshot: [], renderLine: [], selectLine: [], cardSent: [], ready: []};
function runHooks(name, ...args) { return pageHooks[name].some((hook) => hook(...args) === true); }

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
    return {error: 'the workstation cannot be reached'};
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
  const n = out.pnError;
  return 'error ' + n + (out.pnErrorText ? ' (' + out.pnErrorText + ')' : '');
}

// ---- Line states (the control's mapping, seen from this place) --------------------

function lineState(state) {
  const marked = state < 0;
  const s = Math.abs(state);
  let words, kind;
  if (s === 0) { words = 'free'; kind = 'free'; }
  else if (s === 1) { words = 'ringing'; kind = 'ringing'; }
  else if (s === 16) { words = 'ringing (not placed)'; kind = 'ringing'; }
  else if (s >= 17 && s <= 28) { words = 'ringing at place ' + (s - 16); kind = 'ringing'; }
  else if (s === 2) { words = 'being screened'; kind = 'screening'; }
  else if (s === 10) { words = 'being screened (flagged)'; kind = 'screening'; }
  else if (s === 32) { words = 'with a screener (not placed)'; kind = 'screening'; }
  else if (s === 160) { words = 'with a screener (flagged)'; kind = 'screening'; }
  else if (s >= 33 && s <= 44) { words = 'screened at place ' + (s - 32); kind = 'screening'; }
  else if (s >= 161 && s <= 172) { words = 'screened at place ' + (s - 160) + ' (flagged)'; kind = 'screening'; }
  else if (s === 3) { words = 'on hold'; kind = 'hold'; }
  else if (s === 4) { words = 'ON AIR'; kind = 'onair'; }
  else { words = 'state ' + s; kind = 'other'; }
  if (marked) words += ' (−)';
  return {words, kind};
}

// ---- Dates --------------------------------------------------------------------------

const OLE_EPOCH = Date.UTC(1899, 11, 30);
function oleToText(date, withTime = true) {
  if (typeof date !== 'number' || !isFinite(date) || date === 0) return '–';
  const d = new Date(OLE_EPOCH + Math.round(date * 86400000));
  const p = (n) => String(n).padStart(2, '0');
  const day = d.getUTCFullYear() + '-' + p(d.getUTCMonth() + 1) + '-' + p(d.getUTCDate());
  return withTime ? day + ' ' + p(d.getUTCHours()) + ':' + p(d.getUTCMinutes()) + ':' + p(d.getUTCSeconds()) : day;
}
// The time of day with milliseconds: when a telegram was handed to the link.
function oleClock(date) {
  if (typeof date !== 'number' || !isFinite(date) || date === 0) return '–';
  return new Date(OLE_EPOCH + Math.round(date * 86400000)).toISOString().slice(11, 23);
}
function dateInputToOle(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return m ? (Date.UTC(+m[1], +m[2] - 1, +m[3]) - OLE_EPOCH) / 86400000 : 0;
}

// ---- Lines table --------------------------------------------------------------------

function buildLines() {
  const body = $('line-rows');
  for (let line = 1; line <= LINES; ++line) {
    const row = document.createElement('tr');
    row.id = 'line-' + line;
    row.tabIndex = 0;
    row.dataset.line = line;
    row.setAttribute('aria-selected', 'false');
    row.innerHTML = '<td>' + line + '</td><td><span class="state"></span></td><td class="callerid"></td>' +
      '<td class="number"></td><td class="linked"></td><td class="screening-cell"></td>';
    row.addEventListener('click', () => selectLine(line));
    row.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); selectLine(line); } });
    body.appendChild(row);
    view.lines.set(line, {callerId: null, number: '', state: 0, linked: '', screening: null});
    renderLine(line, false);
  }
}

function renderLine(line, changed) {
  const row = $('line-' + line);
  if (!row) return;
  const info = view.lines.get(line);
  const st = lineState(info.state);
  row.className = 'st-' + st.kind;
  row.dataset.state = info.state;
  row.querySelector('.state').textContent = st.words;
  row.querySelector('.callerid').textContent = info.callerId === null ? '' : info.callerId;
  row.querySelector('.number').textContent = info.number || '';
  row.querySelector('.linked').textContent = info.linked || '';
  const cell = row.querySelector('.screening-cell');
  cell.textContent = '';
  if (info.screening) cell.appendChild(screeningDetails(info.screening));
  runHooks('renderLine', line);  // hook: the row is drawn anew
  if (changed) {
    row.classList.remove('changed');
    void row.offsetWidth;  // restart the highlight
    row.classList.add('changed');
  }
}

const SCREENING_FIELDS = ['line', 'caller id', 'number', 'name', 'first name', 'town', 'mood', 'sex', 'info', 'born',
  'postal code', 'street', 'district', 'keyword', 'rating', 'URL', 'user 1', 'user 2', 'user 3', 'flags'];

function screeningDetails(args) {
  const details = document.createElement('details');
  const summary = document.createElement('summary');
  const who = [args[4], args[3]].filter(Boolean).join(' ') || '(no name)';
  summary.textContent = who + (args[5] ? ', ' + args[5] : '') + (args[14] ? ' · rating ' + args[14] : '');
  details.appendChild(summary);
  const list = document.createElement('dl');
  list.className = 'facts';
  SCREENING_FIELDS.forEach((name, i) => {
    if (i === 0) return;
    let value = args[i];
    if (i === 9) value = oleToText(value, false);
    if (value === null || value === undefined || value === '') return;
    const dt = document.createElement('dt'); dt.textContent = name;
    const dd = document.createElement('dd'); dd.textContent = String(value);
    if (i === 8) dd.className = 'info';
    list.append(dt, dd);
  });
  details.appendChild(list);
  return details;
}

function selectLine(line) {
  view.selected = line;
  document.querySelectorAll('#line-rows tr').forEach((r) => r.setAttribute('aria-selected', String(+r.dataset.line === line)));
  const info = view.lines.get(line);
  $('s-line').value = line;
  $('s-callerid').value = info.callerId === null ? '' : info.callerId;
  $('s-number').value = info.number || '';
  $('card-line-label').textContent = 'for line ' + line;
  runHooks('selectLine', line);  // hook: the card is for this line now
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
  $('meter-button').textContent = view.meterOn ? 'Hide levels' : 'Show levels';
  if (!view.meterOn) drawLevels(new Array(16).fill(-126));
}

async function toggleMeter() {
  const method = view.meterOn ? 'RemoveLevelMeterControl' : 'AddLevelMeterControl';
  const reply = await call(method, [view.meterName]);
  if (reply.result === true) view.meterOn = !view.meterOn;
  else addLog(method + ' refused' + (reply.error ? ': ' + reply.error : ''), 'warn');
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
  const t = document.createElement('time');
  t.textContent = entry.time;
  li.append(t, document.createTextNode(entry.text));
  return li;
}

function addLog(text, kind = '', level = false) {
  const entry = {time: new Date().toLocaleTimeString(), text, kind, level};
  view.log.push(entry);
  if (view.log.length > LOG_LIMIT) view.log.shift();
  const list = $('log-rows');
  if (logMatches(entry)) {
    const stick = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    list.appendChild(logRow(entry));
    while (list.childElementCount > LOG_LIMIT) list.firstElementChild.remove();
    if (stick) list.scrollTop = list.scrollHeight;
  }
  $('log-count').textContent = view.log.length + ' entries';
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

function setLink(open, lost) {
  view.linkOpen = open;
  if (open) $('unconfirmed').hidden = true;  // about the connection before
  const badge = $('link-state');
  if (open) {
    badge.textContent = 'Connected' + (view.connectedTo ? ' to ' + view.connectedTo : '');
    badge.className = 'badge badge-ok';
  } else if (lost) {
    badge.textContent = 'CONNECTION LOST ' + new Date().toLocaleTimeString();
    badge.className = 'badge badge-bad';
  } else {
    badge.textContent = 'Not connected';
    badge.className = 'badge badge-idle';
  }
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
  const why = END_REASONS[end.reason] || 'reason ' + end.reason;
  return why + (end.error ? ', error ' + end.error + (end.errorText ? ' (' + end.errorText + ')' : '') : '');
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
  if (end.reason === 3) showResult($('open-result'), true, 'Closed');
  else showResult($('open-result'), false, 'Connection ended: ' + endWords(end));
  $('unconfirmed-title').textContent = count + (count === 1 ? ' telegram' : ' telegrams') +
    ' not confirmed by the server';
  const rows = $('unconfirmed-rows');
  rows.textContent = '';
  const shown = list.slice(0, UNCONFIRMED_SHOWN);
  shown.forEach((t) => {
    const li = document.createElement('li');
    const when = document.createElement('time');
    when.textContent = oleClock(t.sent);
    li.append(when, document.createTextNode(t.kind + (t.telegram ? ', ' + t.telegram.length / 2 + ' B' : '')));
    if (t.telegram) li.title = t.telegram;
    rows.appendChild(li);
  });
  if (count > shown.length) {
    const li = document.createElement('li');
    li.textContent = '… and ' + (count - shown.length) + ' more';
    rows.appendChild(li);
  }
}

function endOf(msg) {
  if (msg.reason === undefined) return null;  // a control that does not say how
  const unconfirmed = msg.unconfirmed || [];
  return {reason: msg.reason, error: msg.error, errorText: msg.errorText, unconfirmed,
    unconfirmedCount: unconfirmed.length};
}

function configuredKind() {
  const studio = parseInt($('c-studio').value, 10);
  return studio === 255 ? 'TALMO Touch (as configured)' : 'TALMO Touch Admin (as configured)';
}

function showConstants(args) {
  $('server-constants').textContent = args[0] + ' B channels, ' + args[1] + ' forwarding lines, ' + args[2] + ' VIP lines';
  updateSummary();
}
function updateSummary() {
  $('server-summary').textContent = [$('server-kind').textContent, $('server-time').textContent,
    $('server-constants').textContent].filter((t) => t && t !== '–').join(' · ');
}

// ---- Events -----------------------------------------------------------------------------------

function addCommand(args, when) {
  const row = document.createElement('tr');
  [when, args[0] === null ? '(none)' : (args[0] || '(all)'), args[1], args[2], args[3] === null ? '' : args[3]]
    .forEach((v) => { const td = document.createElement('td'); td.textContent = String(v); row.appendChild(td); });
  const body = $('command-rows');
  body.insertBefore(row, body.firstChild);
  while (body.childElementCount > 200) body.lastElementChild.remove();
}

function onEvent(msg) {
  if (msg.event === 'LevelMeter') {
    if (msg.meter === view.meterName && view.meterOn) drawLevels(msg.levels);
    addLog('LevelMeter ' + msg.meter + ' ' + JSON.stringify(msg.levels), '', true);
    return;
  }
  if (msg.messagebox !== undefined) { addLog('Message box: ' + msg.messagebox, 'warn'); return; }
  if (msg.dialog !== undefined) { addLog('Dialog ' + msg.dialog + ': ' + msg.image); return; }
  if (runHooks('event', msg)) return;  // hook: an add-on's own events
  const a = msg.args || [];
  switch (msg.event) {
    case 'SetLineInfo': {
      const line = a[0];
      if (!view.lines.has(line)) break;
      const info = view.lines.get(line);
      const changed = info.state !== a[3];
      Object.assign(info, {callerId: a[1], number: a[2], state: a[3], linked: a[4]});
      renderLine(line, changed);
      addLog('line ' + line + ' ' + lineState(a[3]).words + (a[2] ? ': ' + a[2] : '') + ' (caller id ' + a[1] + ')');
      return;
    }
    case 'NewScreeningInfo2': {
      const line = a[0];
      if (view.lines.has(line)) { view.lines.get(line).screening = a; renderLine(line, true); }
      addLog('screening for line ' + line + ': ' + [a[4], a[3]].filter(Boolean).join(' ') + (a[5] ? ', ' + a[5] : ''));
      return;
    }
    case 'NewCommand':
      addCommand(a, new Date().toLocaleTimeString());
      if (a[1] === 23) { $('server-kind').textContent = a[3]; updateSummary(); }
      break;
    case 'TcpIpConnectionClosed': {
      const end = endOf(msg);
      const here = end && end.reason === 3;
      setLink(false, !here);
      showLastEnd(end);
      if (here) addLog('the connection is closed');
      else addLog('the connection to the server is lost' + (end ? ': ' + endWords(end) : ''), 'warn');
      if (end && end.unconfirmedCount) addLog(end.unconfirmedCount + ' telegrams not confirmed by the server', 'warn');
      return;
    }
    case 'TelegramsUnconfirmed':
      if (view.lastEnd) {
        const unconfirmed = msg.unconfirmed || [];
        showLastEnd(Object.assign({}, view.lastEnd, {unconfirmed, unconfirmedCount: unconfirmed.length}));
      }
      addLog((a[0] || 0) + ' telegrams not confirmed by the server after the close', 'warn');
      return;
    case 'KonstantenInfo': showConstants(a); break;
    case 'SetTimeInfo': $('server-time').textContent = oleToText(a[0]); updateSummary(); break;
    case 'DoubleScreenerNumber':
      $('double-screener').textContent = a[0] ? 'used twice: ' + a[0] : 'not used by another desk';
      break;
    default: break;
  }
  addLog(msg.event + ' ' + JSON.stringify(a));
}

function applySnapshot(s) {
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
  for (let line = 1; line <= LINES; ++line) {
    const a = s.lines[line];
    const info = view.lines.get(line);
    Object.assign(info, a ? {callerId: a[1], number: a[2], state: a[3], linked: a[4]}
      : {callerId: null, number: '', state: 0, linked: ''});
    info.screening = s.screening[line] || null;
    renderLine(line, false);
  }
  if (s.constants) showConstants(s.constants);
  if (s.time) $('server-time').textContent = oleToText(s.time[0]);
  if (s.doubleScreener) $('double-screener').textContent = s.doubleScreener[0] ? 'used twice: ' + s.doubleScreener[0] : 'not used by another desk';
  $('command-rows').textContent = '';
  (s.commands || []).forEach((a) => addCommand(a, 'earlier'));
  view.meterOn = (s.meters || []).includes(view.meterName);
  showMeterButton();
  setLink(s.link.open, s.link.lost);
  showLastEnd(s.link.lastEnd || null);
  updateSummary();
  runHooks('snapshot', s);  // hook: the add-ons' part of the state
  addLog('state of the workstation received');
}

// What the add-ons may use.
window.vexloPage = {hooks: pageHooks, call, $, view};

function follow() {
  // A name per tab (kept over a reload): a stream that was dropped is told why when it comes back.
  const client = sessionStorage.vexloClient || (sessionStorage.vexloClient = Math.random().toString(36).slice(2));
  const stream = new EventSource('/api/events?client=' + client);
  const badge = $('stream-state');
  stream.onopen = () => { badge.textContent = 'Live'; badge.className = 'badge badge-ok'; };
  stream.onerror = () => { badge.textContent = 'Workstation unreachable, retrying…'; badge.className = 'badge badge-bad'; };
  stream.addEventListener('snapshot', (e) => applySnapshot(JSON.parse(e.data)));
  stream.addEventListener('dropped', (e) => addLog('this page fell behind: ' + JSON.parse(e.data).dropped, 'warn'));
  stream.addEventListener('dropped-earlier', (e) => addLog(JSON.parse(e.data).droppedEarlier, 'warn'));
  stream.onmessage = (e) => {
    try { onEvent(JSON.parse(e.data)); } catch (err) { addLog('unreadable event: ' + e.data, 'warn'); }
  };
}

// ---- Forms ------------------------------------------------------------------------------------

function int(id, fallback = 0) {
  const v = parseInt($(id).value, 10);
  return Number.isFinite(v) ? v : fallback;
}

async function openLink(e) {
  e.preventDefault();
  const port = int('c-port');
  const args = [$('c-address').value.trim(), port, $('c-screener').value, int('c-studio', 255), int('c-place', 0),
    $('c-master').checked ? 1 : 0];
  const set = await call('SetConnectData2', args);
  if (set.error) { showResult($('open-result'), false, 'SetConnectData2: ' + set.error); return; }
  view.connectedTo = args[0] + ':' + port;
  showResult($('open-result'), true, 'Opening ' + view.connectedTo + '…');
  const reply = await call('Open');
  if (reply.error) { showResult($('open-result'), false, 'Open: ' + reply.error); return; }
  if (reply.result === true) {
    showResult($('open-result'), true, 'Open: connected, ' + errorWords(reply.out));
    setLink(true, false);
    $('server-kind').textContent = configuredKind();
  } else {
    showResult($('open-result'), false, 'Open failed: ' + errorWords(reply.out));
  }
}

async function closeLink() {
  const reply = await call('Close');
  if (reply.error) showResult($('open-result'), false, 'Close: ' + reply.error);
  else { showResult($('open-result'), true, 'Closed'); setLink(false, false); }
}

function textOrEmpty(id) { return $(id).value; }

async function sendCard(e) {
  e.preventDefault();
  const args = [int('s-line'), int('s-callerid'), textOrEmpty('s-number'), textOrEmpty('s-name'),
    textOrEmpty('s-firstname'), textOrEmpty('s-town'), int('s-mood'), int('s-sex'), textOrEmpty('s-info'),
    dateInputToOle($('s-birthday').value), textOrEmpty('s-zip'), textOrEmpty('s-street'), textOrEmpty('s-district'),
    textOrEmpty('s-keyword'), int('s-rating'), textOrEmpty('s-url'), textOrEmpty('s-user1'), textOrEmpty('s-user2'),
    textOrEmpty('s-user3'), int('s-flags')];
  const reply = await call('SendScreeningInfo2', args);
  if (reply.error) showResult($('card-result'), false, reply.error);
  else if (reply.result === true) {
    showResult($('card-result'), true, 'Screening for line ' + args[0] + ' sent');
    runHooks('cardSent', args);  // hook: the card is confirmed
  }
  else showResult($('card-result'), false, 'Not sent: the link is not open');
}

async function sendCommand(e) {
  e.preventDefault();
  const args = [int('cmd-number'), int('cmd-param'), $('cmd-text').value];
  const reply = await call('SendCommand', args);
  if (reply.error) showResult($('command-result'), false, reply.error);
  else if (reply.result === true) showResult($('command-result'), true, 'Command ' + args[0] + ' sent');
  else showResult($('command-result'), false, 'Not sent: the link is not open');
}

async function ask(method) {
  const reply = await call(method);
  if (reply.error || reply.result !== true) addLog(method + ': ' + (reply.error || 'the link is not open'), 'warn');
}

document.addEventListener('DOMContentLoaded', () => {
  buildLines();
  buildMeters();
  showMeterButton();
  $('connect-form').addEventListener('submit', openLink);
  $('close-button').addEventListener('click', closeLink);
  $('card-form').addEventListener('submit', sendCard);
  $('command-form').addEventListener('submit', sendCommand);
  $('meter-button').addEventListener('click', toggleMeter);
  $('time-button').addEventListener('click', () => ask('RequestTimeInfo'));
  $('constants-button').addEventListener('click', () => ask('RequestKonstantenInfo'));
  $('refresh-lines').addEventListener('click', async () => { await ask('ReqLineInfo'); await ask('RequestBChannelInfo'); });
  $('log-filter').addEventListener('input', renderLog);
  $('log-levels').addEventListener('change', renderLog);
  // A meter of a page that goes away would take a slot for ever: give it back.
  window.addEventListener('pagehide', () => {
    if (!view.meterOn) return;
    fetch('/api/call', {method: 'POST', keepalive: true, headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({call: 'RemoveLevelMeterControl', args: [view.meterName]})});
  });
  runHooks('ready');  // hook: the page is built, the stream not yet followed
  follow();
});
