// Browser test of the updates page ("Atualizações") on a packaged
// installation: the global administrator checks the release server (a
// loopback stand-in serving a signed package of 7.2.0), downloads the
// package, applies it up to the scheduled task (a stand-in that accepts the
// commands), and, once the helper is installing, is held on the updates
// page by the update gate. A screenshot of each step is kept.
//
//   node tests/e2e/updates.mjs --program build/tests/web_e2e_update_page --seed build/tests/web_e2e_seed
//                              --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
const shot = (name) => path.join(artifacts, name);

// The release server: the feed document and the package the program laid out.
function releaseServer(work) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const file = url.pathname === '/updates/latest.php' ? 'feed.json' : url.pathname === '/update-download.php' ? 'package.zip' : null;
      if (!file || !fs.existsSync(path.join(work, file))) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': file.endsWith('.json') ? 'application/json' : 'application/octet-stream' });
      res.end(fs.readFileSync(path.join(work, file)));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function updatesPage(browser, base, work) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  page.on('dialog', (d) => d.accept());
  try {
    // An earlier installation took 754.4 s: the page shows the estimate
    // rounded to whole seconds and where it comes from.
    const stage = path.join(work, 'ProgramData', 'eSUSQuorvelUpdates');
    fs.writeFileSync(path.join(stage, 'last-success.json'),
      JSON.stringify({ duration_seconds: 754.4, version: '7.0.0', finished_at: '2025-01-10T10:00:00+00:00' }));
    await page.goto(`${base}/login?cliente=admin`);
    await page.fill('#login', 'admin');
    await page.fill('#senha', 'segredo1');
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
    const res = await page.goto(`${base}/home?page=atualizacoes`);
    check('the updates page opens', res.status() === 200, `status ${res.status()}`);
    await page.waitForFunction(() => document.getElementById('updInstalled').textContent !== '—');
    check('the installed version is shown', (await page.textContent('#updInstalled')).trim() === '7.1.0');
    check('apply waits for a downloaded package', await page.isDisabled('#updApply'));
    check('the estimate and its source are shown',
      (await page.textContent('#updEstimate')).trim() === 'Duração estimada: 12 min 34 s (pela duração da última atualização concluída)',
      await page.textContent('#updEstimate'));
    await page.screenshot({ path: shot('40-updates-idle.png'), fullPage: true });

    await page.click('#updCheck');
    await page.waitForFunction(() => /7\.2\.0/.test(document.getElementById('updAvailable').textContent));
    check('the check announces the new version', (await page.textContent('#updAvailable')).includes('Nova versão disponível: 7.2.0'));
    await page.screenshot({ path: shot('41-updates-checked.png'), fullPage: true });

    await page.click('#updDownload');
    await page.waitForFunction(() => document.getElementById('updStatus').dataset.status === 'ready', null, { timeout: 60000 });
    check('the download leaves the package ready', (await page.textContent('#updMessage')).includes('assinatura será conferida'));
    check('the package is staged', fs.existsSync(path.join(work, 'ProgramData', 'eSUSQuorvelUpdates', 'package.archive')));
    await page.screenshot({ path: shot('42-updates-ready.png'), fullPage: true });

    await page.click('#updApply');
    await page.waitForFunction(() => document.getElementById('updStatus').dataset.status === 'applying', null, { timeout: 60000 });
    check('the apply hands over to the helper', (await page.textContent('#updMessage')).includes('Iniciando o auxiliar da atualização'));
    const tasks = fs.readFileSync(path.join(work, 'tasks.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    check('the one-time task is created, adjusted and started',
      tasks.length === 3 && tasks[0][1] === '/Create' && tasks[0][4].startsWith('eSUSQuorvel-Update-') && tasks[2][1] === '/Run',
      JSON.stringify(tasks.map((t) => t[1])));
    const wrapper = fs.readFileSync(path.join(work, 'ProgramData', 'eSUSQuorvelUpdates', 'apply.ps1'));
    check('the wrapper script is UTF-8 with a byte-order mark and CR LF', wrapper[0] === 0xef && wrapper.includes('\r\n'));
    await page.screenshot({ path: shot('43-updates-applying.png'), fullPage: true });

    // The helper stops the services: the gate holds the other pages.
    const statePath = path.join(work, 'ProgramData', 'eSUSQuorvelUpdates', 'state.json');
    const state = JSON.parse(fs.readFileSync(statePath, 'utf8'));
    state.phase = 'install_files';
    state.maintenance_required = true;
    state.message = 'Instalando os arquivos da nova versão.';
    fs.writeFileSync(statePath, JSON.stringify(state));
    await page.goto(`${base}/home?page=home`);
    check('a page entry is sent to the updates page', new URL(page.url()).searchParams.get('page') === 'atualizacoes', page.url());
    await page.waitForFunction(() => /Instalando/.test(document.getElementById('updMessage').textContent));
    await page.screenshot({ path: shot('44-updates-gate.png'), fullPage: true });
    const api = await page.evaluate(() => fetch('/api/admin/updates/check').then((r) => r.status));
    check('the other update routes get 503 meanwhile', api === 503, String(api));

    // The helper ends: 10:00:00 to 10:20:05.5 is 1205.5 s, drawn as 1206 s
    // (a tie goes to the even second).
    fs.writeFileSync(statePath, JSON.stringify({
      status: 'installed', message: 'Atualização instalada.', version: '7.2.0',
      started_at: '2025-05-12T10:00:00+00:00', finished_at: '2025-05-12T10:20:05.5Z',
    }));
    await page.waitForFunction(() => document.getElementById('updStatus').dataset.status === 'installed', null, { timeout: 60000 });
    check('the elapsed time of the installation is shown',
      (await page.textContent('#updElapsed')).trim() === 'Tempo decorrido: 20 min 6 s', await page.textContent('#updElapsed'));
    check('the estimate stays beside it', (await page.textContent('#updEstimate')).includes('12 min 34 s'));
    check('the installed release is named', (await page.textContent('#updVersion')).trim() === 'Versão 7.2.0');
    await page.screenshot({ path: shot('45-updates-installed.png'), fullPage: true });
    check('the page logs no console error', errors.filter((e) => !/status of 503/.test(e)).length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-updates-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const server = await releaseServer(work);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_E2E_UPDATE_DIR: work,
    ProgramData: path.join(work, 'ProgramData'),
    QUORVEL_V2_UPDATE_SERVER_URL: `http://127.0.0.1:${server.address().port}`,
  }, shot('updates-server.log'));
  let browser;
  try {
    await waitForHealth(base, child, 60000);
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await updatesPage(browser, base, work);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    server.close();
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
