// Browser test of the analytics page: a user of every team opens it, picks a
// view and a period, sees totals, one chart per breakdown and the nominal
// list (a citizen's name written with markup shown as text), narrows the
// report by a team, downloads the list as CSV and PDF, sees the home visits
// on the map (points only, no tile host), reads the school-health flag
// options counted as their choice finds, reads a detail of several lines on
// its lines, and saves and deletes a
// vaccination campaign; a user limited to one team sees only that team.
// The page must reach no host but the program's own and log no console
// error. Screenshots go to the artifacts folder.
//
//   node tests/e2e/analytics.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --analytics-seed build/tests/web_e2e_analytics_seed --root . --artifacts build/e2e-artifacts/analytics
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--analytics-seed');
const analyticsSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const shot = (name) => path.join(artifacts, name);
const MARKUP_NAME = '<img src=x onerror=alert(1)> José Prado';

async function signIn(browser, base, login, senha) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1000 }, locale: 'pt-BR', acceptDownloads: true });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const foreign = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(base) && !u.startsWith('blob:') && !u.startsWith('data:')) foreign.push(u);
  });
  await page.goto(`${base}/login?cliente=exemplo`);
  await page.fill('#login', login);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
  return { context, page, errors, foreign };
}

// The answer of the request to `route` of the analytics page whose body
// holds what `sent` names (an earlier request of the same route still in
// flight is not the one an action waits for).
function answerOf(page, route, sent) {
  return page.waitForResponse((r) => {
    if (!r.url().endsWith(`/painel/inteligencia/${route}`)) return false;
    const body = r.request().postDataJSON() || {};
    return Object.entries(sent).every(([k, v]) => JSON.stringify(body[k]) === JSON.stringify(v));
  });
}

// Runs the report of `view` over March 2024 and waits for its answer.
async function report(page, view) {
  if (view && (await page.inputValue('#iapsVisao')) !== view) {
    const answer = answerOf(page, 'relatorio', { view });
    await page.selectOption('#iapsVisao', view);
    await answer;
  }
  await page.fill('#iapsInicio', '2024-03-01');
  await page.fill('#iapsFim', '2024-03-31');
  const answer = answerOf(page, 'relatorio', { view: await page.inputValue('#iapsVisao'), start: '2024-03-01', end: '2024-03-31' });
  await page.click('#iapsConsultar');
  const body = await (await answer).json();
  await page.waitForFunction(() => document.getElementById('iapsMsg').textContent !== 'Consultando...');
  return body;
}

const firstTotal = async (page) => (await page.locator('#iapsTotais dd').first().textContent())?.trim();

async function openPage(page, base) {
  const first = page.waitForResponse((r) => r.url().endsWith('/painel/inteligencia/relatorio'));
  await page.goto(`${base}/home?page=Inteligencia_APS&config=inteligencia_aps`);
  await first;
  await page.waitForFunction(() => document.getElementById('iapsVisao').options.length > 0);
}

async function download(page, button) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
  const target = path.join(artifacts, file.suggestedFilename());
  await file.saveAs(target);
  return { name: file.suggestedFilename(), bytes: fs.readFileSync(target) };
}

