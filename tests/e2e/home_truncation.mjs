// Browser test of the client home ("Início") after "Truncar dados" of one
// report, driven by headless Chromium. The web program and the load service
// run from an installation folder of their own on an own database made by
// web_e2e_seed, with the client "exemplo" pointed by web_e2e_home_seed at a
// synthetic municipality of seven teams of its own (Q2.2025). As a new user would:
//   - the global administrator loads every report of the indicator panel from
//     the load board's manual form, run by the load service;
//   - "maria" opens Início and reads its tiles (the Orvalis 360 line, the
//     funding tile, "Equipes avaliadas", the funding card) and the funding page;
//   - the global administrator truncates C1 alone on the load board (the
//     board's own form, its request carrying the client, the quadrimestre and
//     the report chosen);
//   - Início shows the truncated state: no "Aguardando carga", no "sem
//     equipes com nota publicada", no "Sem dados", as many evaluated teams as
//     the funding page lists (seven, the seed's), the same amounts;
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
    };
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(file), fullPage: true });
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
