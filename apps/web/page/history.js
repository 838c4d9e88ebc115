// The caller history on the page: what is known of a ringing number on its row and in
// the card ("called N times, last on …, rating …"), the card pre-filled from the last
// screening (each field marked until the screener changes it or sends the card), a
// search by number or name, a caller's page with the earlier calls, and a note with a
// mark per caller. Everything comes from the workstation: the snapshot's "history",
// the HistoryKnown and HistoryStatus events, and the History* calls of POST /api/call.
// Hooks into app.js through window.vexloPage.
'use strict';

(() => {
  const page = window.vexloPage;
  if (!page) return;
  const {$, call} = page;

  const CARD_FIELDS = {3: 's-name', 4: 's-firstname', 5: 's-town', 6: 's-mood', 7: 's-sex', 8: 's-info',
    9: 's-birthday', 10: 's-zip', 11: 's-street', 12: 's-district', 13: 's-keyword', 14: 's-rating', 15: 's-url',
    16: 's-user1', 17: 's-user2', 18: 's-user3', 19: 's-flags'};
  // The card's choices and flag boxes are set through the page's own helpers.
  const CHOICES = new Set(['s-mood', 's-sex', 's-rating']);
  const history = {
    known: new Map(),  // line -> summary
    status: {enabled: false, ok: true},
    shownCaller: '',   // the number on the caller's page
  };

  const pad = (n) => String(n).padStart(2, '0');
  function when(ms) {
    if (!ms) return '–';
    const d = new Date(ms);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' +
      pad(d.getMinutes());
  }

  // "called 3 times, last on 2026-12-01 10:15, rating 2"
  function summaryWords(s) {
    const parts = [];
    if (s.calls > 0) parts.push(t(s.calls === 1 ? 'called {0} time, last on {1}' : 'called {0} times, last on {1}', s.calls, when(s.lastCall)));
    else parts.push(t('first call'));
    if (s.lastCard) parts.push(t('rating {0}', s.lastRating));
    return parts.join(', ');
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- The row and the card ----------------------------------------------------------

  function showOnRow(line) {
    const row = $('line-' + line);
    if (!row) return;
    const cell = row.querySelector('.number');
    const old = cell.querySelector('.history-known');
    if (old) old.remove();
    const s = history.known.get(line);
    row.classList.toggle('history-marked', !!(s && s.marked));
    if (!s) return;
    const badge = element('span', 'history-known', summaryWords(s));
    if (s.note) badge.title = s.note;
    cell.append(badge);
  }

  function cardBox() {
    let box = $('history-card');
    if (!box) {
      box = element('div', 'history-card');
      box.id = 'history-card';
      box.hidden = true;
      box.innerHTML = '<p id="history-card-summary"></p><p id="history-prefill" class="history-prefill" hidden></p>' +
        '<div class="history-note"><label>' + t('Note') + ' <input id="history-note" maxlength="500"></label>' +
        '<label class="check"><input id="history-mark" type="checkbox"> ' + t('mark') + '</label>' +
        '<button id="history-note-save" type="button" class="small">' + t('Keep note') + '</button>' +
        '<button id="history-card-calls" type="button" class="small">' + t('Earlier calls') + '</button></div>';
      $('card-form').before(box);
      $('history-note-save').addEventListener('click', () => {
        const {number} = cardCaller();
        if (number) saveNote(number, $('history-note').value, $('history-mark').checked, $('history-card-summary'));
      });
      $('history-card-calls').addEventListener('click', () => {
        const {number} = cardCaller();
        if (number) openCaller(number);
      });
    }
    return box;
  }

  // The number on the line the card is for, and what is known of it (or null).
  function cardCaller() {
    const line = page.view.selected;
    const info = page.view.lines.get(line);
    return {number: info ? info.number : '', summary: history.known.get(line) || null};
  }

  // Shown while the card's line has a number; a first caller gets a note too.
  function showInCard(line) {
    const box = cardBox();
    const {number, summary: s} = cardCaller();
    box.hidden = !history.status.open || !number || line !== page.view.selected;
    if (box.hidden) return;
    $('history-card-summary').textContent = s ? summaryWords(s) + (s.note ? ' · ' + s.note : '') : t('first call');
    box.classList.toggle('history-marked', !!(s && s.marked));
    $('history-note').value = s ? s.note || '' : '';
    $('history-mark').checked = !!(s && s.marked);
  }

  function clearPrefill() {
    document.querySelectorAll('#card-form .prefilled').forEach((e) => e.classList.remove('prefilled'));
    $('history-prefill').hidden = true;
  }

  // The card's fields from the number's last screening, each marked until changed.
  function prefill(line) {
    const s = history.known.get(line);
    clearPrefill();
    if (!s || !Array.isArray(s.lastCard) || $('s-number').value !== s.number) return;
    Object.entries(CARD_FIELDS).forEach(([index, id]) => {
      const value = s.lastCard[index];
      const input = $(id);
      if (id === 's-birthday') input.value = oleToTypedDate(value);
      else if (CHOICES.has(id)) setChoice(id, value);
      else if (id === 's-flags') setFlags(value || 0);
      else input.value = value === null || value === undefined ? '' : value;
      // Marked where the last screening said something.
      if (value !== null && value !== undefined && value !== '' && value !== 0) input.classList.add('prefilled');
    });
    const note = $('history-prefill');
    note.textContent = t('Pre-filled from the last screening on {0}: check it, change what is new, send to confirm',
      when(s.lastScreened));
    note.hidden = false;
  }

  function onKnown(line, summary) {
    if (summary) history.known.set(line, summary);
    else history.known.delete(line);
    showOnRow(line);
    if (line === page.view.selected) {
      showInCard(line);
      // A number that rings on the line the screener has open, with a card not yet begun.
      if (summary && $('s-name').value === '' && $('s-number').value === summary.number) prefill(line);
    }
  }

  // ---- Status -------------------------------------------------------------------------

  function showStatus(status) {
    history.status = status;
    let badge = $('history-state');
    if (!badge) {
      badge = element('div', 'badge');
      badge.id = 'history-state';
      badge.setAttribute('role', 'status');
      $('stream-state').after(badge);
    }
    const failing = status.enabled && !status.ok;
    badge.hidden = !status.enabled && !failing;
    badge.className = 'badge ' + (failing ? 'badge-bad' : 'badge-ok');
    badge.textContent = failing ? t('History not saved: {0}', status.error || t('write failed')) : t('History');
    badge.title = failing ? t('{0} writes failed', status.failedWrites) : t('calls are kept in the caller history');
    const panel = $('history-panel-status');
    if (panel) panel.textContent = failing ? badge.textContent : '';
    if ($('history-card')) showInCard(page.view.selected);
  }

  // ---- Search and the caller's page -------------------------------------------------------

  function buildPanel() {
    const panel = element('section', 'panel');
    panel.id = 'history';
    panel.setAttribute('aria-labelledby', 'history-title');
    panel.innerHTML = '<h2 id="history-title">' + t('Caller history') + '</h2>' +
      '<p id="history-panel-status" class="result bad"></p>' +
      '<form id="history-search-form" class="history-search" autocomplete="off">' +
      '<input id="history-search" type="search" placeholder="' + t('Number or name (its beginning)') +
      '" aria-label="' + t('Search the caller history') + '">' +
      '<button type="submit">' + t('Search') + '</button></form>' +
      '<ol id="history-results" class="history-results"></ol>' +
      '<div id="history-caller" class="history-caller" hidden></div>';
    document.querySelector('main').append(panel);
    $('history-search-form').addEventListener('submit', (e) => { e.preventDefault(); search($('history-search').value); });
  }

  async function search(text) {
    const list = $('history-results');
    list.textContent = '';
    if (!text.trim()) return;
    const reply = await call('HistorySearch', [text.trim()]);
    if (reply.error) { list.append(element('li', 'bad', reply.error)); return; }
    if (!reply.result.length) { list.append(element('li', '', t('nobody found'))); return; }
    reply.result.forEach((s) => {
      const li = element('li', s.marked ? 'history-marked' : '');
      const button = element('button', 'link', s.number);
      button.type = 'button';
      button.addEventListener('click', () => openCaller(s.number));
      li.append(button, document.createTextNode(' ' + [s.firstName, s.name].filter(Boolean).join(' ') +
        (s.town ? ', ' + s.town : '') + ' · ' + summaryWords(s) + (s.note ? ' · ' + s.note : '')));
      list.append(li);
    });
  }

  async function saveNote(number, note, marked, resultElement) {
    const reply = await call('HistorySetNote', [number, note, marked]);
    if (reply.error) { resultElement.textContent = reply.error; return false; }
    if (history.shownCaller === number) openCaller(number);
    return true;
  }

  async function openCaller(number) {
    const box = $('history-caller');
    const reply = await call('HistoryCaller', [number]);
    box.hidden = false;
    box.textContent = '';
    history.shownCaller = number;
    if (reply.error) { box.append(element('p', 'result bad', reply.error)); return; }
    const s = reply.result.caller;
    box.append(element('h3', '', number + (s ? ' · ' + [s.firstName, s.name].filter(Boolean).join(' ') : '')));
    if (!s) { box.append(element('p', '', t('nothing is known of this number'))); return; }
    box.classList.toggle('history-marked', !!s.marked);
    box.append(element('p', 'history-caller-summary', summaryWords(s)));
    const noteRow = element('div', 'history-note');
    noteRow.innerHTML = '<label>' + t('Note') + ' <input id="history-caller-note" maxlength="500"></label>' +
      '<label class="check"><input id="history-caller-mark" type="checkbox"> ' + t('mark') + '</label>' +
      '<button id="history-caller-save" type="button" class="small">' + t('Keep note') + '</button>';
    box.append(noteRow);
    $('history-caller-note').value = s.note || '';
    $('history-caller-mark').checked = !!s.marked;
    const saved = element('p', 'result');
    box.append(saved);
    $('history-caller-save').addEventListener('click', () =>
      saveNote(number, $('history-caller-note').value, $('history-caller-mark').checked, saved));
    const table = element('table', 'history-calls');
    table.innerHTML = '<thead><tr>' + ['Rang', 'Line', 'Screened', 'On air', 'Ended', 'Screener', 'Name', 'Rating', 'Info']
      .map((h) => '<th>' + t(h) + '</th>').join('') + '</tr></thead><tbody></tbody>';
    reply.result.calls.forEach((c) => {
      const card = Array.isArray(c.card) ? c.card : [];
      const row = document.createElement('tr');
      [when(c.rang), c.line, when(c.screened), when(c.onAir), when(c.ended), c.screener,
        [card[4], card[3]].filter(Boolean).join(' '), card.length ? card[14] : '', card[8] || '']
        .forEach((v) => row.append(element('td', '', String(v))));
      table.tBodies[0].append(row);
    });
    box.append(table);
  }

  // ---- The hooks of app.js -------------------------------------------------------------

  page.hooks.event.push((msg) => {
    if (msg.event === 'HistoryKnown') { onKnown(msg.args[0], msg.args[1]); return true; }
    if (msg.event === 'HistoryStatus') { showStatus(msg.args[0]); return true; }
    return false;
  });
  page.hooks.snapshot.push((s) => {
    const h = s.history || {status: {enabled: false, ok: true}, known: {}};
    showStatus(h.status);
    const lines = new Set([...history.known.keys(), ...Object.keys(h.known).map(Number)]);
    history.known.clear();
    Object.entries(h.known).forEach(([line, summary]) => history.known.set(Number(line), summary));
    lines.forEach((line) => onKnown(line, history.known.get(line) || null));
  });
  page.hooks.renderLine.push((line) => {
    showOnRow(line);
    if (line === page.view.selected) showInCard(line);
  });
  page.hooks.selectLine.push((line) => {
    showInCard(line);
    // The screening a desk sent for this line comes first; the last one only fills a new card.
    const info = page.view.lines.get(line);
    if (info && info.screening) clearPrefill();
    else prefill(line);
  });
  page.hooks.cardSent.push(() => clearPrefill());
  page.hooks.ready.push(() => {
    buildPanel();
    cardBox();
    // A field the screener changes is no longer the last screening's.
    $('card-form').addEventListener('input', (e) => e.target.classList.remove('prefilled'));
  });
})();