// The period select at the top: today's period and the past ones with data,
// never one ahead; a period without data chosen by its address says so.
async function periodSelect(page, base) {
  const today = new Date();
  const key = (q) => { const m = /^Q([1-3])\.(\d{4})$/.exec(q); return m ? Number(m[2]) * 10 + Number(m[1]) : 0; };
  const now = today.getFullYear() * 10 + (today.getMonth() < 4 ? 1 : today.getMonth() < 8 ? 2 : 3);
  const offered = await page.locator('#q-quad option').evaluateAll((os) => os.map((o) => o.value));
  check('the period select offers no period ahead', offered.length > 0 && offered.every((q) => key(q) > 0 && key(q) <= now),
    offered.join(' '));
  check('the period select offers the past period with data', offered.includes('Q1.2026'), offered.join(' '));
  // The client has data of Q1.2026 only: today's period, selected at login, has none.
  const current = await page.inputValue('#q-quad');
  check('today\'s period is offered and selected', current !== 'Q1.2026' && key(current) <= now, current);
  check('today\'s period without data says so',
    (await page.locator('#quad-sem-dados').textContent())?.trim() === `Sem dados em ${current}`);
  // The coverage found only Q1.2026: the home says so instead of showing it.
  const home = await page.locator('#v2Executive').textContent();
  check('the home says today\'s period has no data',
    (await page.locator('#v2PeriodoSemDados').textContent())?.startsWith(`Não há dados de ${current} para este município`));
  check('the home shows no other period\'s coverage', home.includes(`sem dados em ${current}`) && !home.includes('Q1.2026 ·'),
    home.slice(0, 400));
  await page.screenshot({ path: shot('analytics-00a-today-without-data.png') });
  await page.goto(`${base}/home?page=home&quad=Q1.2025`);
  const notice = (await page.locator('#quad-sem-dados').textContent())?.trim();
  check('a chosen period without data says so', notice === 'Sem dados em Q1.2025', notice);
  check('the chosen period is the selected one', (await page.inputValue('#q-quad')) === 'Q1.2025');
  await page.screenshot({ path: shot('analytics-00b-period-without-data.png') });
  await page.selectOption('#q-quad', 'Q1.2026');
  await page.waitForURL(/quad=Q1\.2026/);
  check('choosing a period with data clears the notice', (await page.locator('#quad-sem-dados').count()) === 0
    && (await page.locator('#v2PeriodoSemDados').count()) === 0);
  // 90 of 100 registrations up to date.
  check('the period with data shows its coverage',
    (await page.locator('#v2Executive').textContent()).includes('Q1.2026 · 90,0% com cadastro em dia'));
  // 100 registrations against the 20,000 inhabitants of the seeded client: 0,5%.
  const territory = (await page.locator('#v2ExecTerritoryCaption').textContent())?.trim();
  check('the territory caption sets the registrations against the population',
    territory === 'Cadastro individual por equipe — Q1.2026: 100 cadastros, 0,5% da população IBGE (20.000 habitantes).',
    territory);
  await page.locator('#v2ExecTerritoryCaption').scrollIntoViewIfNeeded();
  await page.screenshot({ path: shot('analytics-00c-period-with-data.png') });
}

// Every options request of the page, and every analytics request it cancelled.
function watchAnalytics(page) {
  const seen = { options: [], cancelled: [] };
  page.on('request', (r) => {
    if (r.url().endsWith('/painel/inteligencia/opcoes')) seen.options.push(r.postDataJSON());
  });
  page.on('requestfailed', (r) => {
    if (r.url().includes('/painel/inteligencia/')) seen.cancelled.push(r.url());
  });
  return seen;
}

const filtersFilled = (page) => page.waitForFunction(() => {
  const s = [...document.querySelectorAll('#iapsFiltrosDimensao select')];
  return s.length > 0 && s.every((x) => x.options.length > 1);
});

// The words the server answers for a report the e-SUS APS ended at its time
// limit (a table held there), marked to be offered again.
const ESUS_LENTO = 'O e-SUS APS deste município não respondeu a tempo e a consulta foi interrompida. Tente de novo em instantes.';

// A report the e-SUS APS ended at its time limit: the page says the e-SUS was
// slow, sends the person to no other view, reads nothing by itself, and reads
// the same view again when asked.
async function readAgainAfterASlowEsus(page) {
  let cut = false;
  await page.route('**/painel/inteligencia/relatorio', async (route) => {
    if (cut) { await route.continue(); return; }
    cut = true;
    await route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ status: false, message: ESUS_LENTO, retry: true }) });
  });
  const view = await page.inputValue('#iapsVisao');
  const failed = answerOf(page, 'relatorio', { view });
  await page.click('#iapsConsultar');
  await failed;
  await page.waitForSelector('#iapsConsultarDeNovo');
  const said = await page.locator('#iapsMsg').textContent();
  check('a report the e-SUS ended says that the e-SUS was slow', said === ESUS_LENTO, said);
  const inList = await page.locator('#iapsTabela').textContent();
  check('the list says it too', inList.includes(ESUS_LENTO), inList);
  check('no other view is offered for it', !said.includes('Escolha outra visão') && !inList.includes('Escolha outra visão'),
    inList);
  await page.screenshot({ path: shot('analytics-01c-esus-slow.png'), fullPage: true });
  const again = answerOf(page, 'relatorio', { view });
  await page.click('#iapsConsultarDeNovo');
  const body = await (await again).json();
  await page.waitForFunction(() => document.getElementById('iapsMsg').textContent !== 'Consultando...');
  await page.unroute('**/painel/inteligencia/relatorio');
  check('read again, the view answers', body.status === true, JSON.stringify(body).slice(0, 300));
  check('and is shown', (await page.locator('#iapsTitulo').textContent()) === body.view_label,
    await page.locator('#iapsTitulo').textContent());
  check('the e-SUS words are gone', !(await page.locator('#iapsMsg').textContent()).includes(ESUS_LENTO));
  check('so is the button', (await page.locator('#iapsConsultarDeNovo').count()) === 0);
}

