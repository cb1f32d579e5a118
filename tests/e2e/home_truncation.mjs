// Browser test of the client home ("Início") after "Truncar dados" of one
// report, driven by headless Chromium. The web program and the load service
// run from an installation folder of their own on an own database made by
// web_e2e_seed, with the client "exemplo" pointed by web_e2e_home_seed at a
// synthetic municipality of seven teams of its own (Q2.2025). As a new user would:
//   - the global administrator loads C5 alone (with the R5 the board loads with
//     it) over the whole quadrimestre from the load board; "maria" opens the
//     Dashboard geral ("Carga completa pendente", "Resultados parciais"), then
//     Início and the funding page, which draw their figures with the partial
//     notice beside them naming the 36 reports not loaded, Component II "não
//     carregado", and never "Não há dados" beside figures (also at 390 px);
//   - the global administrator loads every report of the indicator panel from
//     the load board's manual form, run by the load service; no partial notice
//     is left;
//   - "maria" opens Início and reads its tiles (the Orvalis 360 line, the
//     funding tile, "Equipes avaliadas", the funding card) and the funding page;
//   - the global administrator truncates C1 alone on the load board (the
//     board's own form, its request carrying the client, the quadrimestre and
//     the report chosen);
//   - Início shows the truncated state: no "Aguardando carga", no "sem
//     equipes com nota publicada", no "Sem dados", as many evaluated teams as
//     the funding page lists (seven, the seed's), the same amounts, and both
//     say beside them that C1 and R1 are not loaded;
//   - the administrator reloads C1 alone without "Recarregar o quadrimestre
//     inteiro" through the board's manual form, run by the load service, and
//     Início again agrees with the funding page; then C1 over the whole
//     quadrimestre, which brings back the amounts of before.
// Every page is kept as a screenshot in the artifacts folder; no console error.
//
//   node tests/e2e/home_truncation.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --home-seed build/tests/web_e2e_home_seed --root . --artifacts build/e2e-artifacts/home
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, launchArgs, commandLine, startInstallation, stopProgram, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--home-seed');
const homeSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const shot = (name) => path.join(artifacts, name);
const QUAD = 'Q2.2025';
const C1 = 'c1_mais_acesso';
const C5 = 'c5_hipertensao';
// The reports of a complete load, by the names the board gives them.
const FULL_LOAD = ['Vinculo e acompanhamento', 'C1', 'C2', 'C2 integral', 'C3', 'C3 integral', 'C4', 'C5', 'C6', 'C7',
  'B1', 'B2', 'B3', 'B4', 'B5', 'B6', 'M1', 'M2', 'R1', 'R2', 'R2 integral', 'R3', 'R3 integral', 'R4', 'R5', 'R6',
  'P1', 'P2', 'P2 integral', 'P3', 'P4', 'P5', 'P6', 'CR1', 'CR2', 'CR2 integral', 'CR3', 'CR4'];
// The partial notice of the quadrimestre that lacks `missing`, as both pages draw it.
const partialNotice = (missing) => `Resultados parciais: ${missing.length === 1 ? 'relatório' : 'relatórios'} de ${QUAD} ainda não `
  + `${missing.length === 1 ? 'carregado' : 'carregados'}: ${missing.length === 1 ? missing[0]
    : `${missing.slice(0, -1).join(', ')} e ${missing[missing.length - 1]}`}. Os valores vêm só dos relatórios já carregados, `
  + 'antes da carga completa do Orvalis 360.';
// The seed's municipality: two units of the client, two eSF and one eSB team
// each, and an eMulti team on the first; the neighbouring unit's teams are not the client's.
const CLIENT_TEAMS = 2 * (2 + 1) + 1;
const NOT_LOADED = ['Aguardando carga', 'sem equipes com nota publicada', 'Sem dados', 'Atualizando resumo financeiro'];

async function signIn(browser, base, cliente, login, senha) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  await page.goto(`${base}/login?cliente=${cliente}`);
  await page.fill('#login', login);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
  return { context, page, errors };
}

