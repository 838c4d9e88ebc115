#!/usr/bin/python3
"""The web workstation in a real browser: headless Chromium (driven through
chromedriver by Debian's python3-selenium) against `vexlo web`, a `vexlo sim` that the
test drives step by step through its standard input, and a second workstation
(`vexlo host`) on the same simulator. Everything on 127.0.0.1; every wait has a
deadline; the screenshots stay in the artifacts folder.

    browser_test.py --vexlo build/bin/vexlo --artifacts build/test-artifacts
"""

import argparse
import json
import os
import queue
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
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, text=True, bufsize=1)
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


def start_simulator(vexlo, env):
    """On a free port, which is above 32767 more often than not: the page gives it as it is."""
    sim = Process([vexlo, 'sim', '--listen', '127.0.0.1:0', '--quiet', '--steps-from-stdin'], env, stdin=True)
    line = sim.next_line(timeout=10)
    if not line.startswith('vexlo sim listening on 127.0.0.1:'):
        fail('first line of vexlo sim: ' + line)
    return sim, int(line.rsplit(':', 1)[1])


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


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for arg in ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', '--disable-default-apps', '--mute-audio',
                '--window-size=1280,800', '--user-data-dir=' + profile]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    return webdriver.Chrome(service=Service(executable_path='/usr/bin/chromedriver'), options=options)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--vexlo', required=True)
    parser.add_argument('--artifacts', required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    scratch = tempfile.mkdtemp(prefix='vexlo-browser-')
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, 'config'),
               XDG_DATA_HOME=os.path.join(scratch, 'data'))  # the caller history
    children = []
    driver = None
    try:
        sim, sim_port = start_simulator(args.vexlo, env)
        children.append(sim)
        web = Process([args.vexlo, 'web'], env)
        children.append(web)
        url = web.next_line()
        if not url.startswith('http://127.0.0.1:') or '/?token=' not in url:
            fail('first line of vexlo web: ' + url)
        base = url.split('/?')[0]
        token = url.split('token=', 1)[1]

        # The second workstation: desk B at place 2 of the same screener group.
        desk_b = Process([args.vexlo, 'host'], dict(env, XDG_CONFIG_HOME=os.path.join(scratch, 'config-b')),
                         stdin=True)
        children.append(desk_b)
        desk_b.send(json.dumps({'call': 'SetConnectData2', 'args': ['127.0.0.1', sim_port, 'S1', 255, 2, 0]}))
        desk_b.send(json.dumps({'call': 'Open', 'id': 1}))
        desk_b.wait_line('desk B open', lambda l: '"reply": "Open"' in l and '"result": true' in l)

        driver = start_browser(os.path.join(scratch, 'profile'))
        # The page as a 1280 x 800 screen shows it (the headless window's own frame aside).
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                               {'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False})
        by_id = lambda i: driver.find_element(By.ID, i)
        text_of = lambda i: by_id(i).text

        def fill(element_id, value):
            element = by_id(element_id)
            element.clear()
            element.send_keys(str(value))

        # The page: the token moves into the cookie and out of the address.
        driver.get(url)
        wait_for('the live event stream', lambda: text_of('stream-state') == 'Live')
        if 'token=' in driver.current_url:
            fail('the token stays in the address: ' + driver.current_url)
        wait_for('"Not connected"', lambda: 'Not connected' in text_of('link-state'))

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

        # A call rings on line 2 and goes on air.
        row_state = lambda: driver.find_element(By.CSS_SELECTOR, '#line-2 .state').text
        row_class = lambda: by_id('line-2').get_attribute('class')
        sim.send('call line 2 from 0301-555 callerid 77')
        wait_for('line 2 ringing', lambda: row_state() == 'ringing' and 'st-ringing' in row_class())
        wait_for('the caller on line 2', lambda: driver.find_element(By.CSS_SELECTOR, '#line-2 .number').text == '0301-555')
        if driver.find_element(By.CSS_SELECTOR, '#line-2 .callerid').text != '77':
            fail('caller id on line 2')
        sim.send('screen line 2')
        wait_for('line 2 being screened', lambda: row_state() == 'being screened')
        sim.send('onair line 2')
        wait_for('line 2 on air', lambda: row_state() == 'ON AIR' and 'st-onair' in row_class())

        # The screening card, sent with one click, arrives at desk B.
        info = ('Wants to talk about the new bridge over the river and the traffic it will bring. ' * 6).strip()
        driver.find_element(By.ID, 'line-2').click()
        wait_for('the card for line 2', lambda: by_id('s-line').get_attribute('value') == '2')
        for element_id, value in [('s-name', 'Meier'), ('s-firstname', 'Anna'), ('s-town', 'Köln'),
                                  ('s-zip', '50667'), ('s-street', 'Ringstraße 1'), ('s-district', 'Altstadt'),
                                  ('s-keyword', 'Brücke'), ('s-url', 'https://example.org/anna'),
                                  ('s-rating', 4), ('s-mood', 3), ('s-sex', 2), ('s-user1', 'first time caller')]:
            fill(element_id, value)
        by_id('s-info').send_keys(info)
        driver.execute_script("document.getElementById('s-birthday').value = '1980-05-17';")
        by_id('send-card').click()
        wait_for('the card sent', lambda: 'sent' in text_of('card-result'))
        screening = event_args(desk_b.wait_line('NewScreeningInfo2 at desk B',
                                                lambda l: event_args(l, 'NewScreeningInfo2') is not None),
                               'NewScreeningInfo2')
        expected = {0: 2, 1: 77, 2: '0301-555', 3: 'Meier', 4: 'Anna', 5: 'Köln', 6: 3, 7: 2, 8: info, 10: '50667',
                    11: 'Ringstraße 1', 12: 'Altstadt', 13: 'Brücke', 14: 4, 15: 'https://example.org/anna',
                    16: 'first time caller'}
        for index, value in expected.items():
            if screening[index] != value:
                fail('screening field %d at desk B: %r, expected %r' % (index, screening[index], value))
        if abs(screening[9] - 29358) > 0.001:  # 1980-05-17
            fail('date of birth at desk B: %r' % screening[9])

        # Screening from desk B shows on the line, long texts included.
        desk_b_info = 'Called before about the bridge; ' * 10
        desk_b.send(json.dumps({'call': 'SendScreeningInfo2', 'args': [
            2, 77, '0301-555', 'Meier', 'Anna', 'Köln', 3, 2, desk_b_info, 29358.0, '50667', 'Ringstraße 1',
            'Altstadt', 'Brücke', 5, 'https://example.org/anna', None, None, None, 0]}))
        wait_for('desk B\'s screening on line 2',
                 lambda: 'Anna Meier, Köln · rating 5' in driver.find_element(By.CSS_SELECTOR, '#line-2 .screening-cell summary').text)
        shown = driver.execute_script("return document.querySelector('#line-2 .screening-cell .info').textContent;")
        if shown != desk_b_info.strip():
            fail('info text on line 2: %r' % shown)

        # Commands both ways, with the sending screener in the log.
        fill('cmd-number', 5)
        fill('cmd-param', 3)
        fill('cmd-text', 'Line 2 is on air')
        by_id('send-command').click()
        got = desk_b.wait_line('the command at desk B', lambda l: event_args(l, 'NewCommand') == ['S1', 5, 3, 'Line 2 is on air'])
        desk_b.send(json.dumps({'call': 'SendCommand', 'args': [6, 2, 'Taking line 3']}))
        wait_for('desk B\'s command in the log', lambda: 'Taking line 3' in text_of('command-rows'))
        first_row = [c.text for c in driver.find_elements(By.CSS_SELECTOR, '#command-rows tr:first-child td')]
        if first_row[1:] != ['S1', '6', '2', 'Taking line 3']:
            fail('command log row: %r' % first_row)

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
        wait_for('a bar drawn', lambda: driver.execute_script(
            "return Array.from(document.querySelectorAll('.meter .fill')).some(f => f.style.transform.startsWith('scaleX(0.'));"))

        # A second tab sees the same workstation: the snapshot, then live events.
        first_tab = driver.current_window_handle
        driver.switch_to.new_window('tab')
        driver.get(base + '/')
        wait_for('the second tab live', lambda: text_of('stream-state') == 'Live')
        wait_for('line 2 on air in the second tab', lambda: row_state() == 'ON AIR')
        wait_for('the screening in the second tab', lambda: 'Anna Meier' in driver.find_element(By.CSS_SELECTOR, '#line-2 .screening-cell summary').text)
        if not text_of('link-state').startswith('Connected'):
            fail('second tab: ' + text_of('link-state'))
        sim.send('call line 3 from 089-1234 callerid 88')
        wait_for('line 3 ringing in the second tab', lambda: driver.find_element(By.CSS_SELECTOR, '#line-3 .state').text == 'ringing')
        driver.close()
        driver.switch_to.window(first_tab)
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                               {'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False})
        wait_for('line 3 ringing in the first tab', lambda: driver.find_element(By.CSS_SELECTOR, '#line-3 .state').text == 'ringing')
        time.sleep(0.3)  # let the bars settle into a picture; nothing waits on it
        shot = os.path.join(args.artifacts, 'web-workstation.png')
        driver.save_screenshot(shot)

        # The simulator stops: the loss shows at once, and why.
        sim.stop()
        wait_for('the loss of the connection', lambda: 'CONNECTION LOST' in text_of('link-state'))
        wait_for('the reason of the loss', lambda: 'Connection ended: the server closed the connection' in
                 text_of('open-result'))
        driver.save_screenshot(os.path.join(args.artifacts, 'web-connection-lost.png'))
        if 'st-onair' not in row_class():
            fail('the lines stay as they were last reported')
        if by_id('unconfirmed').is_displayed():
            fail('telegrams unconfirmed after a close notice: ' + text_of('unconfirmed-title'))

        # A server that stops reading (SIGSTOP): screening texts pile up in the buffers
        # until the connection gives up; the panel says why and lists what the server
        # never confirmed.
        stalled, stalled_port = start_simulator(args.vexlo, env)
        children.append(stalled)
        fill('c-port', stalled_port)
        by_id('open-button').click()
        wait_for('the connection to the second simulator',
                 lambda: text_of('link-state').startswith('Connected to 127.0.0.1:%d' % stalled_port))
        stalled.proc.send_signal(signal.SIGSTOP)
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
            if api_call(base, token, 'SendScreeningInfo2', card).get('result') is not True:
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
        driver.save_screenshot(os.path.join(args.artifacts, 'web-unconfirmed.png'))
        stalled.proc.send_signal(signal.SIGCONT)
        stalled.stop()

        # One screen wide at 1280 x 800; one column, nothing cut off, on a narrow window.
        wide = driver.execute_script('return document.documentElement.scrollWidth;')
        if wide > 1280:
            fail('the page is %d px wide at 1280 x 800' % wide)
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                               {'width': 420, 'height': 900, 'deviceScaleFactor': 1, 'mobile': False})
        wait_for('one column on a narrow window', lambda: driver.execute_script(
            "const a = document.getElementById('connection').getBoundingClientRect();"
            "const b = document.getElementById('lines').getBoundingClientRect();"
            "return Math.abs(a.left - b.left) < 2 && b.top >= a.bottom;"))
        narrow = driver.execute_script('return document.documentElement.scrollWidth;')
        if narrow > 420:
            fail('the page is %d px wide on a 420 px window' % narrow)
        driver.save_screenshot(os.path.join(args.artifacts, 'web-narrow.png'))
        # vexlo web ends cleanly at SIGTERM (under a sanitizer: with nothing to report).
        web.stop()
        if web.proc.returncode != 0:
            fail('vexlo web exited with %r: %s' % (web.proc.returncode, ' | '.join(web.stderr[-20:])))
        print('browser test passed; screenshot ' + shot)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        for child in reversed(children):
            child.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
