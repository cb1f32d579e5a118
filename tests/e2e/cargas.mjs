// Browser test of the load tracking board, driven by headless Chromium: the
// global administrator opens /home?page=quorvel_cargas on a seeded database
// (runs of three load tasks, a client whose name is markup). Checks the
// five task cards in order with their badges, the client rows, the refresh
// button, a manual dispatch answered by a loopback stand-in for the load
// service (which must receive the load-service token) followed by the board
// until its run ends, though the job writes its client row after the answer, an indicator dispatch
// that reloads the whole quadrimestre with its page size and timeout, the
// truncate confirmation that says closed months come back only so, the unavailable text
// once that stand-in is stopped, saving the current PBF period, the markup
// name shown as text with no dialog, a load under way on a 1280 px screen
// (its steps done, its running step, its time so far, the table whole), and
// no console errors. A screenshot of
// each step is kept in the artifacts folder.
//
//   node tests/e2e/cargas.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                             --root . --artifacts build/e2e-artifacts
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
const cargasSeed = path.join(path.dirname(seed), 'web_e2e_cargas_seed');

// The load service's manual routes on loopback: records each request; a PBF
// load opens its run as the service does before answering (`openPbfRun`
// gives its id), its client row left to the job.
function loadServiceFake(port, openPbfRun) {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const sent = JSON.parse(body || '{}');
      calls.push({ path: req.url, token: req.headers['x-quorvel-carga-token'] || '', body: sent });
      const run = req.url === '/quorvel/pbf-manual' ? openPbfRun(sent.vigencia) : 99;
      calls[calls.length - 1].run = run;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ status: true, message: 'Carga PBF enfileirada no serviço dedicado.', id_execucao: run,
        task: 'pbf_saude', base: '_exemplo', vigencia: '202601' }));
    });
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve({ server, calls })));
}

