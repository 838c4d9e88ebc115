#!/usr/bin/python3
"""The web workstation in a real browser, used as a screener and a presenter would:
headless Chromium (driven through chromedriver by Debian's python3-selenium) against
`vexlo web` with a station profile, a `vexlo sim` that the test drives step by step
through its standard input, and a second workstation (`vexlo host`) on the same
simulator. A caller entered from the keyboard only, commands by their keys, the
presenter's view following live, the server's loss and return (lines cleared,
reconnecting by itself, the state rebuilt), a stalled server's unconfirmed telegrams
sent again, German texts and dark mode, and the axe-core checker on both pages.
Everything on 127.0.0.1; every wait has a deadline; the screenshots stay in the
artifacts folder.

    browser_test.py --vexlo build/bin/vexlo --artifacts build/test-artifacts --axe .../axe.min.js
"""

import argparse
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

WAIT = 20.0  # seconds any one expected thing may take


def fail(what):
    raise AssertionError(what)


def wait_for(what, condition, timeout=WAIT):
    """Polls condition() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
        except Exception as e:  # an element being re-rendered, for example
            last = None
            error = e
        if last:
            return last
        time.sleep(0.05)
    fail('timed out waiting for ' + what)


class Process:
    """A child with its standard output read line by line in the background."""

    def __init__(self, args, env, stdin=False):
        # A process group of its own: a child the test stops (SIGSTOP) must not be hung up
        # by the kernel should the test's own group become orphaned.
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, text=True, bufsize=1,
                                     process_group=0)
        self.lines = queue.Queue()
        self.seen = []
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip('\n'))

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line.rstrip('\n'))

    def next_line(self, timeout=WAIT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            fail('no output from ' + self.proc.args[1] + ': ' + ' | '.join(self.stderr))
        self.seen.append(line)
        return line

    def send(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def wait_line(self, what, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        for line in self.seen:
            if predicate(line):
                return line
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            self.seen.append(line)
            if predicate(line):
                return line
        fail('timed out waiting for ' + what + ' from ' + self.proc.args[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_simulator(vexlo, env, port=0):
    """On a free port (above 32767 more often than not: the page gives it as it is), or on
    the port given, as a server that comes back does."""
    sim = Process([vexlo, 'sim', '--listen', '127.0.0.1:%d' % port, '--quiet', '--steps-from-stdin'], env,
                  stdin=True)
    line = sim.next_line(timeout=10)
    if not line.startswith('vexlo sim listening on 127.0.0.1:'):
        fail('first line of vexlo sim: ' + line)
    return sim, int(line.rsplit(':', 1)[1])


def start_web(vexlo, env, *options):
    web = Process([vexlo, 'web'] + list(options), env)
    url = web.next_line()
    if not url.startswith('http://127.0.0.1:') or '/?token=' not in url:
        fail('first line of vexlo web: ' + url)
    return web, url, url.split('/?')[0], url.split('token=', 1)[1]


def event_args(line, name):
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return value.get('args') if value.get('event') == name else None


def api_call(base, token, method, args):
    """One call as a script makes it, with the token as a bearer; the reply object."""
    request = urllib.request.Request(base + '/api/call', data=json.dumps({'call': method, 'args': args}).encode(),
                                     headers={'Authorization': 'Bearer ' + token,
                                              'Content-Type': 'application/json'})
    with urllib.request.urlopen(request, timeout=WAIT) as response:
        return json.loads(response.read())


def start_browser(profile, language='en-US'):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for arg in ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--disable-default-apps', '--mute-audio',
                '--window-size=1280,800', '--user-data-dir=' + profile, '--lang=' + language]:
        options.add_argument(arg)
    options.add_experimental_option('prefs', {'intl.accept_languages': language})
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = webdriver.Chrome(service=Service(executable_path='/usr/bin/chromedriver'), options=options)
    screen(driver, 1280, 800)
    return driver


def screen(driver, width, height):
    """The page as a screen of that size shows it (the headless window's own frame aside)."""
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': False})


def check_accessibility(driver, axe_source, what):
    """axe-core on the page as it is now: no serious or critical violation."""
    driver.execute_script(axe_source)  # through DevTools: the page's script policy does not apply
    result = driver.execute_async_script(
        'const done = arguments[arguments.length - 1];'
        'axe.run(document, {resultTypes: ["violations"]}).then(r => done(r.violations.map(v => ({'
        '  id: v.id, impact: v.impact, help: v.help,'
        '  nodes: v.nodes.slice(0, 5).map(n => n.target.join(" ") + ": " + n.failureSummary)}))),'
        '  e => done([{id: "axe failed", impact: "critical", help: String(e), nodes: []}]));')
    bad = [v for v in result if v['impact'] in ('serious', 'critical')]
    if bad:
        fail('axe-core on %s: %s' % (what, json.dumps(bad, indent=1, ensure_ascii=False)))


# The station profile the test's workstation runs with.
PROFILE = {
    'mood': {'0': {'en': 'not noted', 'de': 'nicht notiert'}, '2': {'en': 'calm', 'de': 'ruhig'},
             '3': {'en': 'nervous', 'de': 'nervös'}},
    'rating': {'0': '–', '3': {'en': '3 good', 'de': '3 gut'}, '4': {'en': '4 very good', 'de': '4 sehr gut'},
               '5': {'en': '5 top', 'de': '5 top'}},
    'flags': {'1': {'en': 'first-time caller', 'de': 'Erstanrufer'}, '4': {'en': 'VIP', 'de': 'VIP'}},
    'commands': [
        {'number': 5, 'label': {'en': 'Message', 'de': 'Nachricht'}, 'key': 'm',
         'parameter': {'en': 'line', 'de': 'Leitung'}, 'text': True},
        {'number': 6, 'label': {'en': 'Taking line', 'de': 'Übernehme Leitung'}, 'key': 't',
         'parameter': {'en': 'line', 'de': 'Leitung'}},
        {'number': 9, 'label': {'en': 'Jingle', 'de': 'Jingle'}, 'key': 'j',
         'parameters': {'1': {'en': 'short', 'de': 'kurz'}, '2': {'en': 'long', 'de': 'lang'}}, 'text': False},
    ],
}


class Page:
    """The one browser, with the shortcuts the steps use."""

    def __init__(self, driver):
        self.driver = driver

    def by_id(self, i):
        return self.driver.find_element(By.ID, i)

    def text_of(self, i):
        return self.by_id(i).text

    def css(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def row_state(self, line):
        return self.css('#line-%d .state' % line).text

    def fill(self, element_id, value):
        element = self.by_id(element_id)
        element.clear()
        element.send_keys(str(value))

    def keys(self, *keys):
        """Typed where the focus is, as a user types."""
        self.driver.switch_to.active_element.send_keys(*keys)

    def focused(self):
        return self.driver.execute_script('return document.activeElement.id;')

    def shot(self, folder, name):
        time.sleep(0.3)  # let animations settle into a picture; nothing waits on it
        self.driver.save_screenshot(os.path.join(folder, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--vexlo', required=True)
    parser.add_argument('--artifacts', required=True)
    parser.add_argument('--axe', required=True, help='axe.min.js of axe-core')
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    if not os.path.isfile(args.axe):
        fail('axe-core is not installed at %s (the test fixture WebWorkstation.AxeCoreSetup runs npm ci)' % args.axe)
    with open(args.axe, encoding='utf-8') as f:
        axe_source = f.read()

    scratch = tempfile.mkdtemp(prefix='vexlo-browser-')
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, 'config'),
               XDG_DATA_HOME=os.path.join(scratch, 'data'))  # the caller history
    profile_file = os.path.join(scratch, 'station.json')
    with open(profile_file, 'w', encoding='utf-8') as f:
        json.dump(PROFILE, f, ensure_ascii=False)
    children = []
    drivers = []
    try:
        sim, sim_port = start_simulator(args.vexlo, env)
        children.append(sim)
        web, url, base, token = start_web(args.vexlo, env, '--profile', profile_file)
        children.append(web)

        # The second workstation: desk B at place 2 of the same screener group.
        desk_b = Process([args.vexlo, 'host'], dict(env, XDG_CONFIG_HOME=os.path.join(scratch, 'config-b')),
                         stdin=True)
        children.append(desk_b)
        desk_b.send(json.dumps({'call': 'SetConnectData2', 'args': ['127.0.0.1', sim_port, 'S1', 255, 2, 0]}))
        desk_b.send(json.dumps({'call': 'Open', 'id': 1}))
        desk_b.wait_line('desk B open', lambda l: '"reply": "Open"' in l and '"result": true' in l)

        driver = start_browser(os.path.join(scratch, 'profile'))
        drivers.append(driver)
        page = Page(driver)
        by_id, text_of, fill, row_state = page.by_id, page.text_of, page.fill, page.row_state

        # The page: the token moves into the cookie and out of the address.
        driver.get(url)
        wait_for('the live event stream', lambda: text_of('stream-state') == 'Live')
        if 'token=' in driver.current_url:
            fail('the token stays in the address: ' + driver.current_url)
        wait_for('"Not connected"', lambda: 'Not connected' in text_of('link-state'))
        wait_for('lines not connected', lambda: row_state(1) == 'not connected')

        # Connect.
        fill('c-address', '127.0.0.1')
        fill('c-port', sim_port)
        fill('c-screener', 'S1')
        fill('c-studio', 255)
        fill('c-place', 1)
        by_id('open-button').click()
        wait_for('the connection', lambda: text_of('link-state').startswith('Connected to 127.0.0.1:%d' % sim_port))
        wait_for('the Open result', lambda: 'Open: connected' in text_of('open-result'))
        wait_for('the constants', lambda: 'B channels' in text_of('server-constants'))
        wait_for('line 1 free', lambda: row_state(1) == 'free')

        # The server's time goes on by itself, in 24 hours.
        first_time = wait_for('the server time', lambda: text_of('server-time') if ':' in text_of('server-time') else '')
        if 'AM' in first_time or 'PM' in first_time:
            fail('12-hour time: ' + first_time)
        wait_for('the server time ticking', lambda: text_of('server-time') != first_time, timeout=5)

        # A call rings on line 2: the row, the title and the banner call for attention.
        row_class = lambda: by_id('line-2').get_attribute('class')
        # Every title the window shows is noted: the flash may be over before a look.
        driver.execute_script(
            "window.titlesSeen = [];"
            "new MutationObserver(() => window.titlesSeen.push(document.title))"
            "  .observe(document.querySelector('title'), {childList: true, characterData: true, subtree: true});")
        sim.send('call line 2 from 0301-555 callerid 77')
        wait_for('line 2 ringing', lambda: row_state(2) == 'ringing' and 'st-ringing' in row_class())
        wait_for('the banner', lambda: by_id('attention').is_displayed() and 'Line 2 is ringing' in text_of('attention'))
        wait_for('the title', lambda: any(t.startswith('● Line 2 is ringing')
                                          for t in driver.execute_script('return window.titlesSeen;')))
        wait_for('the caller on line 2', lambda: page.css('#line-2 .number').text == '0301-555')
        if page.css('#line-2 .callerid').text != '77':
            fail('caller id on line 2')
        sim.send('screen line 2')
        wait_for('line 2 being screened', lambda: row_state(2) == 'being screened')
        sim.send('onair line 2')
        wait_for('line 2 on air', lambda: row_state(2) == 'ON AIR' and 'st-onair' in row_class())

        # The caller entered from the keyboard only: L to the lines, down to line 2,
        # Enter takes it into the card with the focus on the name; Tab on, choices by
        # their first letters, the date of birth as the browser's language writes it,
        # Enter sends.
        driver.find_element(By.TAG_NAME, 'h1').click()
        page.keys('l')
        wait_for('the focus on line 1', lambda: page.focused() == 'line-1')
        page.keys(Keys.ARROW_DOWN)
        wait_for('the focus on line 2', lambda: page.focused() == 'line-2')
        page.keys(Keys.ENTER)
        wait_for('the name field', lambda: page.focused() == 's-name')
        if by_id('s-line').get_attribute('value') != '2' or by_id('s-number').get_attribute('value') != '0301-555':
            fail('the card for line 2: line %r, number %r' % (by_id('s-line').get_attribute('value'),
                                                             by_id('s-number').get_attribute('value')))
        info = ('Wants to talk about the new bridge over the river and the traffic it will bring. ' * 6).strip()
        for value in ['Meier', 'Anna', 'Köln', '50667', 'Ringstraße 1', 'Altstadt']:
            page.keys(value, Keys.TAB)
        page.keys('05/17/1980', Keys.TAB)   # en-US: month/day/year
        page.keys('n', Keys.TAB)             # mood: nervous
        page.keys(Keys.TAB)                  # sex: as it is
        page.keys('4', Keys.TAB)             # rating: 4 very good
        page.keys('Brücke', Keys.TAB, 'https://example.org/anna', Keys.TAB)
        page.keys(Keys.SPACE, Keys.TAB, Keys.TAB)  # flags: first-time caller
        page.keys(info, Keys.TAB)
        page.keys('first time caller', Keys.ENTER)
        wait_for('the card sent', lambda: 'Screening for line 2 sent' in text_of('card-result'))
        screening = event_args(desk_b.wait_line('NewScreeningInfo2 at desk B',
                                                lambda l: event_args(l, 'NewScreeningInfo2') is not None),
                               'NewScreeningInfo2')
        expected = {0: 2, 1: 77, 2: '0301-555', 3: 'Meier', 4: 'Anna', 5: 'Köln', 6: 3, 7: 0, 8: info, 10: '50667',
                    11: 'Ringstraße 1', 12: 'Altstadt', 13: 'Brücke', 14: 4, 15: 'https://example.org/anna',
                    16: 'first time caller', 19: 1}
        for index, value in expected.items():
            if screening[index] != value:
                fail('screening field %d at desk B: %r, expected %r' % (index, screening[index], value))
        if abs(screening[9] - 29358) > 0.001:  # 1980-05-17
            fail('date of birth at desk B: %r' % screening[9])
        # A date that is none is not sent.
        by_id('s-birthday').clear()
        by_id('s-birthday').send_keys('31/02/1980', Keys.ENTER)
        wait_for('the date refused', lambda: 'not a date' in text_of('card-result'))
        if by_id('s-birthday').get_attribute('aria-invalid') != 'true':
            fail('the wrong date is not marked')
        page.keys(Keys.ESCAPE)
        wait_for('back on the lines', lambda: page.focused() == 'line-2')

        # Screening from desk B shows on the line, and in the card when the line is selected.
        desk_b_info = 'Called before about the bridge; ' * 10
        desk_b.send(json.dumps({'call': 'SendScreeningInfo2', 'args': [
            2, 77, '0301-555', 'Meier', 'Anna', 'Köln', 2, 2, desk_b_info, 29358.0, '50667', 'Ringstraße 1',
            'Altstadt', 'Brücke', 5, 'https://example.org/anna', None, None, None, 4]}))
        wait_for('desk B\'s screening on line 2',
                 lambda: 'Anna Meier, Köln · rating 5' in page.css('#line-2 .screening-cell summary').text)
        shown = driver.execute_script("return document.querySelector('#line-2 .screening-cell .info').textContent;")
        if shown != desk_b_info.strip():
            fail('info text on line 2: %r' % shown)
        page.keys(Keys.ARROW_UP)
        page.keys(Keys.ARROW_DOWN)
        try:
            wait_for('desk B\'s screening in the card', lambda: by_id('s-info').get_attribute('value') == desk_b_info.strip()
                     and by_id('s-birthday').get_attribute('value') == '05/17/1980')
        except AssertionError:
            fail('desk B\'s screening in the card: info %r, born %r' % (by_id('s-info').get_attribute('value')[:40],
                                                                      by_id('s-birthday').get_attribute('value')))
        if driver.execute_script("const s = document.getElementById('s-rating'); return s.options[s.selectedIndex].text;") != '5 top':
            fail('the rating in the card')

        # Commands by their keys, and their labels both ways.
        page.keys('m')
        desk_b.wait_line('command 5 by its key at desk B', lambda l: event_args(l, 'NewCommand') == ['S1', 5, 2, ''])
        wait_for('the command sent', lambda: 'Message (line 2)' in text_of('command-result'))
        desk_b.send(json.dumps({'call': 'SendCommand', 'args': [6, 3, 'Taking line 3']}))
        wait_for('desk B\'s command at the top', lambda: 'Taking line (line 3)' in
                 page.css('#command-rows tr:first-child').text)
        first_row = [c.text for c in driver.find_elements(By.CSS_SELECTOR, '#command-rows tr:first-child td')]
        if first_row[1:] != ['S1', 'Taking line (line 3)', 'Taking line 3'] or ':' not in first_row[0]:
            fail('command row: %r' % first_row)
        wait_for('the command in the banner', lambda: 'Command from S1: Taking line (line 3)' in text_of('attention'))
        desk_b.send(json.dumps({'call': 'SendCommand', 'args': [9, 2, '']}))
        wait_for('a parameter in words', lambda: 'Jingle: long' in page.css('#command-rows tr:first-child').text)
        # S switches the sound on (a Web Audio context, made at that key) and off again.
        page.keys('s')
        wait_for('the sound on', lambda: by_id('sound-button').get_attribute('aria-pressed') == 'true' and
                 driver.execute_script('return !!audio && audio.state !== "closed";'))
        page.keys('s')
        wait_for('the sound off', lambda: by_id('sound-button').get_attribute('aria-pressed') == 'false')
        # The keys are listed on the page.
        page.keys('?')
        wait_for('the list of keys', lambda: by_id('keys').is_displayed() and 'Jingle (9)' in text_of('keys'))
        page.shot(args.artifacts, 'web-keys.png')
        page.keys(Keys.ESCAPE)
        wait_for('the list closed', lambda: not by_id('keys').is_displayed())

        # The event log in words.
        log = text_of('log-rows')
        for words in ['line 2: ON AIR, 0301-555 (caller id 77)', 'the server has 30 B channels',
                      'command from S1: Taking line (line 3) “Taking line 3”']:
            if words not in log:
                fail('not in the event log: %r' % words)
        if 'KonstantenInfo [' in log or 'SetLineInfo' in log:
            fail('raw events in the log')

        # Level meters: added with the control's own call, the bars move.
        by_id('meter-button').click()
        wait_for('the meter registered', lambda: text_of('meter-button') == 'Hide levels')
        seen = set()

        def levels_moving():
            values = driver.execute_script(
                "return Array.from(document.querySelectorAll('.meter')).map(m => m.dataset.level || '');")
            seen.add(tuple(values))
            return len(seen) >= 4 and any(v not in ('', '-126') for v in values)
        wait_for('the level bars moving', levels_moving)

        # The presenter's view in a second tab: the caller on air, then a screened caller
        # waiting, live.
        first_tab = driver.current_window_handle
        driver.switch_to.new_window('tab')
        screen(driver, 1280, 800)
        driver.get(base + '/host')
        wait_for('the presenter\'s view live', lambda: text_of('stream-state') == 'Live')
        wait_for('line 2 on air for the presenter', lambda: 'Anna Meier' in page.css('#onair .caller').text)
        on_air = page.css('#onair .caller').text
        for words in ['Köln', 'Brücke', '★★★★★', 'Called before about the bridge']:
            if words not in on_air:
                fail('the presenter\'s on-air card lacks %r: %r' % (words, on_air))
        sim.send('call line 3 from 089-1234 callerid 88')
        sim.send('screen line 3')
        sim.send('hold line 3')
        desk_b.send(json.dumps({'call': 'SendScreeningInfo2', 'args': [
            3, 88, '089-1234', 'Huber', 'Sepp', 'München', 2, 2, 'About the football match on Sunday.', 0, '',
            '', 'Schwabing', 'Fußball', 3, '', None, None, None, 0]}))
        wait_for('the waiting caller for the presenter', lambda: 'Sepp Huber' in text_of('waiting'))
        if 'Fußball' not in text_of('waiting') or 'München, Schwabing' not in text_of('waiting'):
            fail('the waiting caller: ' + text_of('waiting'))
        page.shot(args.artifacts, 'web-presenter.png')
        check_accessibility(driver, axe_source, '/host')
        screen(driver, 420, 800)  # a tablet held upright, or a narrow window
        wait_for('the presenter\'s view narrow', lambda: driver.execute_script(
            'return document.documentElement.scrollWidth;') <= 420)
        page.shot(args.artifacts, 'web-presenter-narrow.png')
        screen(driver, 1280, 800)
        sim.send('screen line 3')  # taken back by a screener: no longer waiting
        wait_for('the caller no longer waiting', lambda: 'Sepp Huber' not in text_of('waiting'))
        sim.send('hold line 3')
        wait_for('the caller waiting again', lambda: 'Sepp Huber' in text_of('waiting'))
        driver.close()
        driver.switch_to.window(first_tab)
        screen(driver, 1280, 800)
        wait_for('line 3 on hold', lambda: row_state(3) == 'on hold')
        page.shot(args.artifacts, 'web-workstation.png')
        check_accessibility(driver, axe_source, '/')

        # The same workstation in German and dark, as the system would set it.
        german = start_browser(os.path.join(scratch, 'profile-de'), 'de-DE')
        drivers.append(german)
        german.execute_cdp_cmd('Emulation.setEmulatedMedia',
                               {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        de = Page(german)
        german.get(url)
        wait_for('the German page live', lambda: de.text_of('stream-state') == 'Live')
        wait_for('German line states', lambda: de.row_state(2) == 'AUF SENDUNG' and de.row_state(3) == 'wartet')
        for element_id, words in [('lines-title', 'Leitungen'), ('open-button', 'Öffnen'),
                                  ('send-card', 'Screening senden'), ('history-title', 'Anrufhistorie'),
                                  ('history-state', 'Anrufhistorie')]:
            if de.text_of(element_id) != words:
                fail('German text of %s: %r' % (element_id, de.text_of(element_id)))
        if german.execute_script('return document.documentElement.lang;') != 'de':
            fail('the page\'s language')
        if 'Übernehme Leitung (Leitung 3)' not in de.text_of('command-rows'):
            fail('the profile\'s German labels: ' + de.text_of('command-rows'))
        times = [c.text for c in german.find_elements(By.CSS_SELECTOR, '#command-rows td:first-child')]
        if not times or not all(re.fullmatch(r'\d\d:\d\d:\d\d', x) for x in times):
            fail('the commands\' times in a tab opened later: %r' % times)
        de.css('#line-2').click()
        wait_for('a German date of birth', lambda: de.by_id('s-birthday').get_attribute('value') == '17.05.1980')
        if german.execute_script("return typedDateToOle('17.5.1980');") != 29358:
            fail('a German date typed')
        background = german.execute_script('return getComputedStyle(document.body).backgroundColor;')
        if background != 'rgb(11, 17, 25)':
            fail('dark mode: the background is ' + background)
        de.shot(args.artifacts, 'web-workstation-de-dark.png')
        check_accessibility(german, axe_source, '/ in German and dark')
        # The printed address with #host: the token goes into the cookie, the page on
        # to the presenter's view.
        german.get(url + '#host')
        wait_for('the presenter\'s view by #host', lambda: german.current_url == base + '/host')
        wait_for('the German presenter\'s view', lambda: de.text_of('onair-title').upper() == 'AUF SENDUNG')
        de.shot(args.artifacts, 'web-presenter-de-dark.png')
        check_accessibility(german, axe_source, '/host in German and dark')
        german.quit()
        drivers.remove(german)

        # The server goes away: every line says so with the time, the screenings are
        # marked stale, and the workstation tries again by itself with a countdown.
        sim.stop()
        wait_for('the loss of the connection', lambda: 'CONNECTION LOST' in text_of('link-state'))
        wait_for('the reason of the loss', lambda: 'Connection ended: the server closed the connection' in
                 text_of('open-result'))
        wait_for('every line not connected', lambda: all(
            row_state(n).startswith('not connected since ') for n in range(1, 17)))
        if 'st-onair' in row_class():
            fail('line 2 keeps its state after the loss')
        # The row is drawn anew as the loss comes in: read it until it says so.
        wait_for('the screening of line 2 marked stale',
                 lambda: 'from before the loss' in page.css('#line-2 .screening-cell summary').text)
        wait_for('the countdown', lambda: by_id('reconnect').is_displayed() and
                 'Trying again in' in text_of('reconnect-text'))
        wait_for('a failed try', lambda: 'Last try: error' in text_of('reconnect-text'))
        page.shot(args.artifacts, 'web-connection-lost.png')
        if by_id('unconfirmed').is_displayed():
            fail('telegrams unconfirmed after a close notice: ' + text_of('unconfirmed-title'))
        # Back on the same port once the pause has grown to 8 s; "Connect now" does not
        # wait for it (on a machine so slow that the pause ran out meanwhile, the
        # workstation has opened by itself already).
        wait_for('the fourth try ahead', lambda: '(try 4)' in text_of('reconnect-text'), timeout=WAIT + 10)
        sim, _ = start_simulator(args.vexlo, env, sim_port)
        children.append(sim)
        if by_id('reconnect').is_displayed():
            by_id('reconnect-now').click()
        wait_for('the connection regained', lambda: text_of('link-state').startswith('Connected to'))
        wait_for('the countdown gone', lambda: not by_id('reconnect').is_displayed())
        wait_for('the lines rebuilt', lambda: row_state(2) == 'free' and row_state(1) == 'free')
        wait_for('the constants again', lambda: 'B channels' in text_of('server-constants'))
        sim.send('call line 4 from 0221-999 callerid 99')
        wait_for('a new call after the return', lambda: row_state(4) == 'ringing')
        # And by itself, without "now": the server goes and comes back.
        sim.stop()
        wait_for('the second loss', lambda: 'CONNECTION LOST' in text_of('link-state'))
        sim, _ = start_simulator(args.vexlo, env, sim_port)
        children.append(sim)
        wait_for('the connection regained by itself', lambda: text_of('link-state').startswith('Connected to'),
                 timeout=30)

        # A server that stops reading (SIGSTOP), on a workstation that leaves reconnecting
        # to the user: screening texts pile up in the buffers until the connection gives
        # up; the panel says why, lists what the server never confirmed, and sends it
        # again once the user has opened the connection to a server that reads.
        web_b, url_b, base_b, token_b = start_web(args.vexlo, env, '--no-reconnect')
        children.append(web_b)
        driver.get(url_b)
        wait_for('the second workstation live', lambda: text_of('stream-state') == 'Live')
        stalled, stalled_port = start_simulator(args.vexlo, env)
        children.append(stalled)
        fill('c-port', stalled_port)
        by_id('open-button').click()
        wait_for('the connection to the second simulator',
                 lambda: text_of('link-state').startswith('Connected to 127.0.0.1:%d' % stalled_port))
        stalled.proc.send_signal(signal.SIGSTOP)
        # The liveness check (5 s quiet, 15 s to give up) warns before anything is lost.
        wait_for('"server not answering"', lambda: by_id('answer-state').is_displayed() and
                 'Server not answering for 5 s' in text_of('answer-state'), timeout=12)
        if 'Connected to' not in text_of('link-state'):
            fail('the connection ended before the warning: ' + text_of('link-state'))
        page.shot(args.artifacts, 'web-not-answering.png')
        # The longest info text a card carries: 256 ScreeningText telegrams of 200 bytes.
        long_info = ('The line went quiet. ' * 2500)[:51200]
        card = [1, 0, '', 'Stalled', '', '', 0, 0, long_info, 0, '', '', '', '', 0, '', None, None, None, 0]
        # A little more than the buffers of a loopback connection take here (about 4 MB)
        # and less than the send queue takes on top: the write waits out its 5 s. If the
        # connection still stands after that (larger buffers), more until the queue
        # overruns; the kernel's own time-out (20 s) would end it too.
        for calls in range(200):
            if 'CONNECTION LOST' in text_of('link-state'):
                break
            if api_call(base_b, token_b, 'SendScreeningInfo2', card).get('result') is not True:
                break
            if calls == 70:
                try:
                    wait_for('the stalled connection to give up', lambda: 'CONNECTION LOST' in text_of('link-state'),
                             timeout=8)
                except AssertionError:
                    pass
        wait_for('the loss of the stalled connection', lambda: 'CONNECTION LOST' in text_of('link-state'), timeout=30)
        # The liveness check (on in vexlo web) may give up on the stopped server first.
        stall_reasons = ['the server stopped reading', 'a send failed', 'a read failed',
                         'the server no longer answers']
        try:
            wait_for('the reason of the stall', lambda: any(r in text_of('open-result') for r in stall_reasons))
        except AssertionError:
            fail('the reason of the stall: ' + text_of('open-result'))
        # After the liveness check's own close the account follows once that close has
        # given up writing to the stopped server (its 5 s write time-out, then 1 s).
        wait_for('the unconfirmed telegrams', lambda: by_id('unconfirmed').is_displayed()
                 and 'not confirmed by the server' in text_of('unconfirmed-title'), timeout=20)
        by_id('unconfirmed-title').click()  # unfolds the list
        wait_for('the list of them', lambda: 'ScreeningText' in text_of('unconfirmed-rows'))
        wait_for('the card to send again', lambda: 'screening for line 1: Stalled' in text_of('resend-rows'))
        if by_id('reconnect').is_displayed():
            fail('--no-reconnect: the page counts down')
        page.shot(args.artifacts, 'web-unconfirmed.png')
        stalled.proc.send_signal(signal.SIGCONT)
        stalled.stop()
        fresh, fresh_port = start_simulator(args.vexlo, env)
        children.append(fresh)
        fill('c-port', fresh_port)
        by_id('open-button').click()
        wait_for('the connection to a server that reads',
                 lambda: text_of('link-state').startswith('Connected to 127.0.0.1:%d' % fresh_port))
        send_again = driver.find_elements(By.CSS_SELECTOR, '#resend-rows .resend-button')
        if not send_again:
            fail('no "Send again" after the reconnect: ' + text_of('resend'))
        send_again[0].click()
        wait_for('the card sent again', lambda: driver.find_elements(By.CSS_SELECTOR, '#resend-rows .resend-button')[0]
                 .text == 'sent again')
        if len(send_again) > 1:
            by_id('resend-all').click()
            # Each group is one call made again, one after the other: a slow build (the
            # sanitizers') takes a while for some tens of them.
            try:
                wait_for('all of them sent again', lambda: all(
                    b.text == 'sent again' for b in driver.find_elements(By.CSS_SELECTOR, '#resend-rows .resend-button')),
                    timeout=WAIT + 2.0 * len(send_again))
            except AssertionError:
                fail('not all sent again: %r; the connection: %r, %r' %
                     (text_of('resend-rows'), text_of('link-state'), text_of('open-result')))
            wait_for('"Send all again" gone', lambda: not by_id('resend-all').is_displayed())

        # One screen wide at 1280 x 800; one column, nothing cut off, on a narrow window.
        wide = driver.execute_script('return document.documentElement.scrollWidth;')
        if wide > 1280:
            fail('the page is %d px wide at 1280 x 800' % wide)
        screen(driver, 420, 900)
        wait_for('one column on a narrow window', lambda: driver.execute_script(
            "const a = document.getElementById('connection').getBoundingClientRect();"
            "const b = document.getElementById('lines').getBoundingClientRect();"
            "return Math.abs(a.left - b.left) < 2 && b.top >= a.bottom;"))
        narrow = driver.execute_script('return document.documentElement.scrollWidth;')
        if narrow > 420:
            fail('the page is %d px wide on a 420 px window' % narrow)
        page.shot(args.artifacts, 'web-narrow.png')
        # vexlo web ends cleanly at SIGTERM (under a sanitizer: with nothing to report).
        for w in (web, web_b):
            w.stop()
            if w.proc.returncode != 0:
                fail('vexlo web exited with %r: %s' % (w.proc.returncode, ' | '.join(w.stderr[-20:])))
        print('browser test passed; screenshots in ' + args.artifacts)
        return 0
    except BaseException:
        for n, d in enumerate(drivers):  # what the page showed when it went wrong
            try:
                d.save_screenshot(os.path.join(args.artifacts, 'web-failure-%d.png' % n))
            except Exception:
                pass
        raise
    finally:
        for d in drivers:
            d.quit()
        for child in reversed(children):
            child.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
