#!/usr/bin/python3
"""The caller history of the web workstation in a real browser (headless Chromium
through chromedriver), against `vexlo web` with a history file in a temporary folder
and a `vexlo sim` driven step by step: a number that rings again shows what is known
of it on its row and in the card, the card is pre-filled from the last screening and
marked until changed or sent, a note with a mark makes the row stand out, the search
finds the caller and the caller's page lists the earlier calls. A history that cannot
be written is shown on the page while the workstation goes on. Everything on
127.0.0.1; every wait has a deadline.

    history_browser_test.py --vexlo build/bin/vexlo --artifacts build/test-artifacts
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import Process, api_call, fail, start_browser, start_simulator, wait_for  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402


def start_web(vexlo, env, extra):
    web = Process([vexlo, 'web', '--no-liveness'] + extra, env)
    url = web.next_line()
    if not url.startswith('http://127.0.0.1:') or '/?token=' not in url:
        fail('first line of vexlo web: ' + url)
    return web, url, url.split('/?')[0], url.split('token=', 1)[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--vexlo', required=True)
    parser.add_argument('--artifacts', required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)

    scratch = tempfile.mkdtemp(prefix='vexlo-history-browser-')
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, 'config'),
               XDG_DATA_HOME=os.path.join(scratch, 'data'))
    children = []
    driver = None
    try:
        sim, sim_port = start_simulator(args.vexlo, env)
        children.append(sim)
        web, url, base, token = start_web(args.vexlo, env, [])
        children.append(web)
        if api_call(base, token, 'SetConnectData2', ['127.0.0.1', sim_port, 'S1', 255, 1, 0]).get('error'):
            fail('SetConnectData2')
        if api_call(base, token, 'Open', []).get('result') is not True:
            fail('Open')

        driver = start_browser(os.path.join(scratch, 'profile'))
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                               {'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False})
        by_id = lambda i: driver.find_element(By.ID, i)
        text_of = lambda i: by_id(i).text
        css = lambda selector: driver.find_element(By.CSS_SELECTOR, selector)
        classes = lambda i: by_id(i).get_attribute('class') or ''

        def fill(element_id, value):
            element = by_id(element_id)
            if element.tag_name == 'select':  # mood, sex and rating are the profile's choices
                Select(element).select_by_value(str(value))
                return
            element.clear()
            element.send_keys(str(value))

        driver.get(url)
        wait_for('the live event stream', lambda: text_of('stream-state') == 'Live')
        wait_for('the connection', lambda: text_of('link-state').startswith('Connected'))
        if by_id('history-state').text != 'History':
            fail('history badge: ' + by_id('history-state').text)

        # First call of the number: nothing known yet; screened with a card.
        sim.send('call line 2 from 0301-555 callerid 77')
        wait_for('line 2 ringing', lambda: css('#line-2 .state').text == 'ringing')
        if driver.find_elements(By.CSS_SELECTOR, '#line-2 .history-known'):
            fail('an unknown number shows as known: ' + css('#line-2 .history-known').text)
        by_id('line-2').click()
        wait_for('the card for line 2', lambda: by_id('s-number').get_attribute('value') == '0301-555')
        for element_id, value in [('s-name', 'Meier'), ('s-firstname', 'Anna'), ('s-town', 'Köln'),
                                  ('s-rating', 2), ('s-keyword', 'Brücke'), ('s-info', 'About the bridge, "again"')]:
            fill(element_id, value)
        by_id('send-card').click()
        wait_for('the card sent', lambda: 'sent' in text_of('card-result'))
        sim.send('screen line 2')
        wait_for('line 2 being screened', lambda: css('#line-2 .state').text == 'being screened')
        sim.send('hangup line 2')
        wait_for('line 2 free', lambda: css('#line-2 .state').text == 'free')

        # The same number rings again on line 3: its row says what is known.
        fill('s-name', '')  # a card not begun
        sim.send('call line 3 from 0301-555 callerid 78')
        wait_for('line 3 ringing', lambda: css('#line-3 .state').text == 'ringing')
        known = wait_for('what is known on the row of line 3', lambda: css('#line-3 .history-known').text)
        if not known.startswith('called 1 time, last on ') or not known.endswith(', rating 2'):
            fail('row of line 3: %r' % known)

        # The card: the summary, and the fields of the last screening, marked.
        by_id('line-3').click()
        wait_for('the card for line 3', lambda: by_id('s-line').get_attribute('value') == '3')
        if not by_id('history-card').is_displayed() or not text_of('history-card-summary').startswith('called 1 time'):
            fail('the card\'s summary: %r' % text_of('history-card-summary'))
        wait_for('the card pre-filled', lambda: by_id('s-name').get_attribute('value') == 'Meier')
        for element_id, value in [('s-firstname', 'Anna'), ('s-town', 'Köln'), ('s-rating', '2'),
                                  ('s-keyword', 'Brücke'), ('s-info', 'About the bridge, "again"')]:
            if by_id(element_id).get_attribute('value') != value:
                fail('pre-filled %s: %r' % (element_id, by_id(element_id).get_attribute('value')))
        if 'prefilled' not in classes('s-name') or 'prefilled' not in classes('s-town'):
            fail('pre-filled fields are not marked')
        if not text_of('history-prefill').startswith('Pre-filled from the last screening on '):
            fail('pre-fill notice: %r' % text_of('history-prefill'))
        driver.save_screenshot(os.path.join(args.artifacts, 'web-history-prefill.png'))
        # A changed field is the screener's; sending confirms the rest.
        fill('s-town', 'Bonn')
        if 'prefilled' in classes('s-town') or 'prefilled' not in classes('s-name'):
            fail('the marks after a change: town %r, name %r' % (classes('s-town'), classes('s-name')))
        by_id('send-card').click()
        wait_for('the second card sent', lambda: 'sent' in text_of('card-result') and '3' in text_of('card-result'))
        wait_for('the marks gone once sent', lambda: not driver.find_elements(By.CSS_SELECTOR, '#card-form .prefilled'))

        # A note with a mark: the row stands out, in every tab.
        fill('history-note', 'prank caller')
        by_id('history-mark').click()
        by_id('history-note-save').click()
        wait_for('the row marked', lambda: 'history-marked' in classes('line-3'))

        # The search, and the caller's page with both calls.
        fill('history-search', 'mei')
        by_id('history-search-form').submit()
        result = wait_for('a search result', lambda: css('#history-results li').text)
        if '0301-555' not in result or 'Anna Meier' not in result or 'prank caller' not in result:
            fail('search result: %r' % result)
        css('#history-results li button').click()
        wait_for('the caller\'s page', lambda: len(driver.find_elements(By.CSS_SELECTOR, '#history-caller tbody tr')) == 2)
        rows = [r.text for r in driver.find_elements(By.CSS_SELECTOR, '#history-caller tbody tr')]
        if 'Bonn' in rows[0] or 'Anna Meier' not in rows[0] or 'Anna Meier' not in rows[1]:
            fail('caller\'s page rows: %r' % rows)
        if by_id('history-caller-note').get_attribute('value') != 'prank caller':
            fail('note on the caller\'s page')
        driver.save_screenshot(os.path.join(args.artifacts, 'web-history-caller.png'))

        # A reload gets it all from the snapshot.
        driver.refresh()
        wait_for('the live event stream again', lambda: text_of('stream-state') == 'Live')
        wait_for('the row known after a reload', lambda: css('#line-3 .history-known').text.startswith('called 1 time'))
        if 'history-marked' not in classes('line-3'):
            fail('the mark after a reload')
        web.stop()
        if web.proc.returncode != 0:
            fail('vexlo web exited with %r: %s' % (web.proc.returncode, ' | '.join(web.stderr[-20:])))

        # A history that cannot be written: said on the page, the workstation works on.
        blocked = os.path.join(scratch, 'not-a-folder')
        with open(blocked, 'w') as f:
            f.write('x')
        broken, url, base, token = start_web(args.vexlo, env, ['--history-file', os.path.join(blocked, 'h.db')])
        children.append(broken)
        driver.get(url)
        wait_for('the live event stream of the second workstation', lambda: text_of('stream-state') == 'Live')
        wait_for('the history\'s failure shown', lambda: text_of('history-state').startswith('History not saved: '))
        if 'badge-bad' not in classes('history-state'):
            fail('the failure badge: ' + classes('history-state'))
        if api_call(base, token, 'SetConnectData2', ['127.0.0.1', sim_port, 'S1', 255, 1, 0]).get('error'):
            fail('SetConnectData2 on the second workstation')
        if api_call(base, token, 'Open', []).get('result') is not True:
            fail('Open on the second workstation')
        sim.send('call line 4 from 0301-555 callerid 79')
        wait_for('line 4 ringing on the second workstation', lambda: css('#line-4 .state').text == 'ringing')
        if driver.find_elements(By.CSS_SELECTOR, '#line-4 .history-known'):
            fail('a history that cannot be opened knows a number')
        driver.save_screenshot(os.path.join(args.artifacts, 'web-history-failing.png'))
        if any('0301' in line or 'Meier' in line for line in web.stderr + broken.stderr):
            fail('a number or a name in the log: %r' % (web.stderr + broken.stderr))
        print('history browser test passed')
        return 0
    finally:
        if driver is not None:
            driver.quit()
        for child in reversed(children):
            child.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
