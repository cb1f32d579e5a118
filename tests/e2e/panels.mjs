// Browser test of the production panel (Tarnel 360) and the funding page
// (Financiamento APS) over a small published municipality: the panel's
// figures equal the summary answer and the hand counts of the fixture (the
// production of the quadrimestre's own months apart from the persons of the
// child and older-person categories), a
// category list pages by record id and shows a citizen's name written with
// markup as text; the home link lands on the funding page, whose team rows
// and totals equal the summary route's answer, which says plainly that the
// IED table is not installed; a second program with a small IED file shows
// the official stratum, and a municipal manager's manual stratum wins over
// it, and confirms an eAPP team's Nota 12 exception. The global administrator downloads the PEC page's script, the very
// bytes of the assistant script. The server runs in a zone apart from the browser's, and the panel shows a load's
// time in the server's; after a load of the quadrimestre before, published over the current one's rows, the panel
// of the current one says whose rows are kept and its lists say so. Both pages log no console error, at 1280 px
// and 390 px. Screenshots go to the artifacts folder.
//
//   node tests/e2e/panels.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --panels-seed build/tests/web_e2e_panels_seed --root . --artifacts build/e2e-artifacts/panels
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--panels-seed');
const panelsSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const shot = (name) => path.join(artifacts, name);
const MARKUP_NAME = '<img src=x onerror=alert(1)> José Prado';
const brl = (v) => new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' }).format(Number(v) || 0);
const pct = (v) => `${new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(Number(v) || 0)}%`;
const norm = (t) => (t ?? '').replace(/\s+/g, ' ').trim();

// A folder that serves as the program's own: the repository's pages and
// assets, and a data folder of its own (with or without the IED table).
function appFolder(work, name, ied) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  for (const sub of ['public', 'templates', 'config']) fs.symlinkSync(path.join(root, sub), path.join(dir, sub));
  if (ied) {
    fs.mkdirSync(path.join(dir, 'data'));
    fs.writeFileSync(path.join(dir, 'data', 'ied_portaria_3493_2024.json'), JSON.stringify(ied));
  }
  return dir;
}