// What Início shows: the ribbon's Orvalis 360 line, the funding tile, the
// funding strip, the funding and Orvalis 360 cards and the figures its script reads.
async function readHome(page, base, file) {
  await page.goto(`${base}/home?page=home`);
  await page.waitForSelector('#v2Executive');
  await page.waitForLoadState('networkidle').catch(() => {});
  const shown = await page.evaluate(() => {
    const q = (s, el = document) => [...el.querySelectorAll(s)];
    const t = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
    const ribbon = Object.fromEntries(q('#v2Executive .rp-ribbon li').map((li) =>
      [t(li.querySelector('.rp-ribbon-label')), t(li.querySelector('.rp-ribbon-value'))]));
    const tile = q('#v2Executive .rp-ledger article').find((a) => t(a.querySelector('.rp-metric-label')) === 'Apurado no quadrimestre');
    const strip = Object.fromEntries(q('#v2Executive .rp-strip > div').map((d) =>
      [t(d.querySelector('.rp-strip-label')), t(d.querySelector('strong'))]));
    const card = (config) => {
      const a = q('#v2Executive .v2-module').find((m) => (m.getAttribute('href') || '').includes(`config=${config}`));
      return a ? q('.v2-module-metrics > span', a).map((s) => [t(s.querySelector('strong')), t(s.querySelector('small'))]) : null;
    };
    const data = JSON.parse(document.getElementById('v2ExecutiveData')?.textContent || '{}');
    return {
      ribbon, strip,
      tile: tile ? { value: t(tile.querySelector('.rp-metric-value')), note: t(tile.querySelector('.rp-metric-note')),
        bar: Boolean(tile.querySelector('.rp-metric-bar')) } : null,
      funding: card('financiamento_aps'), orvalis: card('orvalis_360'),
      caption: t(document.getElementById('v2ExecFinance')?.closest('figure')?.querySelector('figcaption')),
      finance: data.finance || {}, notice: Boolean(document.getElementById('v2PeriodoSemDados')),
      noData: document.body.textContent.includes('Não há dados de'),
      partial: t(document.getElementById('v2FinanceParcial')), partialTile: t(document.getElementById('v2FinanceParcialResumo')),
      partialWord: document.body.textContent.includes('Resultados parciais'),
      fundingState: (() => {
        const a = q('#v2Executive .v2-module').find((m) => (m.getAttribute('href') || '').includes('config=financiamento_aps'));
        return a ? t(a.querySelector('.v2-module-state')) : null;
      })(),
      chart: document.getElementById('v2ExecFinance')?.getAttribute('aria-label') ?? '',
    };
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(file), fullPage: true });
  // The tiles and the funding line close up, cut from the whole page (the top bar stays at its top).
  const part = file.replace(/\.png$/, '');
  const closeUp = async (locator, name) => {
    const box = await locator.boundingBox();
    if (box) await page.screenshot({ path: shot(`${part}-${name}.png`), fullPage: true, clip: box });
  };
  await closeUp(page.locator('#v2Executive .rp-masthead'), 'faixa');
  await closeUp(page.locator('#v2Executive .rp-ledger'), 'quadros');
  await closeUp(page.locator('#v2Executive .rp-panel', { has: page.locator('.rp-strip') }), 'financiamento');
  await closeUp(page.locator('#v2Executive .v2-module-grid'), 'modulos');
  // The same page on a 390 px phone.
  const wide = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(400);  // the charts are drawn anew for the narrower page
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(`${part}-390.png`), fullPage: true });
  await closeUp(page.locator('#v2Executive .rp-ledger'), 'quadros-390');
  await closeUp(page.locator('#v2Executive .rp-panel', { has: page.locator('.rp-strip') }), 'financiamento-390');
  await page.setViewportSize(wide);
  return shown;
}