async function board(page) {
  await page.waitForFunction(() => document.getElementById('quorvelCargas')?.dataset.quorvelState === 'ready');
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-cargas-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  execFileSync(cargasSeed, [seeded.config], { encoding: 'utf8' });
  const fakePort = await freePort();
  const fake = await loadServiceFake(fakePort, (vigencia) =>
    Number(execFileSync(cargasSeed, [seeded.config, 'pbf-start', vigencia], { encoding: 'utf8' }).trim()));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_V2_CARGA_API_URL: `http://127.0.0.1:${fakePort}/orvalis360/carga-agendada`,
  }, path.join(artifacts, 'cargas-server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    const page = await browser.newPage({ viewport: { width: 1500, height: 1000 }, locale: 'pt-BR' });
    const errors = watchConsole(page);
    let dialogs = 0;
    const questions = [];
    page.on('dialog', (d) => { dialogs += 1; questions.push(d.message()); d.dismiss(); });
    let reads = 0;
    page.on('request', (r) => { if (r.url().includes('/painel/quorvel_cargas/index')) reads += 1; });

    await page.goto(`${base}/login?cliente=admin`);
    await page.fill('#login', 'admin');
    await page.fill('#senha', 'segredo1');
    await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
    await page.goto(`${base}/home?page=quorvel_cargas`);
    await board(page);

    // The five cards in catalogue order, with their badges.
    const titles = await page.locator('.quorvel-task-card h2').allTextContents();
    check('five task cards in order', JSON.stringify(titles) === JSON.stringify(
      ['Orvalis 360', 'Tarnel 360', 'PBF na Saúde', 'Produção', 'Lotações ativas']), JSON.stringify(titles));
    const badges = await page.locator('.quorvel-task-card .badge').allTextContents();
    check('badges: done, none, partial, none, silent run as failure',
      JSON.stringify(badges) === JSON.stringify(['Concluída', 'Sem registro', 'Parcial', 'Sem registro', 'Falha']),
      JSON.stringify(badges));
    const pbfCounts = await page.locator('.quorvel-task-card').nth(2).locator('.quorvel-metric-value').allTextContents();
    check('PBF card counts one success and one failure', JSON.stringify(pbfCounts) === '["1","1","0","0"]', JSON.stringify(pbfCounts));

    // The client rows, the markup name shown as text.
    const rows = page.locator('#quorvelClientRows tr[data-quorvel-task]');
    check('client rows of every task and client', (await rows.count()) === 4, String(await rows.count()));
    // Two clients on four rows (three tasks of one client, one of the other).
    check('client count shown', (await page.locator('#quorvelClientCount').textContent()) === '2');
    check('row count shown', (await page.locator('#quorvelRowCount').textContent()) === '4');
    const hostile = page.locator('#quorvelClientRows tr[data-quorvel-client="<img src=x onerror=alert(1)>"]');
    check('the markup name is one row', (await hostile.count()) === 1);
    const shownName = await hostile.locator('td').nth(1).textContent();
    check('the markup name is shown as text', shownName === '<img src=x onerror=alert(1)>', shownName);
    check('no element came from the data', (await page.locator('#quorvelClientRows img, #quorvelClientRows script, #quorvelClientRows b').count()) === 0);
    const stale = page.locator('#quorvelClientRows tr[data-quorvel-task="lotacoes_ativas"] .badge');
    check('a silent client shows as a failure', (await stale.textContent()) === 'Falha');
    await page.screenshot({ path: path.join(artifacts, '40-cargas-board.png'), fullPage: true });

    // Refresh reads the board again.
    const before = reads;
    await page.locator('[data-quorvel-refresh]').first().click();
    await page.waitForFunction(() => document.getElementById('quorvelCargas').dataset.quorvelState === 'ready');
    await page.waitForTimeout(300);
    check('refresh reads the board again', reads > before, `${before} -> ${reads}`);
    await hostile.locator('.quorvel-log-toggle').click();
    check('the log toggle opens the row', (await hostile.locator('.quorvel-log-toggle').getAttribute('aria-expanded')) === 'true');

    // The manual form as the server filled it: the eligible clients by name (the markup name as
    // text), "Todos" last and not counted, the five tasks, the report list ending with "Todos".
    const clientValues = await page.locator('#manualBase option').evaluateAll((os) => os.map((o) => o.value));
    check('eligible clients by name, Todos last', JSON.stringify(clientValues) === '["_hostil","_exemplo","Todos"]',
      JSON.stringify(clientValues));
    const hostileLabel = await page.locator('#manualBase option').first().textContent();
    check('the markup name is an option label', hostileLabel === '<img src=x onerror=alert(1)> (_hostil)', hostileLabel);
    const badge = (await page.locator('.quorvel-panel .badge.text-bg-light').textContent()) ?? '';
    check('the badge counts the eligible clients', badge === '2 cliente(s) disponível(is)', badge);
    const tasks = await page.locator('#manualTask option').allTextContents();
    check('five load tasks', JSON.stringify(tasks) === JSON.stringify(
      ['Orvalis 360', 'Tarnel 360', 'VUR id Ovave', 'Produção', 'Lotações ativas']), JSON.stringify(tasks));
    const reports = await page.locator('#manualReport option').evaluateAll((os) => os.map((o) => o.value));
    check('reports: fixed, special, then all', reports[0] === 'cad_acomp' && reports[16] === 'r1_mais_acesso' &&
      reports.includes('cr4_tuberculose') && reports[reports.length - 1] === 'all', JSON.stringify(reports));
    const quads = await page.locator('#manualQuad option').evaluateAll((os) => os.map((o) => o.value));
    check('quadrimestres for the indicator task', quads.includes('Q1.2026') && quads.includes('Q3.2027'), JSON.stringify(quads));
    check('the generation button is enabled', !(await page.locator('#manualGenerationButton').isDisabled()));

    // A manual PBF dispatch for one client, answered by the stand-in: the period list follows the task.
    await page.selectOption('#manualTask', 'pbf_saude');
    const vigencias = await page.locator('#manualQuad option').evaluateAll((os) => os.map((o) => o.value));
    check('PBF periods for the PBF task', vigencias.includes('202601') && vigencias.includes('202702'), JSON.stringify(vigencias));
    check('the report list is off for the PBF task', await page.locator('#manualReport').isDisabled());
    await page.selectOption('#manualBase', '_exemplo');
    await page.selectOption('#manualQuad', '202601');
    await page.click('#manualGenerationButton');
    await page.waitForFunction(() => /enfileirada|indispon|recus/.test(document.getElementById('quorvelManualResult').textContent));
    const sent = (await page.locator('#quorvelManualResult').textContent()) ?? '';
    check('the dispatch is answered by the load service', sent === 'Carga PBF enfileirada no serviço dedicado.', sent);
    const call = fake.calls[0] || {};
    check('the load service got the PBF request', call.path === '/quorvel/pbf-manual' && call.body?.base === '_exemplo' &&
      call.body?.vigencia === '202601' && call.body?.limit === 50000, JSON.stringify(call));
    check('the request carries the load-service token', /^[0-9a-f]{64}$/.test(call.token || ''), call.token);

    // The board follows the PBF load it started: its run is open before the job writes its client row, and the
    // board reads by itself until that run has ended, with no reload and no click.
    const blocked = () => {
      const box = document.getElementById('quorvelBlocked');
      return box.classList.contains('d-none') ? '' : box.textContent;
    };
    await page.waitForFunction(blocked);
    const waiting = await page.evaluate(blocked);
    check('the PBF load under way blocks the next dispatch', /^Aguarde a carga em andamento terminar: PBF na Saúde\. Início: /
      .test(waiting) && await page.locator('#manualGenerationButton').isDisabled(), waiting);
    await page.screenshot({ path: path.join(artifacts, '41-cargas-dispatch.png'), fullPage: true });
    const readsBefore = reads;
    execFileSync(cargasSeed, [seeded.config, 'pbf-end', String(call.run)], { encoding: 'utf8' });
    const ended = await page.waitForFunction(() => {
      const box = document.getElementById('quorvelBlocked');
      const badge = document.querySelectorAll('.quorvel-task-card')[2]?.querySelector('.badge');
      return box.classList.contains('d-none') && badge?.textContent === 'Concluída'
        && !document.getElementById('manualGenerationButton').disabled;
    }, null, { timeout: 45000 }).then(() => true, () => false);
    check('the board shows the PBF run ended by itself', ended && reads > readsBefore,
      `${await page.evaluate(blocked)} | ${await page.locator('.quorvel-task-card').nth(2).locator('.badge').textContent()}`);
    await page.screenshot({ path: path.join(artifacts, '41a-cargas-dispatch-ended.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(artifacts, '41a-cargas-dispatch-ended-390.png'), fullPage: true });
    await page.setViewportSize({ width: 1500, height: 1000 });

    // The load options: only the indicator loads reload the whole quadrimestre and take a page timeout;
    // an Orvalis 360 dispatch carries the three values typed.
    check('the PBF load takes no whole quadrimestre nor timeout', await page.locator('#manualForceFullQuad').isDisabled()
      && await page.locator('#manualTimeout').isDisabled() && !(await page.locator('#manualLimit').isDisabled()));
    await page.selectOption('#manualTask', 'orvalis360');
    await page.selectOption('#manualQuad', 'Q1.2026');
    await page.selectOption('#manualReport', 'all');
    await page.check('#manualForceFullQuad');
    await page.fill('#manualLimit', '500');
    await page.fill('#manualTimeout', '120');
    await page.screenshot({ path: path.join(artifacts, '41b-cargas-load-options.png'), fullPage: true });
    await page.evaluate(() => { document.getElementById('quorvelManualResult').textContent = ''; });
    await page.click('#manualGenerationButton');
    await page.waitForFunction(() => !['', 'Enviando...'].includes(document.getElementById('quorvelManualResult').textContent));
    const full = fake.calls.find((c) => c.path === '/orvalis360/carga-agendada') || {};
    check('the Orvalis 360 dispatch reloads the whole quadrimestre with the page size and timeout typed',
      full.body?.action === 'gerar_indicador' && full.body?.base === '_exemplo' && full.body?.quad === 'Q1.2026'
      && full.body?.force_full_quad === true && full.body?.limit === 500 && full.body?.timeout === 120, JSON.stringify(full));
    await page.uncheck('#manualForceFullQuad');
    await page.fill('#manualLimit', '');
    await page.fill('#manualTimeout', '');
    const calls = fake.calls.length;
    await page.evaluate(() => { document.getElementById('quorvelManualResult').textContent = ''; });
    await page.click('#manualGenerationButton');
    await page.waitForFunction(() => !['', 'Enviando...'].includes(document.getElementById('quorvelManualResult').textContent));
    const open = fake.calls[calls] || {};
    check('without the options the dispatch keeps the open month and the defaults', open.body?.force_full_quad === false
      && open.body?.limit === null && open.body?.timeout === null, JSON.stringify(open));

    // Truncating an indicator quadrimestre says that its closed months come back only with that option.
    await page.selectOption('#truncateBase', '_exemplo');
    await page.selectOption('#truncateTask', 'orvalis360');
    const asked = dialogs;
    await page.click('#truncateButton');
    check('the truncate confirmation says the closed months come back only with the whole quadrimestre', dialogs === asked + 1
      && /meses já fechados do quadrimestre só voltam com um disparo manual que marque "Recarregar o quadrimestre inteiro"/
        .test(questions[questions.length - 1] || ''), questions[questions.length - 1]);
    await page.selectOption('#truncateTask', 'producao');
    await page.click('#truncateButton');
    check('a production truncation does not speak of the quadrimestre', !/quadrimestre/.test(questions[questions.length - 1] || ''),
      questions[questions.length - 1]);
    const confirmations = dialogs;

    // The load service stopped: the unavailable text.
    await new Promise((r) => fake.server.close(r));
    await page.evaluate(() => { document.getElementById('quorvelManualResult').textContent = ''; });
    await page.click('#manualGenerationButton');
    await page.waitForFunction(() => document.getElementById('quorvelManualResult').textContent.length > 0
      && document.getElementById('quorvelManualResult').textContent !== 'Enviando...');
    const down = (await page.locator('#quorvelManualResult').textContent()) ?? '';
    check('a stopped load service gives the unavailable text',
      down === `Serviço de cargas indisponível. Verifique o serviço local na porta ${fakePort}.`, down);
    await page.screenshot({ path: path.join(artifacts, '42-cargas-service-down.png'), fullPage: true });

    // Saving the current PBF period.
    await page.selectOption('#quorvelConfigKey', 'current_vigencia');
    await page.selectOption('#quorvelConfigVigencia', '202602');
    await page.click('#quorvelConfigSave');
    await page.waitForFunction(() => document.getElementById('quorvelConfigResult').textContent.length > 0);
    const saved = (await page.locator('#quorvelConfigResult').textContent()) ?? '';
    check('the period is saved', saved === 'Vigência atual salva.', saved);
    check('the stored form is shown', (await page.inputValue('#quorvelConfigVigencia')) === '202602');
    await page.screenshot({ path: path.join(artifacts, '43-cargas-period.png'), fullPage: true });

    // A cross-site post is refused.
    const crossSite = await fetch(`${base}/painel/quorvel_cargas/config`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Origin: 'http://127.0.0.2:9' },
      body: JSON.stringify({ key: 'current_quad', value: 'Q1.2026' }) });
    check('a cross-site post is refused', crossSite.status === 403 || crossSite.status === 401, String(crossSite.status));

    // A load under way, on a laptop screen: its row says how many of its steps are done, which one runs
    // and for how long, keeps to one line of chips (the failed and the running step), and the whole
    // table fits, end and duration included; its card says the same; the board reads itself again.
    execFileSync(cargasSeed, [seeded.config, 'running'], { encoding: 'utf8' });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${base}/home?page=quorvel_cargas`);
    await board(page);
    const running = page.locator('#quorvelClientRows tr[data-quorvel-task="orvalis360"][data-quorvel-status="running"]');
    check('the running load has its row', (await running.count()) === 1);
    const progress = running.locator('.quorvel-progress');
    const said = (await progress.textContent()) ?? '';
    check('the row says the steps done, the failure, the running step and the time so far',
      /^2 de 19 etapas concluídas · 1 com falha · em execução: C3 · há \d+m \d{2}s$/.test(said), said);
    check('the progress bar carries the counts', (await progress.getAttribute('aria-valuenow')) === '2'
      && (await progress.getAttribute('aria-valuemax')) === '19');
    const shownFlags = await running.locator('.quorvel-flag:visible .quorvel-flag-label').allTextContents();
    check('only the failed and the running step keep their chips', JSON.stringify(shownFlags) === '["C2","C3"]', JSON.stringify(shownFlags));
    const rowBox = await running.boundingBox();
    check('the row stays low', rowBox && rowBox.height < 120, JSON.stringify(rowBox));
    const duration = (await running.locator('td').nth(8).textContent())?.trim() ?? '';
    check('the duration is the time so far', /^\d+m \d{2}s$/.test(duration) && Number(duration.split('m')[0]) >= 7, duration);
    const fits = await page.evaluate(() => {
      const wrap = document.querySelector('#quorvelClientRows').closest('.table-responsive');
      const cells = [...document.querySelectorAll('#quorvelClientRows tr[data-quorvel-task] td')];
      return { scroll: wrap.scrollWidth - wrap.clientWidth, right: Math.max(...cells.map((c) => c.getBoundingClientRect().right)),
        width: document.documentElement.clientWidth, page: document.documentElement.scrollWidth };
    });
    check('the load table fits a 1280 px screen, end and duration in view', fits.scroll <= 1 && fits.right <= fits.width
      && fits.page <= fits.width, JSON.stringify(fits));
    const card = page.locator('.quorvel-task-card').first().locator('.quorvel-card-progress');
    check('the running task\'s card says the steps done', /^2 de 19 etapas concluídas/.test((await card.textContent()) ?? ''));
    await page.screenshot({ path: path.join(artifacts, '44-cargas-running-1280.png'), fullPage: true });
    await running.locator('.quorvel-log-toggle').click();
    check('the opened row shows every step', (await running.locator('.quorvel-flag:visible').count()) === 19);
    const again = page.waitForRequest((r) => r.url().includes('/painel/quorvel_cargas/index'), { timeout: 20000 });
    check('the board reads itself again while the load runs', Boolean(await again.catch(() => null)));
    await board(page);
    check('an opened row stays open across readings', (await page.locator(
      '#quorvelClientRows tr[data-quorvel-task="orvalis360"].quorvel-row-open').count()) === 1);
    await page.screenshot({ path: path.join(artifacts, '45-cargas-running-open.png'), fullPage: true });

    check('no dialog was opened but the two truncate confirmations', dialogs === confirmations && confirmations === 2,
      String(dialogs));
    // The browser reports the 503 of the stopped service's dispatch as a failed resource; nothing else may appear.
    const unexpected = errors.filter((e) => !/^Failed to load resource: the server responded with a status of 503/.test(e));
    check('no console errors', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    if (browser) await browser.close();
    fake.server.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
