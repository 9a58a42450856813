// The board console in headless Chromium: the page on a private virtual
// board, each view used as a user would, with screenshots into the build tree.
//   node console_browser_test.js BOARDCTL VBOARD OUTDIR
'use strict';

const { chromium } = require('playwright-core');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const [boardctl, vboard, outDir] = process.argv.slice(2);
const item = 'CPU Load-line Calibration';

function fail(message) {
  throw new Error(message);
}

async function startServer(board, tokenFile) {
  const server = spawn(boardctl, ['--board', board, 'serve', '--listen', '127.0.0.1:0', '--token-file', tokenFile],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: server.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('boardctl serve printed no address')), 10000);
    lines.on('line', (line) => {
      const m = line.match(/^open (http:\/\/\S+)$/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    server.on('exit', (code) => reject(new Error(`boardctl serve ended with ${code}`)));
  });
  return { server, url };
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'console-browser-'));
  const board = path.join(dir, 'board');
  execFileSync(vboard, ['--board', board, 'create']);
  const image = path.join(dir, 'new.img');
  const capsule = path.join(dir, 'new.cap');
  execFileSync(vboard, ['--board', board, 'image', '--change-all', image]);
  execFileSync(vboard, ['--board', board, 'capsule', '--from', image, capsule]);
  // An update killed part way: the page shows the interrupted state, and its
  // own update with the same capsule completes it.
  const hook = process.env.FWFLASH_SIGNAL_HOOK;
  if (hook) {
    try {
      execFileSync(hook, ['--board', board, '--progress=none', 'update', capsule],
        { env: { ...process.env, FWFLASH_TEST_SIGNAL_AT_WRITE: '40:9' }, stdio: 'ignore' });
      throw new Error('the killed update ran to its end');
    } catch (e) {
      if (e.status !== null && e.signal !== 'SIGKILL' && e.status !== 137) throw e;
    }
  }

  const { server, url } = await startServer(board, path.join(dir, 'token'));
  const base = new URL(url).origin;
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  const step = (name) => console.log(`- ${name}`);
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
    const page = await context.newPage();
    const external = [];
    page.on('request', (r) => { if (!r.url().startsWith(base)) external.push(r.url()); });

    step('a wrong token is refused');
    const refusedPage = await page.goto(`${base}/?token=${'0'.repeat(64)}`);
    if (refusedPage.status() !== 401) fail(`a wrong token answered ${refusedPage.status()}`);
    await page.locator('#refused').waitFor({ state: 'visible' });
    if (!/Refused/.test(await page.locator('#refused').textContent())) fail('no refusal shown');
    await page.screenshot({ path: path.join(outDir, 'refused.png') });

    step('the address with the token opens the page');
    await page.goto(url);
    if (new URL(page.url()).search !== '') fail('the token stayed in the address bar');
    const cookies = await context.cookies();
    const cookie = cookies.find((c) => c.name === 'boardctl_token');
    if (!cookie || cookie.sameSite !== 'Strict' || !cookie.httpOnly) fail(`cookie ${JSON.stringify(cookie)}`);

    step('a sensor chart gains points');
    const card = page.locator('#sensor-charts .card').first();
    await card.waitFor();
    // The page's policy forbids evaluated strings, so the points are polled from outside.
    for (let i = 0; Number(await card.getAttribute('data-points')) < 3; ++i) {
      if (i > 100) fail('the sensor chart gained no points');
      await page.waitForTimeout(100);
    }
    await page.screenshot({ path: path.join(outDir, 'sensors.png') });

    step('an item changed in place shows its read-back');
    await page.click('#tab-items');
    const row = page.locator('#item-groups tr', { hasText: item }).first();
    await row.waitFor();
    await row.locator('select').selectOption('Level 2');
    await row.locator('button[type=submit]').click();
    await row.locator('.result.done', { hasText: 'took: Level 2' }).waitFor();
    const after = execFileSync(boardctl, ['--board', board, 'get', item]).toString();
    await page.locator('#item-filter').fill('Load-line');
    await page.screenshot({ path: path.join(outDir, 'items.png') });
    await page.locator('#item-filter').fill('');

    step('the fans view shows each header');
    await page.click('#tab-fans');
    await page.locator('#fan-list .card').first().waitFor();
    await page.waitForTimeout(1200); // a poll draws the live point
    await page.screenshot({ path: path.join(outDir, 'fans.png') });

    step('a profile loads after its dry run');
    await page.click('#tab-profiles');
    const saved = JSON.parse(await page.evaluate(() => fetch('/api/profile').then((r) => r.text())));
    const entry = saved.items.find((i) => i.name === item);
    entry.value = entry.range.options.indexOf('Level 6');
    const profileFile = path.join(dir, 'profile.json');
    fs.writeFileSync(profileFile, JSON.stringify(saved));
    await page.setInputFiles('#profile-file', profileFile);
    await page.locator('#profile-summary', { hasText: '1 to change' }).waitFor();
    await page.locator('#profile-plan td', { hasText: 'Level 6' }).waitFor();
    await page.screenshot({ path: path.join(outDir, 'profiles.png') });
    await page.click('#profile-load');
    await page.locator('#profile-outcome.good').waitFor();

    step('a capsule update runs to its end with progress');
    await page.click('#tab-firmware');
    if (hook) await page.locator('#fw-info #fw-interrupted').waitFor();
    await page.setInputFiles('#fw-file', capsule);
    await page.locator('#fw-verdict.good').waitFor({ timeout: 20000 });
    if (hook) await page.locator('#fw-check #fw-completes', { hasText: 'completes the interrupted one' }).waitFor();
    // The capsule's identity beside the installed one, and the regions it changes.
    const identity = await page.locator('#fw-identity').innerText();
    if (!/capsule\s+model /.test(identity) || !/installed\s+model /.test(identity)) fail(`identity shown as: ${identity}`);
    const differing = await page.locator('#fw-regions tr.differs').count();
    const regionRows = await page.locator('#fw-regions tbody tr').count();
    if (differing < 1 || differing > regionRows) fail(`${differing} of ${regionRows} regions shown as differing`);
    if (!/about \d+\.\d s of flash time/.test(await page.locator('#fw-verdict').innerText())) fail('no flash time shown');
    await page.locator('#fw-installed-id').waitFor();
    await page.screenshot({ path: path.join(outDir, 'firmware-check.png'), fullPage: true });
    await page.click('#fw-update');
    await page.locator('#fw-phase.good', { hasText: 'update finished' }).waitFor({ timeout: 30000 });
    if (await page.locator('#fw-bar').evaluate((b) => b.value) !== 100) fail('the bar did not reach 100');
    const seen = Number(await page.locator('#fw-progress').getAttribute('data-seen'));
    if (seen < 3) fail(`only ${seen} progress reports seen`);
    // The installed state is read again after the update: no longer interrupted;
    // the check says what the update did.
    await page.locator('#fw-info #fw-interrupted').waitFor({ state: 'detached', timeout: 5000 });
    await page.locator('#fw-verdict', { hasText: 'Updated' }).waitFor();
    if (await page.locator('#fw-check #fw-completes').count() !== 0) fail('the check still offers to complete the interrupted update');
    if (await page.locator('#fw-regions tr.differs').count() !== 0) fail('regions still shown as differing after the update');
    await page.screenshot({ path: path.join(outDir, 'firmware.png'), fullPage: true });
    // The same capsule again: nothing differs, and there is nothing to update.
    const again = path.join(dir, 'again.cap');
    fs.copyFileSync(capsule, again);
    await page.setInputFiles('#fw-file', again);
    await page.locator('#fw-verdict.good', { hasText: 'Identical to the installed image' }).waitFor({ timeout: 20000 });
    if (await page.locator('#fw-regions tr.differs').count() !== 0) fail('regions shown as differing after the update');
    if (!(await page.locator('#fw-update').isDisabled())) fail('an identical capsule can be sent');

    step('phone width');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#tab-sensors');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(outDir, 'sensors-phone.png') });
    await page.click('#tab-items');
    await page.locator('#item-filter').fill('Load-line');
    await page.screenshot({ path: path.join(outDir, 'items-phone.png') });

    if (external.length) fail(`the page fetched from elsewhere: ${external.join(', ')}`);
    if (!/Level 2/.test(after)) fail(`boardctl get read ${after}`);
    const now = execFileSync(boardctl, ['--board', board, 'get', item]).toString();
    if (!/Level 6/.test(now)) fail(`after the profile load the item reads ${now}`);
  } finally {
    await browser.close();
    server.kill('SIGTERM');
    await new Promise((r) => server.once('exit', r));
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`screenshots in ${outDir}`);
}

main().catch((e) => { console.error(`console browser test: ${e.message}`); process.exit(1); });