// What the funding page shows for the same client and period: its team rows, totals and reach card.
async function readFunding(page, base, file) {
  const summary = page.waitForResponse((r) => r.url().endsWith('/painel/financiamento/financiamento_resumo'));
  await page.goto(`${base}/home?page=Financiamento_APS&config=financiamento_aps`);
  const answer = await (await summary).json();
  await page.waitForFunction(() => document.querySelectorAll('#finTotais article').length === 4);
  const shown = await page.evaluate(() => {
    const t = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
    return {
      teams: [...document.querySelectorAll('#finEquipes tbody tr[data-ine]')].map((tr) => tr.dataset.ine),
      totals: [...document.querySelectorAll('#finTotais .rp-metric-value')].map(t),
      reach: t(document.querySelectorAll('#finTotais article')[3]),
      quad: document.getElementById('q-quad')?.value ?? '',
      notices: [...document.querySelectorAll('#finAvisos .rp-notice')].map(t),
      cardMarks: [...document.querySelectorAll('#finTotais article')].map((a) => t(a.querySelector('.fin-parcial'))),
      headMarks: ['finGrupos', 'finEquipes', 'finMensal'].map((id) =>
        t(document.getElementById(id).closest('.rp-panel').querySelector('.rp-panel-head .fin-parcial'))),
      componentII: [...document.querySelectorAll('#finEquipes tbody tr[data-ine]')].map((tr) => t(tr.cells[4])),
      notes: [...document.querySelectorAll('#finTotais .rp-metric-note:not(.fin-parcial)')].map(t),
      partialWord: document.getElementById('finPage').textContent.includes('Resultados parciais'),
    };
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(file), fullPage: true });
  // The totals and the notices close up, and the page on a 390 px phone.
  const part = file.replace(/\.png$/, '');
  const top = await page.locator('#finPage .rp-masthead').boundingBox();
  const totals = await page.locator('#finTotais').boundingBox();
  if (top && totals) {
    await page.screenshot({ path: shot(`${part}-totais.png`), fullPage: true,
      clip: { x: 0, y: top.y, width: page.viewportSize().width, height: totals.y + totals.height - top.y + 8 } });
  }
  const wide = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(`${part}-390.png`), fullPage: true });
  const notices = await page.locator('#finAvisos').boundingBox();
  const cards = await page.locator('#finTotais').boundingBox();
  if (notices && cards) {
    await page.screenshot({ path: shot(`${part}-390-totais.png`), fullPage: true,
      clip: { x: 0, y: notices.y, width: 390, height: cards.y + cards.height - notices.y + 8 } });
  }
  const teams = await page.locator('#finEquipes').boundingBox();
  if (teams) await page.screenshot({ path: shot(`${part}-390-equipes.png`), fullPage: true, clip: { x: 0, y: teams.y - 60, width: 390, height: teams.height + 70 } });
  await page.setViewportSize(wide);
  return { ...shown, answer };
}

