// The page in headless Chromium against a running `boardctl serve`: the time
// from opening the page to its first sensor chart, and the server's processor
// time while the page stays open and polls. Run by console_bench.py when the
// browser test has installed playwright-core in the build tree.
//   node console_page_bench.js URL SERVER_PID SECONDS
'use strict';

const { chromium } = require('playwright-core');
const fs = require('fs');

const [url, pid, seconds] = process.argv.slice(2);
// Processor time of the server's threads, in nanoseconds from the scheduler.
function cpuSeconds() {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    total += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
  }
  return total / 1e9;
}

(async () => {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url);
    await page.locator('#sensor-charts .card').first().waitFor();
    const times = [];
    for (let i = 0; i < 10; ++i) {
      const start = process.hrtime.bigint();
      await page.reload();
      await page.locator('#sensor-charts .card').first().waitFor();
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    times.sort((a, b) => a - b);
    console.log(`page in Chromium to its first sensor chart: median ${times[5].toFixed(0)} ms, max ${times[9].toFixed(0)} ms (goal < 200 ms)`);
    await page.waitForTimeout(3000); // connections of the load closed
    const before = cpuSeconds();
    const start = Date.now();
    await page.waitForTimeout(Number(seconds) * 1000);
    const wall = (Date.now() - start) / 1000;
    console.log(`sensor stream, the page open in Chromium for ${seconds} s: ${(100 * (cpuSeconds() - before) / wall).toFixed(2)}% of one core (goal < 2%)`);
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(`console_page_bench: ${e.message}`); process.exit(1); });
