// What the workstation page and the presenter's view share: the texts in English and
// German (by the browser's language), times and dates in the browser's own form with
// 24 hours, the words for line states, the station profile's labels, and following
// the event stream.
'use strict';

const LOCALE = (navigator.languages && navigator.languages[0]) || navigator.language || 'en';
const LANG = LOCALE.toLowerCase().startsWith('de') ? 'de' : 'en';

// English text -> German text; {0}, {1} ... are filled in by t().
const GERMAN = {
  'Vexlo workstation': 'Vexlo-Arbeitsplatz',
  'Vexlo presenter': 'Vexlo Moderation',
  'Not connected': 'Nicht verbunden',
  'Connected': 'Verbunden',
  'Connected to {0}': 'Verbunden mit {0}',
  'CONNECTION LOST {0}': 'VERBINDUNG VERLOREN {0}',
  'Connecting to the workstation…': 'Verbindung zum Arbeitsplatz…',
  'Live': 'Live',
  'Workstation unreachable, retrying…': 'Arbeitsplatz nicht erreichbar, neuer Versuch…',
  'Server not answering for {0} s': 'Server antwortet seit {0} s nicht',
  'Connection': 'Verbindung',
  'Server': 'Server',
  'Port': 'Port',
  'Screener': 'Screener',
  'Studio': 'Studio',
  'Place': 'Platz',
  'Prepared for master': 'Für Master vorbereitet',
  'Open': 'Öffnen',
  'Close': 'Schließen',
  'Server kind': 'Serverart',
  'Server time': 'Serverzeit',
  'Constants': 'Konstanten',
  'Screener number': 'Screener-Nummer',
  'Ask': 'Abfragen',
  'Lines': 'Leitungen',
  'Refresh': 'Aktualisieren',
  'Line': 'Leitung',
  'State': 'Zustand',
  'Caller id': 'Anrufer-ID',
  'Number': 'Nummer',
  'Linked number': 'Verbundene Nummer',
  'Screening': 'Screening',
  'Screening card': 'Screening-Karte',
  '(select a line)': '(Leitung wählen)',
  'for line {0}': 'für Leitung {0}',
  'Name': 'Name',
  'First name': 'Vorname',
  'Town': 'Ort',
  'Postal code': 'PLZ',
  'Street': 'Straße',
  'District': 'Ortsteil',
  'Born': 'Geboren',
  'Mood': 'Stimmung',
  'Sex': 'Geschlecht',
  'Rating': 'Bewertung',
  'Flags': 'Merkmale',
  'Keyword': 'Stichwort',
  'URL': 'URL',
  'Info': 'Info',
  'User 1': 'Frei 1',
  'User 2': 'Frei 2',
  'User 3': 'Frei 3',
  'Send screening': 'Screening senden',
  'Commands': 'Kommandos',
  'Received': 'Empfangen',
  'Time': 'Zeit',
  'From': 'Von',
  'Command': 'Kommando',
  'Parameter': 'Parameter',
  'Text': 'Text',
  'Other command': 'Anderes Kommando',
  'Send': 'Senden',
  'Levels': 'Pegel',
  'Show levels': 'Pegel zeigen',
  'Hide levels': 'Pegel ausblenden',
  'Event log': 'Ereignisprotokoll',
  'Filter (text in the entry)': 'Filter (Text im Eintrag)',
  'Filter the event log': 'Ereignisprotokoll filtern',
  'level meters': 'Pegel',
  '{0} entries': '{0} Einträge',
  'Keys': 'Tasten',
  'Sound': 'Ton',
  'Sound on': 'Ton an',
  'Sound off': 'Ton aus',
  'free': 'frei',
  'ringing': 'klingelt',
  'ringing (not placed)': 'klingelt (keinem Platz zugeordnet)',
  'ringing at place {0}': 'klingelt an Platz {0}',
  'being screened': 'im Screening',
  'being screened (flagged)': 'im Screening (markiert)',
  'with a screener (not placed)': 'beim Screener (keinem Platz zugeordnet)',
  'with a screener (flagged)': 'beim Screener (markiert)',
  'screened at place {0}': 'gescreent an Platz {0}',
  'screened at place {0} (flagged)': 'gescreent an Platz {0} (markiert)',
  'on hold': 'wartet',
  'ON AIR': 'AUF SENDUNG',
  'state {0}': 'Zustand {0}',
  'not connected': 'nicht verbunden',
  'not connected since {0}': 'nicht verbunden seit {0}',
  'from before the loss': 'von vor dem Verbindungsverlust',
  '(no name)': '(ohne Namen)',
  'rating {0}': 'Bewertung {0}',
  'Connection lost at {0}.': 'Verbindung verloren um {0}.',
  'Trying again in {0} s (try {1}).': 'Neuer Versuch in {0} s ({1}. Versuch).',
  'Trying again now…': 'Neuer Versuch läuft…',
  'Last try: {0}.': 'Letzter Versuch: {0}.',
  'Connect now': 'Jetzt verbinden',
  'Connection regained.': 'Verbindung wiederhergestellt.',
  'Opening {0}…': 'Öffne {0}…',
  'Open: connected, {0}': 'Öffnen: verbunden, {0}',
  'Open failed: {0}': 'Öffnen fehlgeschlagen: {0}',
  'Closed': 'Geschlossen',
  'error {0}': 'Fehler {0}',
  'Connection ended: {0}': 'Verbindung beendet: {0}',
  'the connection thread ended': 'der Verbindungs-Thread endete',
  'closed here': 'hier geschlossen',
  'a send failed': 'ein Senden schlug fehl',
  'a read failed (or the server closed without a word)': 'ein Lesen schlug fehl (oder der Server schloss ohne Nachricht)',
  'the server stopped reading': 'der Server liest nicht mehr',
  'the server closed the connection': 'der Server hat die Verbindung geschlossen',
  'the server no longer answers': 'der Server antwortet nicht mehr',
  'reason {0}': 'Grund {0}',
  '{0} telegrams not confirmed by the server': '{0} Telegramme vom Server nicht bestätigt',
  '1 telegram not confirmed by the server': '1 Telegramm vom Server nicht bestätigt',
  '… and {0} more': '… und {0} weitere',
  'Not confirmed by the server': 'Vom Server nicht bestätigt',
  'Send again': 'Erneut senden',
  'Send all again': 'Alle erneut senden',
  'sent again': 'erneut gesendet',
  'screening for line {0}: {1}': 'Screening für Leitung {0}: {1}',
  'command {0}': 'Kommando {0}',
  '{0} telegrams, sent {1}': '{0} Telegramme, gesendet {1}',
  '{0}, not to be sent again': '{0}, nicht erneut zu senden',
  'Screening for line {0} sent': 'Screening für Leitung {0} gesendet',
  'Not sent: the link is not open': 'Nicht gesendet: keine Verbindung',
  'Sent: {0}': 'Gesendet: {0}',
  'the workstation cannot be reached': 'der Arbeitsplatz ist nicht erreichbar',
  'state of the workstation received': 'Zustand des Arbeitsplatzes erhalten',
  'line {0}: {1}': 'Leitung {0}: {1}',
  'caller id {0}': 'Anrufer-ID {0}',
  'the server has {0} B channels, {1} forwarding lines, {2} VIP lines': 'der Server hat {0} B-Kanäle, {1} Weiterleitungen, {2} VIP-Leitungen',
  '{0} B channels, {1} forwarding lines, {2} VIP lines': '{0} B-Kanäle, {1} Weiterleitungen, {2} VIP-Leitungen',
  'server time {0}': 'Serverzeit {0}',
  'command from {0}: {1}': 'Kommando von {0}: {1}',
  'the server is {0}': 'der Server ist {0}',
  'screener number {0} is used by another desk too': 'die Screener-Nummer {0} nutzt noch ein anderer Platz',
  'the screener number is used by no other desk': 'die Screener-Nummer nutzt kein anderer Platz',
  'used twice: {0}': 'doppelt: {0}',
  'not used by another desk': 'von keinem anderen Platz genutzt',
  'new caller id {0}': 'neue Anrufer-ID {0}',
  'web address for line {0}: {1}': 'Webadresse für Leitung {0}: {1}',
  'the server has not answered for {0} s': 'der Server antwortet seit {0} s nicht',
  'the connection is closed': 'die Verbindung ist geschlossen',
  'the connection to the server is lost': 'die Verbindung zum Server ist verloren',
  '{0} telegrams not confirmed by the server after the close': '{0} Telegramme nach dem Schließen nicht bestätigt',
  'message box: {0}': 'Meldung: {0}',
  'this page fell behind: {0}': 'diese Seite kam nicht mit: {0}',
  'unreadable event: {0}': 'unlesbares Ereignis: {0}',
  'trying to connect again in {0} s': 'neuer Verbindungsversuch in {0} s',
  'the connection is open again': 'die Verbindung ist wieder offen',
  '{0} refused: {1}': '{0} abgelehnt: {1}',
  'earlier': 'früher',
  '(all)': '(alle)',
  '(none)': '(keiner)',
  'Line {0} is ringing': 'Leitung {0} klingelt',
  'Command from {0}: {1}': 'Kommando von {0}: {1}',
  'the date of birth is not a date: {0}': 'das Geburtsdatum ist kein Datum: {0}',
  'Keys of the workstation': 'Tasten des Arbeitsplatzes',
  'This list': 'Diese Liste',
  'Move between lines': 'Zwischen Leitungen wechseln',
  'Take the selected line into the card, to the name': 'Gewählte Leitung in die Karte, zum Namen',
  'Send the card (in the info text: Ctrl+Enter)': 'Karte senden (im Infotext: Strg+Eingabe)',
  'Leave the card, back to the lines': 'Karte verlassen, zurück zu den Leitungen',
  'To the lines': 'Zu den Leitungen',
  'Sound on or off': 'Ton an oder aus',
  'Connect now (while waiting)': 'Jetzt verbinden (beim Warten)',
  'Commands of the station (outside a field; in a field with Alt)': 'Kommandos des Senders (außerhalb eines Feldes; in einem Feld mit Alt)',
  'On air': 'Auf Sendung',
  'Waiting': 'Wartend',
  'nobody on air': 'niemand auf Sendung',
  'no screened caller waiting': 'kein gescreenter Anrufer wartet',
  'Presenter view': 'Moderationsansicht',
  'line': 'Leitung',
  'day': 'TT', 'month': 'MM', 'year': 'JJJJ',
  '(as configured)': '(laut Einstellung)',
  'B channels in use': 'Belegte B-Kanäle',
  'none': 'keiner',
  'channel {0}: line {1}, {2}': 'Kanal {0}: Leitung {1}, {2}',
  '(from before the loss)': '(von vor dem Verbindungsverlust)',
  // The caller history (history.js)
  'called {0} time, last on {1}': '{0}-mal angerufen, zuletzt am {1}',
  'called {0} times, last on {1}': '{0}-mal angerufen, zuletzt am {1}',
  'first call': 'erster Anruf',
  'Note': 'Notiz',
  'mark': 'markieren',
  'Keep note': 'Notiz behalten',
  'Earlier calls': 'Frühere Anrufe',
  'Pre-filled from the last screening on {0}: check it, change what is new, send to confirm':
    'Vorausgefüllt aus der letzten Vorabinfo vom {0}: prüfen, Neues ändern, zum Bestätigen senden',
  'History not saved: {0}': 'Anrufhistorie nicht gespeichert: {0}',
  'write failed': 'Schreiben fehlgeschlagen',
  'History': 'Anrufhistorie',
  '{0} writes failed': '{0} Schreibvorgänge fehlgeschlagen',
  'calls are kept in the caller history': 'Anrufe werden in der Anrufhistorie gehalten',
  'Caller history': 'Anrufhistorie',
  'Number or name (its beginning)': 'Nummer oder Name (Anfang)',
  'Search the caller history': 'Anrufhistorie durchsuchen',
  'Search': 'Suchen',
  'nobody found': 'niemand gefunden',
  'nothing is known of this number': 'zu dieser Nummer ist nichts bekannt',
  'Rang': 'Geklingelt',
  'Screened': 'Vorgesprochen',
  'Ended': 'Beendet',
};