// Início against the funding page read right after it, in one state of the loads.
function agree(when, home, funding) {
  check(`${when}: the funding page lists the seed's ${CLIENT_TEAMS} teams`, funding.teams.length === CLIENT_TEAMS
    && funding.reach.includes(`${CLIENT_TEAMS} equipe(s) calculada(s)`) && funding.quad === QUAD,
  `${funding.teams.length} / ${funding.reach} / ${funding.quad}`);
  check(`${when}: Início counts as many evaluated teams as the funding page lists`,
    home.strip['Equipes avaliadas'] === String(funding.teams.length) && home.finance.teams === funding.teams.length,
    `${home.strip['Equipes avaliadas']} / ${home.finance.teams} / ${funding.teams.length}`);
  check(`${when}: Início's funding strip shows the funding page's totals`,
    home.strip['Apurado no quadrimestre'] === funding.totals[0] && home.strip['Teto no Ótimo'] === funding.totals[1]
    && home.strip['Deixando de receber'] === funding.totals[2], `${JSON.stringify(home.strip)} / ${funding.totals.join(' | ')}`);
  check(`${when}: the funding tile shows the paid amount of the period`, home.tile && home.tile.value === funding.totals[0]
    && home.tile.note.startsWith(`${QUAD} · `) && home.tile.note.endsWith(' do teto no Ótimo') && home.tile.bar,
  JSON.stringify(home.tile));
  check(`${when}: the funding card shows the same three amounts`, JSON.stringify(home.funding) === JSON.stringify([
    [funding.totals[0], 'apurado no quadrimestre'], [funding.totals[1], 'teto no ótimo'], [funding.totals[2], 'deixando de receber']]),
  JSON.stringify(home.funding));
  check(`${when}: the Orvalis 360 line shows when the figures were updated`, /^\d{2}\/\d{2}\/\d{4} \d{2}:\d{2}$/.test(home.ribbon['Orvalis 360'] ?? ''),
    home.ribbon['Orvalis 360']);
  check(`${when}: the Orvalis 360 card shows the last load as done`, home.orvalis && home.orvalis[0][0] === 'OK'
    && home.orvalis[0][1] === 'carga' && /^\d{2}\/\d{2}\/\d{4}/.test(home.orvalis[2][0]), JSON.stringify(home.orvalis));
  // The Orvalis 360 line, the funding tile, strip, chart caption and card, and the Orvalis 360 card.
  const pieces = [home.ribbon['Orvalis 360'], home.tile?.value, home.tile?.note, ...Object.values(home.strip), home.caption,
    ...(home.funding ?? []).flat(), ...(home.orvalis ?? []).flat()];
  const notLoaded = pieces.filter((p) => NOT_LOADED.some((s) => (p ?? '').includes(s)));
  check(`${when}: Início shows nothing as not loaded`, notLoaded.length === 0 && !home.notice, notLoaded.join(' | '));
  check(`${when}: the funding chart says the period`, home.caption === `Quanto do teto o município captura hoje — ${QUAD}.`, home.caption);
  check(`${when}: the figures Início's charts read are the funding answer's`, home.finance.period === QUAD
    && home.finance.paid === Math.round(funding.answer.totals.paid_total * 100) / 100
    && home.finance.optimum === Math.round(funding.answer.totals.optimum_total * 100) / 100,
  `${JSON.stringify(home.finance).slice(0, 200)} / ${JSON.stringify(funding.answer.totals).slice(0, 200)}`);
}

// Both pages say beside their figures that the period lacks `missing` (none:
// nothing to say), in the same words, and never that it has no data.
function partialTold(when, home, funding, missing) {
  const told = missing.length > 0;
  const words = told ? partialNotice(missing) : '';
  check(`${when}: the funding answer is ${told ? '' : 'not '}partial and names the reports not loaded`,
    funding.answer.parcial === told && funding.answer.aviso_parcial === words
    && JSON.stringify((funding.answer.relatorios_pendentes || []).map((r) => r.label)) === JSON.stringify(missing),
  `${funding.answer.parcial} / ${funding.answer.aviso_parcial} / ${JSON.stringify(funding.answer.relatorios_pendentes)}`);
  check(`${when}: the funding page ${told ? 'draws' : 'draws no'} partial notice above its figures`,
    told ? funding.notices[0] === words : !funding.notices.some((n) => n.startsWith('Resultados parciais')),
  funding.notices.join(' | '));
  check(`${when}: every total card and the group, team and monthly panels ${told ? 'carry the' : 'carry no'} partial mark`,
    funding.cardMarks.every((m) => m === (told ? 'Resultados parciais' : ''))
    && funding.headMarks.every((m) => m === (told ? 'Resultados parciais' : '')) && funding.partialWord === told,
  `${funding.cardMarks.join(' | ')} / ${funding.headMarks.join(' | ')}`);
  check(`${when}: Início ${told ? 'draws' : 'draws no'} partial notice beside its funding figures`,
    home.partial === words && home.partialWord === told && home.finance.parcial === told
    && home.fundingState === (told ? 'Resultados parciais' : 'Disponível')
    && home.partialTile === (told ? `Resultados parciais: ${missing.length} ${missing.length === 1 ? 'relatório' : 'relatórios'} `
      + `de ${QUAD} ${missing.length === 1 ? 'não carregado' : 'não carregados'}` : '')
    && home.chart.includes('(resultados parciais)') === told,
  `${home.partial} / ${home.partialTile} / ${home.fundingState} / ${home.chart}`);
  check(`${when}: Início never says the period has no data beside its figures`, !home.notice && !home.noData
    && (home.tile?.value ?? '').startsWith('R$'), JSON.stringify(home.tile));
}

