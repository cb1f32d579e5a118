// Browser test of the satisfaction survey page, driven by headless Chromium:
// the administrator opens /home?page=pesquisa_satisfacao for the seeded
// client, picks March 2025 and checks the summary cards, the comments (one
// written as markup, shown as text), the log table with its scores, sort,
// search and CSV link, then March and April (the month groups, an expired
// survey, a score-only answer), June's thirty surveys paged by the
// rows-per-page choice, and the send lists (save, refusal, remove); a forged change
// without the form token and a user without the page are refused; the client
// next door never shows; no console errors. Screenshots of each step are
// kept in the artifacts folder.
//
//   node tests/e2e/surveys.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                              --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
const surveysSeed = path.join(path.dirname(seed), 'web_e2e_surveys_seed');

async function ready(page) {
  await page.waitForFunction(() => document.getElementById('surveyPage')?.dataset.surveyState === 'ready');
}

// Each log row's patient, shown status, answer, score and bucket tag.
async function logScores(page) {
  return page.$$eval('#surveyLog tbody tr', (trs) => trs.map((tr) => {
    const score = tr.cells[8];
    const tag = score.querySelector('.survey-bucket');
    return [tr.cells[1].textContent, tr.cells[4].textContent, tr.cells[7].textContent,
      score.firstChild && score.firstChild.nodeType === 3 ? score.firstChild.textContent : '', tag ? tag.dataset.bucket : ''];
  }));
}