// A view switched while the previous report is still on its way: the page
// cancels that report and shows the newer one; one options request per view.
async function switchWhileBusy(page, seen) {
  let held = null;
  await page.route('**/painel/inteligencia/relatorio', async (route) => {
    if (route.request().postDataJSON().view === 'visitas') { held = route; return; }
    await route.continue();
  });
  seen.options.length = 0;
  seen.cancelled.length = 0;
  await page.selectOption('#iapsVisao', 'visitas');
  for (let i = 0; i < 100 && !held; i += 1) await page.waitForTimeout(50);
  const answer = page.waitForResponse((r) => r.url().endsWith('/painel/inteligencia/relatorio')
    && r.request().postDataJSON().view === 'atendimento');
  await page.selectOption('#iapsVisao', 'atendimento');
  const body = await (await answer).json();
  await filtersFilled(page);
  await page.waitForTimeout(300);
  if (held) await held.continue().catch(() => {});
  await page.unroute('**/painel/inteligencia/relatorio');
  check('the held report was sent', held !== null);
  check('the superseded report is cancelled', seen.cancelled.some((u) => u.endsWith('/relatorio')), seen.cancelled.join(' | '));
  check('the newer view is shown', (await page.locator('#iapsTitulo').textContent()) === body.view_label,
    await page.locator('#iapsTitulo').textContent());
  check('the page shows no failure', !(await page.locator('#iapsMsg').textContent()).includes('Falha'));
  check('the options of the view come in one request', seen.options.length === 1, JSON.stringify(seen.options));
  const asked = seen.options[0]?.dimensions ?? [];
  check('that request names every breakdown', JSON.stringify(asked) === JSON.stringify(body.breakdowns.map((b) => b.key)),
    JSON.stringify(asked));
  await page.screenshot({ path: shot('analytics-01b-switched.png'), fullPage: true });
}