async function board(page, base) {
  await page.goto(`${base}/home?page=quorvel_cargas`);
  await page.waitForFunction(() => document.getElementById('quorvelCargas')?.dataset.quorvelState === 'ready');
}

// The exemplo client's indicator row on the board: its status and start, or null.
const indicatorRow = (page) => page.evaluate(() => {
  const row = [...document.querySelectorAll('#quorvelClientRows tr[data-quorvel-task="orvalis360"]')]
    .find((tr) => tr.dataset.quorvelClient === 'Município de Exemplo');
  if (!row) return null;
  const cells = row.querySelectorAll('td');
  return { status: row.dataset.quorvelStatus, started: (cells[6]?.textContent ?? '').trim(),
    message: (cells[5]?.textContent ?? '').trim() };
});

// A manual dispatch of one report (or all) for exemplo from the board's form:
// the request and answer, then the board read until the load service's run of
// it ends (its row, whose message begins with `named`, started anew and no longer running).
async function dispatch(page, base, report, wholeQuad, named, file) {
  await board(page, base);
  const before = await indicatorRow(page);
  await page.selectOption('#manualBase', '_exemplo');
  await page.selectOption('#manualTask', 'orvalis360');
  await page.selectOption('#manualQuad', QUAD);
  await page.selectOption('#manualReport', report);
  if (wholeQuad) await page.check('#manualForceFullQuad');
  else await page.uncheck('#manualForceFullQuad');
  const sent = page.waitForResponse((r) => new URL(r.url()).pathname === '/painel/quorvel_cargas/manual');
  const t0 = Date.now();
  await page.click('#manualGenerationButton');
  const response = await sent;
  const payload = JSON.parse(response.request().postData() || '{}');
  const answer = await response.json().catch(() => ({}));
  await page.waitForFunction(() => !['', 'Enviando...'].includes(document.getElementById('quorvelManualResult').textContent));
  const said = (await page.textContent('#quorvelManualResult')) ?? '';
  let seenRunning = false;
  let row = null;
  while (response.ok() && Date.now() - t0 < 300000) {
    await page.waitForTimeout(2000);
    await page.click('[data-quorvel-refresh]');
    await page.waitForFunction(() => document.getElementById('quorvelCargas').dataset.quorvelState !== 'loading');
    row = await indicatorRow(page);
    if (row && ['running', 'pending'].includes(row.status)) seenRunning = true;
    const anew = seenRunning || !before || row?.started !== before.started;
    if (row && anew && row.message.startsWith(named) && !['running', 'pending'].includes(row.status)) break;
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(file), fullPage: true });
  console.log(`# ${report}${wholeQuad ? ' over the whole quadrimestre' : ''}: ${Math.round((Date.now() - t0) / 1000)} s`);
  return { payload, answer, status: response.status(), said, row };
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-home-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  let pec = '';
  let programs;
  let browser;
  try {
    const t0 = Date.now();
    pec = JSON.parse(execFileSync(homeSeed, [seeded.config, 'create'], { encoding: 'utf8', timeout: 480000 })
      .trim().split('\n').pop()).pec;
    console.log(`# seed made in ${Math.round((Date.now() - t0) / 1000)} s`);
    // The tree's templates, assets and configuration in an installation folder with a runtime of its own.
    programs = await startInstallation({ program, root, work, dbConfig: seeded.config, artifacts, tag: 'home',
      folders: ['templates', 'public', 'config'] });
    const { base } = programs;
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    const maria = await signIn(browser, base, 'exemplo', 'maria', 'maria123');
    const admin = await signIn(browser, base, 'admin', 'admin', 'segredo1');
    const dialogs = [];
    admin.page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });

    // C5 alone over the whole quadrimestre (its months are closed), from the
    // board, which loads R5 with it.
    const c5 = await dispatch(admin.page, base, C5, true, 'C5 e R5', '00-quadro-c5.png');
    check('C5 alone carries the client, the quadrimestre and the report', c5.payload.base === '_exemplo'
      && c5.payload.quad === QUAD && c5.payload.report === C5 && c5.payload.force_full_quad === true, JSON.stringify(c5.payload));
    check('C5 alone ends well on the board', c5.status === 200 && c5.row?.status === 'success',
      `${c5.status} ${c5.said} / ${JSON.stringify(c5.row)}`);
    // maria opens the Dashboard geral, which says its figures are partial (and publishes the overall row).
    await maria.page.goto(`${base}/home?page=Orvalis_360&config=orvalis_360`);
    await maria.page.waitForFunction(() => ['ready', 'error'].includes(document.getElementById('ovPage')?.dataset.state));
    const dashState = (await maria.page.textContent('#ovCargaStatus')) ?? '';
    const dashNotice = (await maria.page.textContent('#ovAvisoTexto')) ?? '';
    await maria.page.screenshot({ path: shot('00-dashboard-geral-c5.png'), fullPage: true });
    check('C5 alone: the Dashboard geral says the complete load is pending and its results partial',
      dashState === 'Carga completa pendente' && dashNotice.startsWith('Resultados parciais'), `${dashState} / ${dashNotice}`);
    const c5Home = await readHome(maria.page, base, '00-inicio-c5.png');
    const c5Funding = await readFunding(maria.page, base, '00-financiamento-c5.png');
    const c5Missing = FULL_LOAD.filter((r) => r !== 'C5' && r !== 'R5');
    partialTold('C5 alone', c5Home, c5Funding, c5Missing);
    check('C5 alone: the teams paid Component II show it as not loaded, and the totals say so',
      c5Funding.componentII.filter((c) => c === 'não carregado').length === 4
      && c5Funding.notes[0].includes('II R$ 0,00 (não carregado)') && c5Funding.notes[1].includes('II R$ 0,00 (não carregado)'),
    `${c5Funding.componentII.join(' | ')} / ${c5Funding.notes.join(' | ')}`);

    // The first load of every report, from the board, run by the load service.
    const first = await dispatch(admin.page, base, 'all', false, 'Todos os indicadores', '00-quadro-primeira-carga.png');
    check('the first load carries the client, the quadrimestre and every report', first.payload.task === 'orvalis360'
      && first.payload.base === '_exemplo' && first.payload.quad === QUAD && first.payload.report === 'all', JSON.stringify(first.payload));
    check('the first load ends well on the board', first.status === 200 && first.row?.status === 'success',
      `${first.status} ${first.said} / ${JSON.stringify(first.row)}`);

    // Every report loaded.
    const loadedHome = await readHome(maria.page, base, '01-inicio-carregado.png');
    const loadedFunding = await readFunding(maria.page, base, '02-financiamento-carregado.png');
    agree('loaded', loadedHome, loadedFunding);
    partialTold('loaded', loadedHome, loadedFunding, []);

    // "Truncar dados" of C1 alone, from the board's form.
    await board(admin.page, base);
    await admin.page.selectOption('#truncateBase', '_exemplo');
    await admin.page.selectOption('#truncateTask', 'orvalis360');
    await admin.page.selectOption('#truncatePeriod', QUAD);
    await admin.page.selectOption('#truncateReport', C1);
    const truncated = admin.page.waitForResponse((r) => new URL(r.url()).pathname === '/painel/quorvel_cargas/truncate');
    await admin.page.click('#truncateButton');
    const tr = await truncated;
    const trPayload = JSON.parse(tr.request().postData() || '{}');
    const trAnswer = await tr.json().catch(() => ({}));
    await admin.page.waitForFunction(() => !['', 'Truncando...'].includes(document.getElementById('quorvelTruncateResult').textContent));
    const trSaid = (await admin.page.textContent('#quorvelTruncateResult')) ?? '';
    check('the truncation was confirmed once, naming C1 of the quadrimestre and the client', dialogs.length === 1
      && dialogs[0].includes(QUAD) && dialogs[0].includes('Município de Exemplo'), dialogs.join(' | '));
    check('the truncation carries the client, the quadrimestre and the report chosen', trPayload.task === 'orvalis360'
      && trPayload.base === '_exemplo' && trPayload.quad === QUAD && trPayload.report === C1, JSON.stringify(trPayload));
    check('the truncation is done and said', tr.status() === 200 && trAnswer.status === true && trSaid.startsWith(trAnswer.message ?? '-'),
      `${tr.status()} ${JSON.stringify(trAnswer).slice(0, 300)} / ${trSaid}`);
    await admin.page.evaluate(() => window.scrollTo(0, 0));
    await admin.page.screenshot({ path: shot('03-quadro-truncado.png'), fullPage: true });

    const truncHome = await readHome(maria.page, base, '04-inicio-truncado.png');
    const truncFunding = await readFunding(maria.page, base, '05-financiamento-truncado.png');
    agree('C1 truncated', truncHome, truncFunding);
    partialTold('C1 truncated', truncHome, truncFunding, ['C1', 'R1']);
    check('C1 truncated: the ceiling stays, since the teams stay', truncFunding.totals[1] === loadedFunding.totals[1],
      `${truncFunding.totals[1]} / ${loadedFunding.totals[1]}`);

    // C1 alone again, without the whole quadrimestre: the closed months stay out.
    const alone = await dispatch(admin.page, base, C1, false, 'C1 e R1', '06-quadro-c1-recarregado.png');
    check('the reload carries the client, the quadrimestre and C1, without the whole quadrimestre',
      alone.payload.task === 'orvalis360' && alone.payload.base === '_exemplo' && alone.payload.quad === QUAD
      && alone.payload.report === C1 && alone.payload.force_full_quad === false, JSON.stringify(alone.payload));
    check('the load service takes the reload', alone.status === 200 && alone.answer.status !== false,
      `${alone.status} ${JSON.stringify(alone.answer).slice(0, 300)} / ${alone.said}`);
    check('the reload of C1 ends well on the board', alone.row?.status === 'success', JSON.stringify(alone.row));
    const aloneHome = await readHome(maria.page, base, '07-inicio-c1-recarregado.png');
    const aloneFunding = await readFunding(maria.page, base, '08-financiamento-c1-recarregado.png');
    agree('C1 reloaded alone', aloneHome, aloneFunding);
    check('C1 reloaded alone: Início keeps the truncated amounts', aloneHome.strip['Apurado no quadrimestre']
      === truncHome.strip['Apurado no quadrimestre'], `${aloneHome.strip['Apurado no quadrimestre']} / ${truncHome.strip['Apurado no quadrimestre']}`);

    // C1 over the whole quadrimestre: the amounts of before.
    const whole = await dispatch(admin.page, base, C1, true, 'C1 e R1', '09-quadro-c1-quadrimestre.png');
    check('the whole-quadrimestre reload says so', whole.payload.report === C1 && whole.payload.force_full_quad === true,
      JSON.stringify(whole.payload));
    check('the whole-quadrimestre reload ends well on the board', whole.row?.status === 'success', JSON.stringify(whole.row));
    const wholeHome = await readHome(maria.page, base, '10-inicio-quadrimestre.png');
    const wholeFunding = await readFunding(maria.page, base, '11-financiamento-quadrimestre.png');
    agree('C1 reloaded over the whole quadrimestre', wholeHome, wholeFunding);
    check('C1 reloaded over the whole quadrimestre: Início shows the amounts of before',
      JSON.stringify(wholeHome.strip) === JSON.stringify(loadedHome.strip), `${JSON.stringify(wholeHome.strip)} / ${JSON.stringify(loadedHome.strip)}`);

    check('no console error on Início or the funding page', maria.errors.length === 0, maria.errors.join(' | '));
    check('no console error on the load board', admin.errors.length === 0, admin.errors.join(' | '));
    check('no other dialog was opened', dialogs.length === 1, dialogs.join(' | '));
  } finally {
    if (browser) await browser.close();
    if (programs) {
      await stopProgram(programs.web);
      await stopProgram(programs.carga);
    }
    if (pec) spawnSync(homeSeed, [seeded.config, 'drop', pec]);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