async function login(page, base, cliente, user, senha) {
  await page.goto(`${base}/login?cliente=${cliente}`);
  await page.fill('#login', user);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-surveys-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  execFileSync(surveysSeed, [seeded.config], { encoding: 'utf8' });
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
  }, path.join(artifacts, 'surveys-server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    const context = await browser.newContext({ viewport: { width: 1500, height: 1100 }, locale: 'pt-BR' });
    const page = await context.newPage();
    const errors = watchConsole(page);
    let dialogs = 0;
    page.on('dialog', (d) => { dialogs += 1; d.dismiss(); });

    await login(page, base, 'exemplo', 'admin', 'segredo1');
    await page.goto(`${base}/home?page=pesquisa_satisfacao`);
    await ready(page);
    check('the survey switch is shown', (await page.locator('#surveyActive').textContent()) === 'Envio ativo');

    await page.fill('#surveyStart', '2025-03-01');
    await page.fill('#surveyEnd', '2025-03-31');
    await page.click('#surveyApply');
    await ready(page);
    const cards = await page.locator('.survey-card').evaluateAll((cs) =>
      Object.fromEntries(cs.map((c) => [c.dataset.card, c.querySelector('.survey-card-value').textContent])));
    // 4 attendances + 1 survey without attendance; answers 5 (text) and 4 (Flow).
    check('summary cards', cards['Atendimentos'] === '5' && cards['Enviadas'] === '4' && cards['Respondidas'] === '4'
      && cards['Taxa de resposta'] === '100,0%' && cards['Nota média'] === '4,50' && cards['NPS'] === '50,0'
      && cards['Não enviadas'] === '1', JSON.stringify(cards));
    // Scores 5 (text) and 4 (Flow): one promoter, one neutral, none expired.
    check('the score buckets and the expired surveys', cards['Promotores'] === '1' && cards['Neutros'] === '1'
      && cards['Detratores'] === '0' && cards['Expiradas'] === '0' && cards['Pendentes'] === '0' && cards['Falhas'] === '0',
      JSON.stringify(cards));
    // Four survey messages delivered in March, at R$ 0,035 each.
    check('the survey messages and their cost', cards['Mensagens enviadas'] === '4' && cards['Custo estimado'] === 'R$ 0,140'
      && (await page.textContent('#surveyConsumoPeriodo')) === '2025-03-01 ate 2025-03-31 · R$ 0,035 por mensagem', JSON.stringify(cards));
    const comments = await page.locator('#surveyComments .survey-comment-text').evaluateAll((cs) =>
      cs.map((c) => c.firstChild.textContent));
    check('comments newest first', JSON.stringify(comments) === JSON.stringify(
      ['Imagem recebida', '<img src=x onerror=alert(9)> demorou muito', 'Recepção muito atenciosa']), JSON.stringify(comments));
    check('the markup comment made no element', (await page.locator('#surveyComments img').count()) === 0);
    const units = await page.locator('#surveyUnits tbody tr td:first-child').allTextContents();
    check('units by rows (UBS Norte has three)', JSON.stringify(units) === '["UBS Norte","UBS Centro"]', JSON.stringify(units));
    const options = await page.locator('#surveyUnit option').allTextContents();
    check('unit filter options', JSON.stringify(options) === '["Todas","UBS Centro","UBS Norte"]', JSON.stringify(options));
    const bodyText = await page.locator('#surveyPage').textContent();
    check('the client next door never shows', !bodyText.includes('Vizinho') && !bodyText.includes('UBS Vizinha'));
    await page.screenshot({ path: path.join(artifacts, '50-surveys-dashboard.png'), fullPage: true });

    // The log: four surveys, sorted by patient on a header click, searched, linked as CSV.
    const logRows = page.locator('#surveyLog tbody tr');
    check('four surveys in the log', (await logRows.count()) === 4, String(await logRows.count()));
    await page.click('#surveyLog th[data-order="1"]');
    await page.waitForFunction(() => document.querySelector('#surveyLog tbody tr td:nth-child(2)')?.textContent === 'Ana Souza');
    const patients = await page.locator('#surveyLog tbody tr td:nth-child(2)').allTextContents();
    check('sorted by patient', JSON.stringify(patients) === JSON.stringify(['Ana Souza', 'Bruno Lima', 'Carla Dias', 'Elis Melo']),
      JSON.stringify(patients));
    const shownStatus = await page.locator('#surveyLog tbody tr').first().locator('td').nth(4).textContent();
    check('an answered survey shows as answered', shownStatus === 'Respondida', shownStatus);
    // Ana's answer is the bare "Excelente (5/5)": no comment, but its score and bucket.
    const scores = await logScores(page);
    check('the log shows each score and bucket', JSON.stringify(scores) === JSON.stringify([
      ['Ana Souza', 'Respondida', '', '5', 'promotor'], ['Bruno Lima', 'Respondida', 'Recepção muito atenciosa', '4', 'neutro'],
      ['Carla Dias', 'Respondida', '<img src=x onerror=alert(9)> demorou muito', '', ''],
      ['Elis Melo', 'Respondida', 'Imagem recebida', '', '']]), JSON.stringify(scores));
    await page.fill('#surveySearch', 'atenciosa');
    await page.waitForFunction(() => document.querySelectorAll('#surveyLog tbody tr').length === 1);
    check('search finds the Flow answer', (await logRows.first().locator('td').nth(1).textContent()) === 'Bruno Lima');
    const href = await page.getAttribute('#surveyCsv', 'href');
    check('the CSV link carries the period, search and order', /export_csv=1/.test(href) && /data_inicio=2025-03-01/.test(href)
      && /search%5Bvalue%5D=atenciosa/.test(href) && /order%5B0%5D%5Bcolumn%5D=1/.test(href), href);
    const csv = await page.evaluate(async (url) => {
      const r = await fetch(url, { credentials: 'same-origin' });
      return { type: r.headers.get('content-type'), text: await r.text() };
    }, href);
    check('the CSV holds the searched survey', csv.type === 'text/csv; charset=utf-8' && csv.text.includes('Bruno Lima')
      && !csv.text.includes('Ana Souza') && csv.text.includes('Recepção muito atenciosa'), csv.text.slice(0, 300));
    await page.screenshot({ path: path.join(artifacts, '51-surveys-log.png'), fullPage: true });

    // March and April: the April surveys (one expired, one answered with a
    // bare "2") join the figures, and each month has its group; the log keeps
    // its order by patient.
    await page.fill('#surveySearch', '');
    await page.fill('#surveyEnd', '2025-04-30');
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/painel/pesquisa_satisfacao/dashboard');
    await page.click('#surveyApply');
    const two = await (await answered).json();
    await ready(page);
    const both = await page.locator('#surveyCards .survey-card').evaluateAll((cs) =>
      Object.fromEntries(cs.map((c) => [c.dataset.card, c.querySelector('.survey-card-value').textContent])));
    // 7 rows, 6 sent, 5 answered; scores 5, 4 and 2: NPS (1 - 1) / 3, mean 11 / 3.
    check('the two months\' summary', JSON.stringify(both) === JSON.stringify({ Atendimentos: '7', Enviadas: '6', Respondidas: '5',
      'Taxa de resposta': '83,3%', 'Nota média': '3,67', NPS: '0,0', Promotores: '1', Neutros: '1', Detratores: '1', Pendentes: '0',
      Falhas: '0', Expiradas: '1', 'Não enviadas': '2' }), JSON.stringify(both));
    const s2 = two.summary;
    check('the thirteen figures are the answer\'s', [s2.total, s2.sent, s2.responded, s2.promoters, s2.neutrals, s2.detractors,
      s2.pending, s2.failed, s2.expired, s2.not_sent].map(String).join() === [both.Atendimentos, both.Enviadas, both.Respondidas,
      both.Promotores, both.Neutros, both.Detratores, both.Pendentes, both.Falhas, both.Expiradas, both['Não enviadas']].join(),
      JSON.stringify(s2));
    const months = await page.$$eval('#surveyMonthly tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 5).map((c) => c.textContent)));
    check('one group per month', JSON.stringify(months) === JSON.stringify([['03/2025', '5', '4', '80,0%', '4,50'],
      ['04/2025', '2', '1', '50,0%', '2,00']]), JSON.stringify(months));
    const fmt = (v, d) => (v == null ? '-' : Number(v).toLocaleString('pt-BR', { minimumFractionDigits: d, maximumFractionDigits: d }));
    check('the month groups are the answer\'s', JSON.stringify(months) === JSON.stringify((two.monthly || []).map((g) =>
      [g.label, String(g.total), String(g.responded), `${fmt(g.response_rate, 1)}%`, fmt(g.avg_score, 2)])), JSON.stringify(two.monthly));
    const units2 = await page.$$eval('#surveyUnits tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    check('each unit shows its answers and rate', JSON.stringify(units2) === JSON.stringify([['UBS Norte', '4', '3', '75,0%', '2,00'],
      ['UBS Centro', '3', '2', '66,7%', '4,50']]), JSON.stringify(units2));
    // The message figures take at most 30 days: they say so and the rest is drawn.
    const consumo = await page.textContent('#surveyConsumoPeriodo');
    check('the message figures refuse the two months plainly', consumo === 'O intervalo maximo permitido e de 30 dias.', consumo);
    await page.waitForFunction(() => document.querySelectorAll('#surveyLog tbody tr').length === 6);
    const april = (await logScores(page)).filter((r) => r[0] === 'Gabi Reis' || r[0] === 'Fábio Nunes');
    check('a score-only answer shows its score and bucket', JSON.stringify(april) === JSON.stringify([
      ['Fábio Nunes', 'Expirada', '', '', ''], ['Gabi Reis', 'Respondida', '', '2', 'detrator']]), JSON.stringify(april));
    await page.screenshot({ path: path.join(artifacts, '53-surveys-two-months.png'), fullPage: true });

    // June: thirty surveys, 25 a page until the rows-per-page choice asks for
    // 10; "Próxima" then walks pages of 10.
    await page.fill('#surveyStart', '2025-06-01');
    await page.fill('#surveyEnd', '2025-06-30');
    await page.click('#surveyApply');
    await page.waitForFunction(() => document.getElementById('surveyLogInfo').textContent === '1–25 de 30');
    check('June shows 25 surveys a page by default', (await logRows.count()) === 25
      && (await page.inputValue('#surveyPageSize')) === '25', String(await logRows.count()));
    const logAsked = (act) => Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/painel/pesquisa_satisfacao/logs'), act()])
      .then(async ([r]) => ({ url: new URL(r.url()), body: await r.json() }));
    const ten = await logAsked(() => page.selectOption('#surveyPageSize', '10'));
    await page.waitForFunction(() => document.getElementById('surveyLogInfo').textContent === '1–10 de 30');
    check('the rows-per-page choice is sent and drawn', ten.url.searchParams.get('length') === '10'
      && ten.url.searchParams.get('start') === '0' && ten.body.data.length === 10 && ten.body.recordsFiltered === 30
      && (await logRows.count()) === 10, ten.url.search);
    const next = await logAsked(() => page.click('#surveyNext'));
    await page.waitForFunction(() => document.getElementById('surveyLogInfo').textContent === '11–20 de 30');
    check('the next page keeps the chosen size', next.url.searchParams.get('length') === '10'
      && next.url.searchParams.get('start') === '10' && (await logRows.count()) === 10, next.url.search);
    await page.screenshot({ path: path.join(artifacts, '54-surveys-rows-per-page.png'), fullPage: true });
    // On a phone the pager's controls wrap inside the log's panel.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(150);
    const pagerInside = await page.evaluate(() => {
      const pager = document.querySelector('.survey-pager');
      const box = pager.parentElement.getBoundingClientRect();
      return [...pager.children].every((c) => {
        const r = c.getBoundingClientRect();
        return r.left >= box.left - 1 && r.right <= box.right + 1;
      });
    });
    await page.locator('.survey-pager').screenshot({ path: path.join(artifacts, '54b-surveys-pager-390.png') });
    await page.setViewportSize({ width: 1500, height: 1100 });
    check('at 390 px the pager stays inside its panel', pagerInside);

    // The send lists.
    await page.fill('#surveyUnitCnes', '12.345-67');
    await page.fill('#surveyUnitName', 'UBS Centro');
    await page.click('#surveyUnitForm button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll('#surveyUnitRules tbody tr').length === 1);
    check('a unit is enabled', (await page.locator('#surveyMessage').textContent()) === 'Unidade habilitada para envio.');
    check('the CNES is stored as digits', (await page.locator('#surveyUnitRules tbody td').first().textContent()) === '1234567');
    await page.fill('#surveyProfessionalDoc', '12345678901');
    await page.fill('#surveyProfessionalName', 'Ana');
    await page.click('#surveyProfessionalForm button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('surveyMessage').classList.contains('is-error'));
    check('a one-word name is refused', (await page.locator('#surveyMessage').textContent()) === 'Informe o nome completo do profissional.');
    check('nothing was stored for it', (await page.locator('#surveyProfessionalRules tbody tr').count()) === 0);
    await page.screenshot({ path: path.join(artifacts, '52-surveys-lists.png'), fullPage: true });
    const forged = await page.evaluate(async () => {
      const r = await fetch('/painel/pesquisa_satisfacao/whatsapp_unit_rules', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'action=save&nu_cnes=7654321' });
      return { status: r.status, body: await r.json() };
    });
    check('a change without the form token is refused', forged.status === 403
      && forged.body.message === 'Sessão inválida. Atualize a página e tente novamente.', JSON.stringify(forged));
    await page.click('#surveyUnitRules [data-remove-rule]');
    await page.waitForFunction(() => document.querySelectorAll('#surveyUnitRules tbody tr').length === 0);
    check('the unit is removed', (await page.locator('#surveyMessage').textContent()) === 'Unidade removida da regra de envio.');

    // A user of the client without the survey page.
    const other = await browser.newContext({ locale: 'pt-BR' });
    const maria = await other.newPage();
    await login(maria, base, 'exemplo', 'maria', 'maria123');
    const refused = await maria.evaluate(async () => {
      const r = await fetch('/painel/pesquisa_satisfacao/dashboard?data_inicio=2025-03-01&data_fim=2025-03-31',
        { credentials: 'same-origin' });
      return { status: r.status, body: await r.json() };
    });
    check('a user without the page is refused', refused.status === 403 && refused.body.message === 'Acesso nao autorizado.',
      JSON.stringify(refused));
    await other.close();

    check('no dialog was opened', dialogs === 0, String(dialogs));
    // The refused professional save, the forged change and the two months' message figures
    // answer 422, 403 and 400 on purpose.
    const unexpected = errors.filter((e) => !/^Failed to load resource: the server responded with a status of (422|403|400)/.test(e));
    check('no console errors', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