// The server's zone, apart from the browser's: the pages show a load's time in the server's (UTC+10 beside UTC).
const SERVER_ZONE = 'Australia/Brisbane';
process.env.TZ = SERVER_ZONE;  // the programs and seeds started from here (the current quadrimestre alike)
const BROWSER_ZONE = 'UTC';
// An instant as the server shows it in its local time: 03/01/2027 17:34.
function serverTime(iso) {
  const parts = Object.fromEntries(new Intl.DateTimeFormat('pt-BR', { timeZone: SERVER_ZONE, day: '2-digit', month: '2-digit',
    year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).formatToParts(new Date(iso)).map((p) => [p.type, p.value]));
  return `${parts.day}/${parts.month}/${parts.year} ${parts.hour}:${parts.minute}`;
}
// The quadrimestre before `quad` ("Q1.2027" gives "Q3.2026").
function previousQuad(quad) {
  const n = Number(quad[1]);
  const year = Number(quad.slice(3));
  return n === 1 ? `Q3.${year - 1}` : `Q${n - 1}.${year}`;
}

async function signIn(browser, base, login, senha, width = 1280) {
  const context = await browser.newContext({ viewport: { width, height: 900 }, locale: 'pt-BR', acceptDownloads: true,
    timezoneId: BROWSER_ZONE });
  const page = await context.newPage();
  const errors = watchConsole(page);
  await page.goto(`${base}/login?cliente=exemplo`);
  await page.fill('#login', login);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
  return { context, page, errors };
}

// The page on a 390 px screen: no sideways scrolling of the page itself, and its screenshot.
async function onAPhone(page, what, file) {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForTimeout(200);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(`${what} fits a 390 px screen`, overflow <= 1, String(overflow));
  await page.screenshot({ path: shot(file), fullPage: true });
}

const isSummary = (r) => r.url().endsWith('/orvalis360') && (r.request().postDataJSON() || {}).report === 'Resumo';
const isList = (report) => (r) => r.url().endsWith('/orvalis360') && (r.request().postDataJSON() || {}).report === report;

async function production(browser, base, quad, config) {
  const { context, page, errors } = await signIn(browser, base, 'maria', 'maria123');
  try {
    const summary = page.waitForResponse(isSummary);
    const firstList = page.waitForResponse(isList('C1'));
    await page.goto(`${base}/home?page=Tarnel_360&config=tarnel_360`);
    check('the production panel is a page, not the unconverted notice', (await page.locator('#tnPage').count()) === 1);
    const answer = await (await summary).json();
    await firstList;
    await page.waitForFunction(() => document.querySelectorAll('#tnCategorias article').length === 8);
    const period = await page.inputValue('#tnPeriodo select[name="quad"]');
    check('the page\'s period select offers the published quadrimestre', period === quad, period);

    // Hand counts of the fixture: C1 60, C5 5 + 5, C99 3; persons: C6 4 + 2, C2 1.
    const cards = Object.fromEntries(await page.$$eval('#tnCategorias article', (els) =>
      els.map((e) => [e.dataset.report, `${e.querySelector('.rp-metric-value').textContent.trim()} ${e.querySelector('.rp-metric-note').textContent}`])));
    check('the categories show the hand counts', cards.C1 === '60 produção' && cards.C5 === '10 produção' && cards.C99 === '3 produção',
      JSON.stringify(cards));
    check('C2 and C6 show persons, one per person', cards.C6 === '6 pessoas' && cards.C2 === '1 pessoas', JSON.stringify(cards));
    check('the summary answer carries the same totals',
      answer.totals.C1TOTALCONS === 60 && answer.totals.CONSHIPER === 5 && answer.totals.C5PA === 5 && answer.totals.VISTREAL === 3,
      JSON.stringify(answer.totals));
    const ribbon = await page.$$eval('#tnResumo li', (lis) => lis.map((li) => [...li.children].map((c) => c.textContent).join(' ')));
    check('the ribbon shows 73 productions, 7 persons and the load\'s 75 records', norm(ribbon[0]) === 'Produção no quadrimestre 73'
      && norm(ribbon[1]) === 'Pessoas acompanhadas (C2 e C6) 7' && norm(ribbon[2]) === 'Registros da carga 75'
      && answer.nominal_count === 75 && answer.controle_atualizacao.rows_processed === 75, ribbon.join(' | '));
    check('the ribbon says a record counts in each of its categories',
      (await page.textContent('#tnResumoNota')).includes('um registro conta em cada categoria que recebe'));
    // Months: only the quadrimestre's four, and no persons among the production.
    const first = (Number(quad[1]) - 1) * 4 + 1;
    const months = [0, 1, 2, 3].map((i) => `${String(first + i).padStart(2, '0')}/${quad.slice(3)}`);
    const head = await page.$$eval('#tnMensal thead th', (ths) => ths.map((th) => th.textContent));
    check('the months are the quadrimestre\'s four', JSON.stringify(head) === JSON.stringify(['Categoria', ...months]), head.join(' | '));
    check('the month after the quadrimestre is in the answer, not on the page',
      Object.keys(answer.summary.monthly).some((k) => !months.includes(`${k.slice(5)}/${k.slice(0, 4)}`)), JSON.stringify(answer.summary.monthly));
    const monthly = await page.$$eval('#tnMensal tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent).join(' ')));
    check('the monthly production has no person category', monthly.length === 6 && !monthly.some((r) => /^C[26] /.test(r))
      && monthly[0] === 'C1 · Mais acesso 60 0 0 0', monthly.join(' | '));
    const persons = Object.fromEntries(await page.$$eval('#tnPessoas tbody tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent])));
    check('the persons are shown code by code', persons.IDOSOQDATUAL === '4' && persons.IDOSOCOMCONS === '4' && persons.IDOSOPROXQDD === '2'
      && persons.CRIANTOTAL30DIAS === '1' && persons.CRIANCONS30DIASS === '1' && persons.CRIANTOTAL2ANOSS === '0', JSON.stringify(persons));
    const facet = (id) => page.$$eval(`#${id} tbody tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent).join(' ')));
    // The facets count production only: the persons of Ana and Bruno are not theirs.
    check('the units are summed', JSON.stringify(await facet('tnUnidades')) === JSON.stringify(['UBS Centro 60', 'UBS Rural 13']),
      JSON.stringify(await facet('tnUnidades')));
    check('the teams are summed', JSON.stringify(await facet('tnEquipes')) === JSON.stringify(['ESF Centro 60', 'ESF Rural 13']));
    check('the professionals are summed', JSON.stringify(await facet('tnProfissionais')) === JSON.stringify(['Ana Souza 60', 'Bruno Lima 13']));
    check('the occupations are summed', (await facet('tnOcupacoes'))[0] === 'Médico da estratégia de saúde da família 60');
    const facetAnswer = Object.fromEntries(answer.summary.facets.no_unidade_saude.map((f) => [f.value, f.total]));
    check('the answer\'s unit figures count the persons\' codes too', facetAnswer['UBS Centro'] === 70 && facetAnswer['UBS Rural'] === 15,
      JSON.stringify(facetAnswer));
    check('a finished load shows no notice', (await page.locator('#tnAvisos .rp-notice').count()) === 0);
    const shownTime = await page.locator('#tnAtualizado').textContent();
    const hostTime = serverTime(answer.controle_atualizacao.last_success_at);
    check('the load time is the server\'s local time, not the browser\'s', shownTime === `Última carga concluída em ${hostTime}`
      && hostTime !== new Date(answer.controle_atualizacao.last_success_at).toLocaleString('pt-BR', { timeZone: BROWSER_ZONE,
        day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).replace(',', ''),
      `${shownTime} | ${hostTime} | ${answer.controle_atualizacao.last_success_at}`);

    // C1 pages by 50: 50 rows, then the 10 left, and back.
    await page.waitForFunction(() => document.querySelectorAll('#tnRegistros tbody tr').length === 50);
    check('the first C1 page holds 50 records', true);
    check('a further page is offered', await page.locator('#tnProxima').isEnabled());
    await page.screenshot({ path: shot('panels-01-tarnel-1280.png'), fullPage: true });
    const second = page.waitForResponse(isList('C1'));
    await page.click('#tnProxima');
    const page2 = await (await second).json();
    await page.waitForFunction(() => document.querySelectorAll('#tnRegistros tbody tr').length === 10);
    check('the second page starts after the first page\'s last id', page2.count_rows === 10, JSON.stringify(page2).slice(0, 200));
    check('the last page offers no further page', !(await page.locator('#tnProxima').isEnabled()));
    const csv = await Promise.all([page.waitForEvent('download'), page.click('#tnCsv')]).then(([d]) => d);
    const csvPath = path.join(artifacts, csv.suggestedFilename());
    await csv.saveAs(csvPath);
    const lines = fs.readFileSync(csvPath, 'utf8').replace(/^\uFEFF/, '').trim().split(/\r?\n/);
    check('the page downloads as CSV with its ten records', lines.length === 11, String(lines.length));
    check('the CSV columns are named as on the page', lines[0] === 'Data;Código;Profissional;CBO;Ocupação;INE;Equipe;CNES;Unidade;'
      + 'Cidadão;Tipo de atendimento;Local de atendimento;Quantidade', lines[0]);
    check('the CSV dates are day/month/year', lines.slice(1).every((l) => /^\d{2}\/\d{2}\/\d{4};/.test(l)), lines[1]);
    await page.click('#tnAnterior');
    await page.waitForFunction(() => document.querySelectorAll('#tnRegistros tbody tr').length === 50);

    // C5: each row of two codes is two lines; one code narrows to its rows.
    const c5 = page.waitForResponse(isList('C5'));
    await page.click('#tnCategorias article[data-report="C5"]');
    await c5;
    await page.waitForFunction(() => document.querySelectorAll('#tnRegistros tbody tr').length === 10);
    const names = await page.locator('#tnRegistros tbody td:nth-child(7)').allTextContents();
    check('a citizen name with markup adds no element', (await page.locator('#tnRegistros img').count()) === 0);
    check('the citizen name with markup is shown as text', names.filter((n) => n === MARKUP_NAME).length === 10, names.join(' | '));
    await page.selectOption('#tnCodigo', 'C5PA');
    const narrowed = page.waitForResponse(isList('C5'));
    await page.click('#tnFiltros button[type="submit"]');
    const nb = await (await narrowed).json();
    await page.waitForFunction(() => document.querySelectorAll('#tnRegistros tbody tr').length === 5);
    check('one code gives its five records', nb.data.length === 5 && nb.data.every((d) => d.categoria === 'C5PA'), JSON.stringify(nb.data.map((d) => d.categoria)));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: shot('panels-02-tarnel-c5.png'), fullPage: true });

    await onAPhone(page, 'the panel', 'panels-03-tarnel-390.png');

    // While a new load runs, the page keeps the last publication and says so.
    execFileSync(panelsSeed, [config, 'status', 'running']);
    const during = page.waitForResponse(isSummary);
    await page.reload();
    const running = await (await during).json();
    await page.waitForSelector('#tnAvisos .rp-notice');
    check('a running load keeps the published figures', running.totals.C1TOTALCONS === 60 && (await page.locator('#tnCategorias article[data-report="C1"] .rp-metric-value').textContent()) === '60');
    check('a running load is announced', (await page.locator('#tnAvisos').textContent()).trim()
      === 'Uma carga do Tarnel 360 está em andamento; os números abaixo são da última carga publicada.');
    // A load left "running" by a load service that ended without writing its
    // close (its own database away at its stop) is told interrupted, not under way.
    execFileSync(panelsSeed, [config, 'ended']);
    const afterTheEnd = page.waitForResponse(isSummary);
    await page.reload();
    const ended = await (await afterTheEnd).json();
    await page.waitForSelector('#tnAvisos .rp-notice');
    check('a load whose process ended is answered interrupted', ended.controle_atualizacao.status === 'error',
      JSON.stringify(ended.controle_atualizacao));
    check('a load whose process ended is told interrupted', (await page.locator('#tnAvisos').textContent()).trim()
      === 'A última carga do Tarnel 360 não terminou: Execucao interrompida: o processo da carga terminou sem registrar '
      + 'o fim; exibida como interrompida. Os números abaixo são da última carga publicada.');
    execFileSync(panelsSeed, [config, 'status', 'success']);
    check('the production panel logs no console error', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

// A later load of the closed quadrimestre before replaces the published rows:
// the current quadrimestre keeps its summary and says whose rows are kept,
// its lists say so in place of an empty page.
async function anotherQuadrimestre(browser, base, quad, config) {
  const other = previousQuad(quad);
  execFileSync(panelsSeed, [config, 'other', other]);
  const { context, page, errors } = await signIn(browser, base, 'maria', 'maria123');
  try {
    const summary = page.waitForResponse(isSummary);
    const list = page.waitForResponse(isList('C1'));
    await page.goto(`${base}/home?page=Tarnel_360&config=tarnel_360`);
    const answer = await (await summary).json();
    const listed = await list;
    const words = `Os registros guardados agora são os do quadrimestre ${other}; os de ${quad} voltam com uma carga deste `
      + 'quadrimestre no Quorvel de Cargas.';
    check('the summary answer names the quadrimestre whose rows are kept', answer.quadrimestre_dos_registros === other,
      String(answer.quadrimestre_dos_registros));
    check('the list of this quadrimestre is refused in words', listed.status() === 409
      && (await listed.json()).message === words, `${listed.status()} ${await listed.text()}`);
    await page.waitForSelector('#tnRegistros tbody td.q-falha');
    const notice = norm(await page.textContent('#tnAvisos'));
    check('the page says whose rows are kept', notice === `Os registros guardados agora são os do quadrimestre ${other}; `
      + `os números abaixo são da última carga publicada de ${quad}, e as listas deste quadrimestre voltam com uma carga dele `
      + 'no Quorvel de Cargas.', notice);
    const rows = await page.$$eval('#tnRegistros tbody tr', (trs) => trs.map((tr) => tr.textContent.trim()));
    check('the list says so instead of an empty page', rows.length === 1 && rows[0] === words, rows.join(' | '));
    check('the refusal is said once: nothing under the list repeats it, nor reads again',
      (await page.textContent('#tnListaMsg')) === '', await page.textContent('#tnListaMsg'));
    check('the summary of the quadrimestre is still shown',
      (await page.locator('#tnCategorias article[data-report="C1"] .rp-metric-value').textContent()) === '60');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: shot('panels-04-tarnel-other-quad-1280.png'), fullPage: true });
    await onAPhone(page, 'the panel of a quadrimestre whose rows were replaced', 'panels-05-tarnel-other-quad-390.png');
    // The browser reports the refused list as a failed resource; nothing else may appear.
    const unexpected = errors.filter((e) => !/^Failed to load resource: the server responded with a status of 409/.test(e));
    check('the panel of a replaced quadrimestre logs no other console error', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    await context.close();
  }
}

async function openFunding(page) {
  const summary = page.waitForResponse((r) => r.url().endsWith('/painel/financiamento/financiamento_resumo'));
  const answer = await (await summary).json();
  await page.waitForFunction(() => document.querySelectorAll('#finTotais article').length === 4);
  return answer;
}

async function funding(browser, base) {
  const { context, page, errors } = await signIn(browser, base, 'maria', 'maria123');
  try {
    const link = page.locator('a[href*="config=financiamento_aps"]', { hasText: 'Abrir o módulo' });
    check('the home page links the funding module', (await link.count()) === 1);
    const opened = openFunding(page);
    await link.click();
    const answer = await opened;
    check('the home link lands on the funding page', (await page.locator('#finPage').count()) === 1 && /config=financiamento_aps/.test(page.url()));
    check('the summary answers', answer.status === true, JSON.stringify(answer).slice(0, 300));

    const rows = await page.$$eval('#finEquipes tbody tr[data-ine]', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
    check('one row per calculated team', rows.length === answer.teams.length && rows.length === 3, String(rows.length));
    const byIne = Object.fromEntries(rows.map((r) => [r[2], r]));
    for (const t of answer.teams) {
      const r = byIne[t.ine] || [];
      check(`team ${t.team}: name, unit, concepts and amounts are the answer's`,
        r[0] === t.team && r[1] === (t.unidade || '—') && r[4] === (t.component_ii_label || '—') && r[9] === brl(t.paid_total)
        && r[10] === brl(t.optimum_total) && r[11] === pct(t.achieved_pct), `${r.join(' | ')} / ${JSON.stringify(t).slice(0, 200)}`);
    }
    // The quality column says why a team's Component III is not calculated: the eAPP team's modality is
    // not confirmed by the operator, so it gets no calculated value.
    for (const t of answer.teams) {
      const r = byIne[t.ine] || [];
      check(`team ${t.team}: the quality column carries the answer's reason`,
        r[5] === `${t.component_iii_label || '—'}${t.component_iii_motivo || ''}`, `${r[5]} / ${t.component_iii_motivo}`);
    }
    check('the eAPP team says its modality awaits confirmation', (byIne['0000000003'] || [])[5]?.endsWith(
      'Confirme a modalidade da equipe na coluna Modalidade do Financiamento APS: sem essa escolha a eCR/eAPP não recebe valor calculado.'),
      (byIne['0000000003'] || [])[5]);
    // 9 of 10 in the bond indicator is "Ótimo" (above 8.5), 4 of 10 "Regular": each eSF team is paid the
    // reference table's eSF 40h value of its concept as Component II.
    const esf = answer.reference.find((r) => r.key === 'esf_40');
    check('the better team\'s Component II is Ótimo at the eSF optimum value',
      byIne['0000000001'] && byIne['0000000001'][4] === 'Ótimo' && byIne['0000000001'][7] === brl(esf.otimo), JSON.stringify(byIne['0000000001']));
    check('the weaker team\'s Component II is Regular at the eSF regular value',
      byIne['0000000002'] && byIne['0000000002'][4] === 'Regular' && byIne['0000000002'][7] === brl(esf.regular), JSON.stringify(byIne['0000000002']));
    const ledger = await page.locator('#finTotais .rp-metric-value').allTextContents();
    check('the totals are the answer\'s', ledger[0] === brl(answer.totals.paid_total) && ledger[1] === brl(answer.totals.optimum_total)
      && ledger[2] === brl(answer.totals.gap_total) && ledger[3] === pct(answer.totals.achieved_pct), ledger.join(' | '));
    // The teams calculated are the teams listed, one count on the page.
    const reach = (await page.locator('#finTotais article').nth(3).textContent()) ?? '';
    check('the reach card counts the listed teams', reach.includes(`${rows.length} equipe(s) calculada(s)`), reach);
    // The amounts split by component, and the teams per quality concept.
    const notes = await page.locator('#finTotais .rp-metric-note').allTextContents();
    const t = answer.totals;
    // Component II: the Ótimo and the Regular eSF team are paid those two values and
    // could both reach Ótimo; the eAPP team without modality and Component III add nothing.
    check('the paid and optimum notes split Components II and III',
      notes[0].endsWith(` · II ${brl(esf.otimo + esf.regular)} · III ${brl(0)}`)
      && notes[1] === `todas as equipes em ótimo · II ${brl(2 * esf.otimo)} · III ${brl(0)}`, JSON.stringify(notes));
    const perConcept = [['otimo', 'ótimo'], ['bom', 'bom'], ['suficiente', 'suficiente'], ['regular', 'regular']]
      .filter(([k]) => t.concept_counts[k]).map(([k, l]) => `${t.concept_counts[k]} ${l}`).join(', ');
    check('the reach card counts the teams per Component III concept, none without one',
      reach.endsWith(`${rows.length} equipe(s) calculada(s)` + (perConcept ? ` · ${perConcept}` : '')), reach);
    // One period choice: the page's select and the top bar show the same quadrimestre, under one id.
    check('the page and the top bar show one period', (await page.locator('[id="quad"]').count()) === 1
      && await page.inputValue('#finPeriodo select[name="quad"]') === await page.inputValue('#q-quad'));
    const notices = (await page.locator('#finAvisos .rp-notice').allTextContents()).join(' | ');
    check('the special warnings count the one eAPP team', notices.includes('1 equipe(s) eCR/eAPP no cálculo deste quadrimestre.')
      && answer.avisos_especiais.ecr_eapp === 1, notices);
    const sources = await page.locator('#finReferenciaFonte').textContent();
    check('the reference table names its sources, the implementation incentive\'s included', sources.startsWith('Qualidade: ')
      && sources.includes('Implantação: Incentivo de implantação · Portaria GM/MS nº 9.591/2025, Art. 9º-C (parcela única)'), sources);
    check('without the IED file the page says the table is not installed', notices.includes('Tabela IED não instalada'), notices);
    check('the answer says the same', answer.component_i.ied_instalada === false && answer.component_i.estrato === 0);
    check('no stratum is shown as a result', (await page.locator('#finEstrato dd').first().textContent()) === 'não definido');
    check('a user who may not change settings gets no settings form', await page.locator('#finEstratoForm').isHidden()
      && (await page.locator('#finReferencia input').count()) === 0 && (await page.locator('#finEquipes select').count()) === 0);
    // The quality table names its act and the competence month it holds from (YYYYMM drawn as MM/YYYY).
    const source = (await page.locator('#finReferenciaFonte').textContent()).trim();
    const from = /^(\d{4})(\d{2})$/.exec(answer.reference_fonte.desde) || [];
    check('the quality table shows its act and since when', source.startsWith(`Qualidade: ${answer.reference_fonte.fonte} (desde ${from[2]}/${from[1]}) · `)
      && /^Portaria GM\/MS/.test(answer.reference_fonte.fonte), source);
    const refRows = await page.locator('#finReferencia tbody tr').count();
    check('the reference table lists every profile', refRows === answer.reference.length && refRows > 0, String(refRows));
    await page.screenshot({ path: shot('panels-04-funding-1280.png'), fullPage: true });
    await onAPhone(page, 'the funding page', 'panels-05-funding-390.png');
    check('the funding page logs no console error', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function officialAndManualStratum(browser, base) {
  const { context, page, errors } = await signIn(browser, base, 'gestora', 'gestora123');
  try {
    const opened = openFunding(page);
    await page.goto(`${base}/home?page=Financiamento_APS&config=financiamento_aps`);
    let answer = await opened;
    const facts = async () => (await page.locator('#finEstrato dd').allTextContents());
    check('with the IED file the official stratum is in use', answer.component_i.estrato === 3 && answer.component_i.origem === 'portaria',
      JSON.stringify(answer.component_i).slice(0, 200));
    check('the page shows stratum 3 from the ordinance', (await facts())[0] === '3' && (await facts())[1] === 'Portaria GM/MS 3.493/2024',
      (await facts()).join(' | '));
    check('with the file the IED notice is gone', !(await page.locator('#finAvisos').textContent()).includes('Tabela IED'));
    check('a manager gets the settings', await page.locator('#finEstratoForm').isVisible()
      && (await page.locator('#finReferencia input').count()) > 0 && (await page.locator('#finEquipes tr[data-ine] select').count()) === 3);


    await page.selectOption('#finEstratoValor', '1');
    const saved = page.waitForResponse((r) => r.url().endsWith('/painel/financiamento/estrato'));
    const reread = page.waitForResponse((r) => r.url().endsWith('/painel/financiamento/financiamento_resumo'));
    await page.click('#finEstratoForm button[type="submit"]');
    const sb = await (await saved).json();
    answer = await (await reread).json();
    await page.waitForFunction(() => document.querySelector('#finEstrato dd')?.textContent === '1');
    check('the manual stratum is saved with the form token', sb.status === true && sb.estrato === 1, JSON.stringify(sb));
    check('the manual stratum wins over the official one', answer.component_i.estrato === 1 && answer.component_i.origem === 'manual'
      && answer.component_i.estrato_oficial === 3, JSON.stringify(answer.component_i).slice(0, 200));
    check('the page says where it comes from', (await facts())[1] === 'definido pelo operador' && (await page.locator('#finEstratoMsg').textContent()) === 'Estrato 1 salvo.');
    check('the manager sees the same team figures', brl(answer.totals.paid_total) === (await page.locator('#finTotais .rp-metric-value').first().textContent())
      && answer.totals.paid_total > 0, String(answer.totals.paid_total));
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: shot('panels-06-funding-manager.png'), fullPage: true });

    // Back to the official stratum.
    await page.selectOption('#finEstratoValor', '');
    const cleared = page.waitForResponse((r) => r.url().endsWith('/painel/financiamento/financiamento_resumo'));
    await page.click('#finEstratoForm button[type="submit"]');
    answer = await (await cleared).json();
    check('clearing returns to the official stratum', answer.component_i.estrato === 3 && answer.component_i.origem === 'portaria');
    // The eAPP team's Nota Técnica 12 exception, confirmed for the served quadrimestre (last: the
    // confirmation makes the funding side rebuild the overall results, which this fixture has no
    // indicator tables for).
    // The exception the last load applied, and the indicator it left to its computed result.
    const applied = (answer.teams.find((t) => t.ine === '0000000003') || {}).eapp_excecao_nota12 || {};
    const sub = await page.locator('#finEquipes tr.rp-subrow').first().textContent();
    check('the applied exception shows the indicator kept by its computed result', JSON.stringify(applied.conflitos) === '["p2_gestacao"]'
      && sub.startsWith('Nota Técnica 12: Sem população feminina · CNES 7400001. Mantidos pelo resultado calculado (há pessoas elegíveis): P2.'), sub);
    const nt12 = page.locator('#finEquipes form[data-ine="0000000003"]');
    check('only the eAPP team offers the Nota 12 form', (await page.locator('#finEquipes form[data-ine]').count()) === 1);
    await nt12.locator('select').selectOption('sem_populacao_feminina');
    await nt12.locator('input').nth(0).fill('1234567');
    await nt12.locator('input').nth(1).fill('Ofício <b>12</b>/2026 da gestão prisional');
    const confirmed = page.waitForResponse((r) => r.url().endsWith('/painel/financiamento/eapp_excecao_nota12'));
    const afterNt12 = page.waitForResponse((r) => r.url().endsWith('/painel/financiamento/financiamento_resumo'));
    await nt12.locator('button').click();
    const cb = await (await confirmed).json();
    const withNt12 = await (await afterNt12).json();
    check('the Nota 12 confirmation is saved', cb.status === true && cb.message === 'Confirmação da Nota 12 salva para este quadrimestre.', JSON.stringify(cb));
    const eapp = withNt12.teams.find((t) => t.ine === '0000000003') || {};
    check('the summary carries the confirmed condition', (eapp.eapp_excecao_nota12 || {}).condicao === 'sem_populacao_feminina', JSON.stringify(eapp.eapp_excecao_nota12));
    await page.waitForFunction(() => (document.querySelector('#finEquipes tr.rp-subrow')?.textContent || '').includes('Sem população feminina · CNES 1234567'));
    check('the team row says what is confirmed', (await page.locator('#finEquipesMsg').textContent()) === 'Confirmação da Nota 12 salva para este quadrimestre.');
    check('the manager\'s page logs no console error', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function scriptDownload(browser, base) {
  const context = await browser.newContext({ locale: 'pt-BR' });
  const page = await context.newPage();
  try {
    await page.goto(`${base}/login?cliente=admin`);
    await page.fill('#login', 'admin');
    await page.fill('#senha', 'segredo1');
    await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
    const got = await page.evaluate(async () => {
      const r = await fetch('/painel/clientes/pec_assistente/script?base=exemplo', { credentials: 'same-origin' });
      return { status: r.status, disposition: r.headers.get('content-disposition'), type: r.headers.get('content-type'), text: await r.text() };
    });
    const expected = fs.readFileSync(path.join(root, 'public', 'js', 'pec_assistente.js'), 'utf8');
    check('the PEC page script downloads', got.status === 200 && /filename="js_e_sus\.js"/.test(got.disposition ?? ''), `${got.status} ${got.disposition} ${got.text.slice(0, 120)}`);
    check('the download is the assistant script itself', got.text === expected && /javascript/.test(got.type ?? ''), got.type);
  } finally {
    await context.close();
  }
}

async function withProgram(env, logName, run) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, env, path.join(artifacts, logName));
  try {
    await waitForHealth(base, child, 60000);
    await run(base);
  } finally {
    await stopProgram(child);
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-panels-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  let browser;
  try {
    const { quad } = JSON.parse(execFileSync(panelsSeed, [seeded.config], { encoding: 'utf8' }).trim().split('\n').pop());
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    const common = { QUORVEL_V2_DB_CONFIG: seeded.config, QUORVEL_V2_IBGE_MALHA_URL: 'http://127.0.0.1:9' };
    await withProgram({ ...common, QUORVEL_V2_APP_BASE_DIR: appFolder(work, 'sem-ied', null) }, 'panels-server.log', async (base) => {
      await production(browser, base, quad, seeded.config);
      await funding(browser, base);
      await scriptDownload(browser, base);
      await anotherQuadrimestre(browser, base, quad, seeded.config);
    });
    // The client's IBGE code 2611606 finds the six-digit key of this small table.
    const ied = { municipios: { 261160: { ied: 3, nome: 'Município de Exemplo', uf: 'PE', porte: 'medio' } } };
    await withProgram({ ...common, QUORVEL_V2_APP_BASE_DIR: appFolder(work, 'com-ied', ied) }, 'panels-server-ied.log', async (base) => {
      await officialAndManualStratum(browser, base);
    });
  } finally {
    if (browser) await browser.close();
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