async function everyTeam(browser, base) {
  const { context, page, errors, foreign } = await signIn(browser, base, 'maria', 'maria123');
  const seen = watchAnalytics(page);
  try {
    // The client home opens with the executive centre fed by the production summary.
    const year = new Date().getFullYear();
    const tile = page.locator('#v2Executive .rp-metric-value').first();
    const produced = (await tile.textContent())?.trim();
    check('the executive centre shows the year\'s production', produced === '1.234', produced);
    // February against January: (234 - 1000) / 1000.
    check('the executive centre compares the last two months',
      (await page.locator('#v2Executive').textContent()).includes('-76,6% sobre o mês anterior'));
    check('the executive centre names the year',
      (await page.locator('#v2Executive').textContent()).includes(`Produção registrada em ${year}`));
    await page.screenshot({ path: shot('analytics-00-executive.png'), fullPage: true });
    await periodSelect(page, base);
    await openPage(page, base);
    const views = await page.locator('#iapsVisao option').count();
    check('the view list holds the catalogue', views > 5, String(views));
    check('the view list offers the home visits', (await page.locator('#iapsVisao option[value="visitas"]').count()) === 1);

    const body = await report(page, 'atendimento');
    check('the report answers', body.status === true, JSON.stringify(body).slice(0, 300));
    // March 2024 holds attendances 1 to 4 of the fixture; the fifth is in April.
    check('the totals show the month\'s four attendances', (await firstTotal(page)) === '4', await firstTotal(page));
    const charts = await page.locator('#iapsGraficos canvas').count();
    check('one chart per breakdown', charts > 0 && charts === body.breakdowns.length, `${charts} / ${body.breakdowns.length}`);
    check('the charts are drawn by the chart library',
      await page.evaluate(() => [...document.querySelectorAll('#iapsGraficos canvas')].every((c) => window.Chart.getChart(c))));
    const cells = await page.locator('#iapsTabela tbody td').allTextContents();
    check('a name with markup is shown as text', cells.includes(MARKUP_NAME), cells.join(' | '));
    check('the name adds no element', (await page.locator('#iapsTabela img').count()) === 0);
    await filtersFilled(page);
    await page.screenshot({ path: shot('analytics-01-report.png'), fullPage: true });
    await switchWhileBusy(page, seen);
    await report(page, 'atendimento');
    await readAgainAfterASlowEsus(page);

    // Narrow to one team through its filter.
    const teamFilter = page.locator('#iapsFiltrosDimensao select[data-dimensao="equipe"]');
    await page.waitForFunction(() => {
      const s = document.querySelector('#iapsFiltrosDimensao select[data-dimensao="equipe"]');
      return s && s.options.length > 1;
    });
    const chosenTeam = { equipe: ['Equipe Azul'] };
    const narrowed = answerOf(page, 'relatorio', { filters: chosenTeam });
    const narrowedOptions = page.waitForResponse((r) => r.url().endsWith('/painel/inteligencia/opcoes')
      && Array.isArray(r.request().postDataJSON()?.dimensions)
      && JSON.stringify(r.request().postDataJSON().filters) === JSON.stringify(chosenTeam), { timeout: 20000 }).catch(() => null);
    await teamFilter.selectOption('Equipe Azul');
    const nb = await (await narrowed).json();
    await page.waitForFunction(() => document.getElementById('iapsMsg').textContent !== 'Consultando...');
    check('the team filter is sent', JSON.stringify(nb.filters) === JSON.stringify({ equipe: ['Equipe Azul'] }), JSON.stringify(nb.filters));
    check('the team filter narrows the totals to its two attendances', (await firstTotal(page)) === '2', await firstTotal(page));
    // The other filters' choices are counted within the chosen team: each
    // value breakdown of the two attendances sums to 2.
    const opts = await narrowedOptions;
    check('the choices request carries the filters chosen', opts !== null, 'no choices request with the team chosen');
    const sums = Object.entries((opts ? await opts.json() : {}).options_by_dimension ?? {}).filter(([k]) => k !== 'equipe')
      .map(([k, os]) => [k, os.reduce((n, o) => n + Number(o.total || 0), 0)]).filter(([, n]) => n > 0);
    check('the other filters offer only the team\'s two attendances', sums.length > 0 && sums.every(([, n]) => n === 2),
      JSON.stringify(sums));
    // A term typed in the team filter's box asks for the teams holding it, in any letter case.
    const termed = page.waitForResponse((r) => r.url().endsWith('/painel/inteligencia/opcoes')
      && r.request().postDataJSON()?.term === 'AZU');
    await page.fill('#iapsFiltrosDimensao input[data-dimensao-termo="equipe"]', 'AZU');
    const tr = await termed;
    const tq = tr.request().postDataJSON();
    const tb = await tr.json();
    check('the typed term is sent for its filter', tq.dimension === 'equipe' && tq.view === 'atendimento'
      && JSON.stringify(tq.filters) === JSON.stringify({ equipe: ['Equipe Azul'] }), JSON.stringify(tq));
    check('the term narrows the choices to the matching team', JSON.stringify((tb.options ?? []).map((o) => [o.label, o.total]))
      === JSON.stringify([['Equipe Azul', 2]]), JSON.stringify(tb));
    await page.waitForFunction(() => document.querySelector('#iapsFiltrosDimensao select[data-dimensao="equipe"]').options.length === 2);
    const drawn = await teamFilter.evaluate((s) => [...s.options].map((o) => o.textContent));
    check('the narrowed choices are drawn', JSON.stringify(drawn) === JSON.stringify(['Todos', 'Equipe Azul (2)']), JSON.stringify(drawn));
    check('the choice made stays chosen', (await teamFilter.inputValue()) === 'Equipe Azul');
    await page.screenshot({ path: shot('analytics-02-filtered.png'), fullPage: true });

    const csv = await download(page, '#iapsCsv');
    const text = csv.bytes.toString('utf8');
    check('the CSV download is a .csv file', /\.csv$/.test(csv.name), csv.name);
    check('the CSV starts with the byte order mark', csv.bytes[0] === 0xef && csv.bytes[1] === 0xbb && csv.bytes[2] === 0xbf);
    const lines = text.replace(/^\uFEFF/, '').trim().split(/\r?\n/);
    check('the CSV holds the header and the team\'s two attendances', lines.length === 3 && lines[0].includes(';'), lines.join(' / '));
    check('the CSV leaves out the other team', !text.includes('Prado'), text);
    await page.locator('#iapsFiltrosDimensao select[data-dimensao="equipe"]').selectOption('');
    await page.waitForFunction(() => document.getElementById('iapsMsg').textContent !== 'Consultando...');
    const pdf = await download(page, '#iapsPdf');
    check('the PDF download is a PDF', /\.pdf$/.test(pdf.name) && pdf.bytes.subarray(0, 5).toString('latin1') === '%PDF-', pdf.name);
    check('the page says the file was made', /^Arquivo .+ gerado\.$/.test(await page.locator('#iapsMsg').textContent()));

    // Home visits: fixture visits 1 and 3 carry coordinates inside Brazil; 2 has none, 4 lies outside.
    await report(page, 'visitas');
    check('the map card is shown for home visits', await page.locator('#iapsMapaCard').isVisible());
    const markers = await page.locator('#iapsMapa path.leaflet-interactive').count();
    check('the map shows the two located visits', markers === 2, String(markers));
    check('the map has no tile layer', (await page.locator('#iapsMapa img.leaflet-tile').count()) === 0);
    await page.screenshot({ path: shot('analytics-03-map.png'), fullPage: true });

    // School health, March 2024: of the four activities at a valid school, 1
    // holds the themes 1 and 5, 2 the theme 4, 3 the theme 13 and 6 the
    // theme 21; 1 and 2 are for adolescents. Each flag option counts those.
    await report(page, 'pse');
    await page.waitForFunction(() => ['tema', 'publico'].every((d) =>
      document.querySelector(`#iapsFiltrosDimensao select[data-dimensao="${d}"]`)?.options.length > 1));
    const counted = (dim) => page.$$eval(`#iapsFiltrosDimensao select[data-dimensao="${dim}"] option`,
      (os) => os.slice(1).map((o) => o.textContent).filter((t) => !t.endsWith(' (0)')));
    const themes = await counted('tema');
    check('each theme option counts its activities', JSON.stringify(themes) === JSON.stringify(['Alimentação saudável (1)',
      'Autocuidado de doenças crônicas (1)', 'Cidadania e direitos humanos (1)', 'Prevenção da violência e cultura da paz (1)',
      'Outros (1)']), JSON.stringify(themes));
    const publics = await counted('publico');
    check('each audience option counts its activities', JSON.stringify(publics) === JSON.stringify(['Adolescente (2)']),
      JSON.stringify(publics));
    const chosen = answerOf(page, 'relatorio', { filters: { publico: ['Adolescente'] } });
    await page.locator('#iapsFiltrosDimensao select[data-dimensao="publico"]').selectOption('Adolescente');
    const cb = await (await chosen).json();
    await page.waitForFunction(() => document.getElementById('iapsMsg').textContent !== 'Consultando...');
    check('choosing an audience finds the activities it counts', cb.table.total === 2
      && JSON.stringify(cb.filters) === JSON.stringify({ publico: ['Adolescente'] }), JSON.stringify([cb.filters, cb.table.total]));
    await page.screenshot({ path: shot('analytics-03b-pse-options.png'), fullPage: true });

    // A value of several lines keeps its lines in the record's detail: audit
    // event 2 tells its action, then its status on a line of its own.
    const audit = await report(page, 'auditoria_pec');
    const at = audit.table.rows.findIndex((r) => String(r.__id) === '2');
    check('the audit list holds event 2', at >= 0, JSON.stringify(audit.table.rows.map((r) => r.__id)));
    const opened = page.waitForResponse((r) => r.url().endsWith('/painel/inteligencia/detalhe'));
    await page.click(`#iapsTabela tbody tr:nth-child(${at + 1}) button`);
    const detail = await (await opened).json();
    await page.waitForFunction(() => document.getElementById('iapsDetalheMsg').textContent !== 'Consultando...');
    const full = 'Edição na lista de atendimento\nStatus Atendimento: Aguardando, fila';
    const described = await page.$$eval('#iapsDetalhe dt', (dts) => dts.filter((d) => d.textContent === 'Descrição completa')
      .map((d) => [d.nextElementSibling.textContent, d.nextElementSibling.innerText,
        d.nextElementSibling.getBoundingClientRect().height / parseFloat(getComputedStyle(d.nextElementSibling).lineHeight)]));
    check('the detail answers the full description', (detail.record.fields ?? []).some((f) => f.label === 'Descrição completa' && f.value === full),
      JSON.stringify(detail.record.fields));
    check('the full description is drawn on its two lines', described.length === 1 && described[0][0] === full
      && described[0][1] === full && Math.round(described[0][2]) === 2, JSON.stringify(described));
    await page.locator('#iapsDetalheCard').scrollIntoViewIfNeeded();
    await page.screenshot({ path: shot('analytics-03c-detail-lines.png'), fullPage: true });
    await page.click('#iapsDetalheFechar');

    // A campaign with markup in its name is saved, listed as text and deleted.
    await page.fill('#iapsCampanhaNome', 'Campanha <b>BCG</b>');
    await page.fill('#iapsImuno', 'BCG');
    await page.fill('#iapsIdadeMin', '0');
    await page.fill('#iapsIdadeMax', '1');
    await page.click('#iapsCampanhaSalvar');
    await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent === 'Campanha salva.');
    await page.waitForFunction(() => document.getElementById('iapsCampanha').options.length === 2);
    const option = await page.locator('#iapsCampanha option').nth(1).textContent();
    check('the saved campaign is listed by its name as text', option === 'Campanha <b>BCG</b>', option);
    await page.screenshot({ path: shot('analytics-04-campaign.png'), fullPage: true });
    await page.click('#iapsCampanhaExcluir');
    await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent === 'Campanha excluída.');
    const left = await page.waitForFunction(() => document.getElementById('iapsCampanha').options.length === 1, null,
      { timeout: 5000 }).then(() => true, () => false);
    check('the deleted campaign leaves the list', left);

    // The active search over the fixture's PEC, which holds no vaccination: totals of zero and a CSV of the header.
    await page.fill('#iapsImuno', 'BCG');
    const searched = page.waitForResponse((r) => r.url().endsWith('/painel/inteligencia/busca_ativa'));
    await page.click('#iapsBuscar');
    const sb = await (await searched).json();
    check('the active search answers', sb.status === true, JSON.stringify(sb).slice(0, 300));
    await page.waitForFunction(() => document.querySelectorAll('#iapsBuscaTotais dt').length === 4);
    const labels = await page.locator('#iapsBuscaTotais dt').allTextContents();
    check('the active search shows its totals', labels.join('|') === 'Elegíveis|Vacinados|Em busca ativa|Cobertura', labels.join('|'));
    const busca = await download(page, '#iapsBuscaCsv');
    check('the active search downloads as CSV', /\.csv$/.test(busca.name) && busca.bytes[0] === 0xef, busca.name);
    await page.screenshot({ path: shot('analytics-04b-search.png'), fullPage: true });

    check('the page reaches no other host', foreign.length === 0, foreign.join(' | '));
    check('the page logs no console error', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function oneTeam(browser, base) {
  const { context, page, errors } = await signIn(browser, base, 'equipe', 'equipe123');
  try {
    await openPage(page, base);
    const body = await report(page, 'atendimento');
    check('a team user gets the report', body.status === true, JSON.stringify(body).slice(0, 300));
    check('a team user sees only the team\'s attendances', (await firstTotal(page)) === '2', await firstTotal(page));
    const teams = (body.breakdowns.find((b) => b.key === 'equipe')?.rows ?? []).map((r) => r.label);
    check('the team breakdown holds only the user\'s team', JSON.stringify(teams) === '["Equipe Azul"]', JSON.stringify(teams));
    const cells = await page.locator('#iapsTabela tbody td').allTextContents();
    check('the other team\'s citizen is not listed', !cells.includes(MARKUP_NAME));
    await page.screenshot({ path: shot('analytics-05-team.png'), fullPage: true });
    check('the team user\'s page logs no console error', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-analytics-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const pec = JSON.parse(execFileSync(analyticsSeed, [seeded.config, 'create'], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_V2_IBGE_MALHA_URL: 'http://127.0.0.1:9',
  }, path.join(artifacts, 'server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    await everyTeam(browser, base);
    await oneTeam(browser, base);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(analyticsSeed, [seeded.config, 'drop', pec.pec]);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