function t(text, ...args) {
  let s = LANG === 'de' && GERMAN[text] !== undefined ? GERMAN[text] : text;
  args.forEach((a, i) => { s = s.split('{' + i + '}').join(String(a)); });
  return s;
}

// The static texts of a page: elements with data-t have their text translated, and
// data-t-placeholder, data-t-label (aria-label) and data-t-title their attribute.
function translatePage(root = document) {
  document.documentElement.lang = LANG;
  root.querySelectorAll('[data-t]').forEach((el) => { el.textContent = t(el.textContent.trim()); });
  for (const [data, attr] of [['tPlaceholder', 'placeholder'], ['tLabel', 'aria-label'], ['tTitle', 'title']])
    root.querySelectorAll('[data-' + data.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase()) + ']')
      .forEach((el) => el.setAttribute(attr, t(el.dataset[data])));
}

// ---- Times and dates: the browser's form, 24 hours --------------------------------------

const CLOCK = new Intl.DateTimeFormat(LOCALE, {hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'});
const DAY = new Intl.DateTimeFormat(LOCALE, {year: 'numeric', month: '2-digit', day: '2-digit'});
const CLOCK_UTC = new Intl.DateTimeFormat(LOCALE, {hour: '2-digit', minute: '2-digit', second: '2-digit',
  hourCycle: 'h23', timeZone: 'UTC'});
const DAY_UTC = new Intl.DateTimeFormat(LOCALE, {year: 'numeric', month: '2-digit', day: '2-digit', timeZone: 'UTC'});

function clockText(when = new Date()) { return CLOCK.format(when); }

// The server's dates are OLE automation dates in its local time: shown as they are.
const OLE_EPOCH = Date.UTC(1899, 11, 30);
function oleToDate(ole) { return new Date(OLE_EPOCH + Math.round(ole * 86400000)); }
function oleValid(ole) { return typeof ole === 'number' && isFinite(ole) && ole !== 0; }
function oleText(ole, withTime = true) {
  if (!oleValid(ole)) return '–';
  const d = oleToDate(ole);
  return withTime ? DAY_UTC.format(d) + ' ' + CLOCK_UTC.format(d) : DAY_UTC.format(d);
}
// The time of day with milliseconds: when a telegram was handed to the link.
function oleClock(ole) {
  if (!oleValid(ole)) return '–';
  const d = oleToDate(ole);
  return CLOCK_UTC.format(d) + '.' + String(d.getUTCMilliseconds()).padStart(3, '0');
}

// The order of day, month and year in the browser's dates, e.g. ['day', 'month', 'year'].
const DATE_ORDER = DAY.formatToParts(new Date(2001, 10, 22)).filter((p) => ['day', 'month', 'year'].includes(p.type))
  .map((p) => p.type);
const DATE_SEPARATOR = (DAY.formatToParts(new Date(2001, 10, 22)).find((p) => p.type === 'literal') || {value: '/'}).value;
// "TT.MM.JJJJ", "DD/MM/YYYY", "MM/DD/YYYY".
const DATE_PATTERN = DATE_ORDER.map((p) => t(p) === p ? {day: 'DD', month: 'MM', year: 'YYYY'}[p] : t(p)).join(DATE_SEPARATOR);

// A date typed in the browser's order ("17.5.1980", "17/05/80"): the OLE date, 0 for an
// empty text, null for one that is not a date.
function typedDateToOle(text) {
  text = text.trim();
  if (!text) return 0;
  const parts = text.split(/[.\/\-\s]+/).filter(Boolean);
  if (parts.length !== 3 || parts.some((p) => !/^\d+$/.test(p))) return null;
  const v = {};
  DATE_ORDER.forEach((name, i) => { v[name] = parseInt(parts[i], 10); });
  if (parts[DATE_ORDER.indexOf('year')].length <= 2) v.year += v.year > (new Date().getFullYear() % 100) ? 1900 : 2000;
  const ms = Date.UTC(v.year, v.month - 1, v.day);
  const d = new Date(ms);
  if (v.year < 1800 || d.getUTCMonth() !== v.month - 1 || d.getUTCDate() !== v.day) return null;
  return (ms - OLE_EPOCH) / 86400000;
}
function oleToTypedDate(ole) { return oleValid(ole) ? DAY_UTC.format(oleToDate(ole)) : ''; }

// ---- Line states ------------------------------------------------------------------------

function lineState(state) {
  const marked = state < 0;
  const s = Math.abs(state);
  let words, kind;
  if (s === 0) { words = t('free'); kind = 'free'; }
  else if (s === 1) { words = t('ringing'); kind = 'ringing'; }
  else if (s === 16) { words = t('ringing (not placed)'); kind = 'ringing'; }
  else if (s >= 17 && s <= 28) { words = t('ringing at place {0}', s - 16); kind = 'ringing'; }
  else if (s === 2) { words = t('being screened'); kind = 'screening'; }
  else if (s === 10) { words = t('being screened (flagged)'); kind = 'screening'; }
  else if (s === 32) { words = t('with a screener (not placed)'); kind = 'screening'; }
  else if (s === 160) { words = t('with a screener (flagged)'); kind = 'screening'; }
  else if (s >= 33 && s <= 44) { words = t('screened at place {0}', s - 32); kind = 'screening'; }
  else if (s >= 161 && s <= 172) { words = t('screened at place {0} (flagged)', s - 160); kind = 'screening'; }
  else if (s === 3) { words = t('on hold'); kind = 'hold'; }
  else if (s === 4) { words = t('ON AIR'); kind = 'onair'; }
  else { words = t('state {0}', s); kind = 'other'; }
  if (marked) words += ' (−)';
  return {words, kind};
}

// ---- The station profile -------------------------------------------------------------------

let PROFILE = {mood: {}, sex: {}, rating: {}, flags: {}, commands: []};
function setProfile(profile) { if (profile && typeof profile === 'object') PROFILE = profile; }

// A label of the profile: a text, or texts by language.
function labelText(label) {
  if (typeof label === 'string') return label;
  if (label && typeof label === 'object') return label[LANG] || label.en || Object.values(label)[0] || '';
  return '';
}
// The words for a number of a section ("mood", "sex", "rating"): its label, or the number.
function profileWord(section, value) {
  const label = (PROFILE[section] || {})[String(value)];
  return label === undefined ? String(value) : labelText(label);
}
function flagWords(flags) {
  const words = [];
  let rest = flags >>> 0;
  for (const [bit, label] of Object.entries(PROFILE.flags || {}))
    if (rest & Number(bit)) { words.push(labelText(label)); rest &= ~Number(bit); }
  if (rest) words.push('0x' + rest.toString(16));
  return words;
}
function profileCommand(number) { return (PROFILE.commands || []).find((c) => c.number === number); }
// A received or sent command in words: "Message (line 3) "text"".
function commandWords(number, param, text) {
  const c = profileCommand(number);
  let words = c ? labelText(c.label) : t('command {0}', number);
  if (c && c.parameters && c.parameters[String(param)] !== undefined) words += ': ' + labelText(c.parameters[String(param)]);
  else if (c && c.parameter) words += ' (' + labelText(c.parameter) + ' ' + param + ')';
  else if (param) words += ' (' + param + ')';
  if (text) words += ' “' + text + '”';
  return words;
}

// ---- The event stream ------------------------------------------------------------------------

// Follows /api/events: handlers.snapshot(state), handlers.event(object), and
// handlers.stream(live) as the stream opens and fails.
function followEvents(handlers) {
  // A name per tab (kept over a reload): a stream that was dropped is told why when it comes back.
  const client = sessionStorage.vexloClient || (sessionStorage.vexloClient = Math.random().toString(36).slice(2));
  const stream = new EventSource('/api/events?client=' + client);
  stream.onopen = () => handlers.stream(true);
  stream.onerror = () => handlers.stream(false);
  stream.addEventListener('snapshot', (e) => handlers.snapshot(JSON.parse(e.data)));
  if (handlers.dropped) stream.addEventListener('dropped', (e) => handlers.dropped(JSON.parse(e.data)));
  if (handlers.droppedEarlier) {
    stream.addEventListener('dropped-earlier', (e) => handlers.droppedEarlier(JSON.parse(e.data)));
  }
  stream.onmessage = (e) => {
    let msg;
    try { msg = JSON.parse(e.data); } catch (err) { if (handlers.unreadable) handlers.unreadable(e.data); return; }
    handlers.event(msg);
  };
  return stream;
}
