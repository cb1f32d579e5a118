// Browser test of the Orvalis 360 page over a small synthetic municipality
// loaded through the engine's own load path (web_e2e_orvalis_seed). A user of
// every team opens the page, reads the overall score, C1, M1, B1, B2, C4, the
// C2 integral follow-up and the registration dashboard in turn (the figures
// shown are those of the engine's answers, and the figures that differ by
// rule say what they are; the registration score card is worked out here
// from the registration bands and the published team rows), pages, orders and searches the C1 list
// and downloads its CSV (a search that finds nothing keeps the list's columns,
// another report's empty list none of them); the oral-health dashboards show
// their record counts (B1's registered population of each month, B2's records
// of each month), each equal to what its list counts; the B1 population list
// shows no internal column; the integral lists title each practice's column
// by the practice, only the report's, and the pending-practices column names
// only the report's own practices (none on the oral-health lists); the overall page lists the client's own teams, not
// those of the neighbouring municipality's unit in the same PEC; the page's
// period select is the panel's one period choice, which the top bar shows and
// the session keeps; a user limited to one team sees only that team; the user
// of a client without a load sees the load notice, and the user of a client
// whose reports were generated one by one sees its figures with a notice
// saying the complete load is pending; the user of a client with prison and
// street-clinic teams sees each team's result in the special-team panel, the
// modality each team resolves to and the riverside team without data of R1.
// Every step at 1280 px and on a 390 px phone, without console errors,
// reaching no other host.
//
//   node tests/e2e/orvalis.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --orvalis-seed build/tests/web_e2e_orvalis_seed --root . --artifacts build/e2e-artifacts/orvalis
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--orvalis-seed');
const orvalisSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const shot = (name) => path.join(artifacts, name);
const PAGE = '/home?page=Orvalis_360&config=orvalis_360';
const MARKUP_TEAM = 'eSF <img src=x onerror=alert(1)> Rio Azul';

const br = (v, casas = 2) => Number(v).toLocaleString('pt-BR', { maximumFractionDigits: casas });
// The synthetic municipality of 300 persons: two units of its own, two eSF
// and one eSB team each and an eMulti team on the first (teams 1 to 7), and
// the neighbouring municipality's unit with teams 8 to 11; team n has the
// INE 1000000 + 13 n, ten digits.
const INE = (n) => String(1000000 + 13 * n).padStart(10, '0');
const CLIENT_TEAMS = [1, 2, 3, 4, 5, 6, 7].map(INE).sort();

async function signIn(browser, base, cliente, login, senha, width = 1280) {
  const context = await browser.newContext({
    viewport: { width, height: 900 }, locale: 'pt-BR', acceptDownloads: true, isMobile: width < 500, hasTouch: width < 500,
  });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const foreign = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(base) && !u.startsWith('blob:') && !u.startsWith('data:')) foreign.push(u);
  });
  await page.goto(`${base}/login?cliente=${cliente}`);
  await page.fill('#login', login);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
  return { context, page, errors, foreign };
}

// The next answer of the engine route for a request matching `want`.
function engineAnswer(page, want) {
  return page.waitForResponse((r) => {
    if (!r.url().endsWith('/orvalis360') || r.request().method() !== 'POST') return false;
    const body = JSON.parse(r.request().postData() || '{}');
    if (!('action' in want) && body.action) return false;
    return Object.entries(want).every(([k, v]) => body[k] === v);
  });
}

async function openPage(page, base) {
  const geral = engineAnswer(page, { report: 'geral', origem: 'dashboard' });
  const status = engineAnswer(page, { action: 'controle_atualizacao' });
  await page.goto(`${base}${PAGE}`);
  const [g, s] = await Promise.all([geral, status]);
  await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
  return { geral: await g.json(), geralStatus: g.status(), status: await s.json(), statusRequest: JSON.parse(s.request().postData()) };
}

// Picks a report and waits for its dashboard (and, off the overall page, its first list page).
async function choose(page, report) {
  const dash = engineAnswer(page, { report, origem: 'dashboard' });
  const list = report === 'geral' ? null : engineAnswer(page, { report, origem: 'nominal' });
  await page.selectOption('#ovReport', report);
  const d = await (await dash).json();
  const l = list ? await (await list).json() : null;
  await page.waitForFunction(() => document.getElementById('ovPage').dataset.state === 'ready');
  if (list) await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
  return { d, l };
}

const cards = (page) => page.$$eval('#ovResumo article', (as) => as.map((a) => ({
  label: a.querySelector('.rp-metric-label')?.textContent, value: a.querySelector('.rp-metric-value')?.textContent,
  band: a.querySelector('.rp-concept')?.textContent ?? null, concept: a.querySelector('.rp-concept')?.dataset.concept ?? null,
  note: a.querySelector('.rp-metric-note')?.textContent ?? '',
})));
// The configuration's notes drawn under the cards, and whether they are the answer's.
const limitationsDrawn = (page) => page.$$eval('#ovLimitacoes .ov-limitation', (ps) => ps.map((p) => p.textContent));
async function checkLimitations(page, report, d) {
  const drawn = await limitationsDrawn(page);
  const notes = (d.config && d.config.limitations) || [];
  check(`${report} draws its configuration's notes under its cards`, notes.length > 0 && JSON.stringify(drawn) === JSON.stringify(notes)
    && await page.isVisible('#ovLimitacoes'), `${JSON.stringify(drawn)} / ${JSON.stringify(notes)}`);
}
const teamRows = (page) => page.$$eval('#ovTabelaEquipes tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
const chartDrawn = (page) => page.evaluate(() => {
  const c = window.Chart && window.Chart.getChart(document.getElementById('ovSerie'));
  return c ? c.data.datasets[0].data.length : 0;
});

// Visible elements that reach past the viewport's sides, unless a scrolling
// or clipping box of their own holds them (a wide table inside its card).
const wideElements = (page) => page.evaluate(() => {
  const vw = document.documentElement.clientWidth;
  const clipped = (n) => {
    for (let a = n.parentElement; a && a !== document.body; a = a.parentElement) {
      const o = getComputedStyle(a).overflowX;
      if (o === 'auto' || o === 'scroll' || o === 'hidden' || o === 'clip') {
        const r = a.getBoundingClientRect();
        return r.left >= -1 && r.right <= vw + 1;
      }
    }
    return false;
  };
  return [...document.querySelectorAll('body *')].filter((n) => {
    const r = n.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(n).visibility === 'hidden') return false;
    // An off-canvas drawer (wholly left of the viewport) widens nothing.
    return (r.right > vw + 1 || (r.left < -1 && r.right > 0)) && !clipped(n);
  }).map((n) => `${n.tagName.toLowerCase()}${n.id ? `#${n.id}` : ''}.${[...n.classList].join('.')} ${Math.round(n.getBoundingClientRect().right)}`);
});

async function shots(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  const wide1280 = await wideElements(page);
  await page.screenshot({ path: shot(`${name}-1280.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(150);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  const wide390 = await wideElements(page);
  await page.screenshot({ path: shot(`${name}-390.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  check(`${name}: no element is wider than the viewport at 1280 and 390 px`, wide1280.length === 0 && wide390.length === 0,
    `1280: ${wide1280.slice(0, 5).join(', ')} / 390: ${wide390.slice(0, 5).join(', ')}`);
  return overflow;
}

// The list's headers: none is a snake_case column key written as words (the
// key's underscores turned to blanks, first letter up), none the key itself.
async function checkListHeads(page, report, l) {
  const heads = await page.$$eval('#ovTabelaLista thead th', (ths) => ths.map((h) => h.textContent.trim()));
  const keys = Object.keys(l.data[0] || {});
  const raw = new Set(keys.filter((k) => k.includes('_'))
    .flatMap((k) => [k, k.replace(/_/g, ' '), k.charAt(0).toUpperCase() + k.slice(1).replace(/_/g, ' ')]));
  const bad = heads.filter((h) => raw.has(h));
  check(`${report}: every list column has a title, not its key`, heads.length > 0 && keys.length > 0 && bad.length === 0,
    bad.join(' | '));
}

const listHeads = (page) => page.$$eval('#ovTabelaLista thead th', (ths) => ths.map((h) => h.textContent.trim()));
const listCells = (page) => page.$$eval('#ovTabelaLista tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
const practiceName = (p) => `${p.key.toUpperCase()} - ${p.label}`;

// A list choice of the page (a select of the list's filters) and the answer it asks for.
async function pickList(page, report, id, value) {
  const answer = engineAnswer(page, { report, origem: 'nominal' });
  await page.selectOption(`#${id}`, value);
  const r = await answer;
  const body = await r.json();
  await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
  return { body, sent: JSON.parse(r.request().postData()) };
}

// The pending-practices column names, row by row, the report's own practices
// the row has not met and is not waived from, and no practice the report does
// not have (the rows carry flags for letters beyond the report's; `foreign`
// says whether this list's rows do, so the check bites).
async function checkPending(page, report, l, practices, foreign) {
  const col = (await listHeads(page)).indexOf('Boas práticas pendentes');
  const cells = (await listCells(page)).map((r) => r[col]);
  const own = new Set(practices.map((p) => p.key));
  const waived = (row, k) => row[`pratica_${k}_dispensada`] === true || row[`status_${k}`] === 'dispensado';
  const wanted = l.data.map((row) => practices.filter((p) => row[`pratica_${p.key}_ok`] === false && !waived(row, p.key))
    .map(practiceName).join('; ') || 'Nenhuma');
  const others = l.data.some((row) => Object.keys(row).some((k) => {
    const m = /^pratica_([a-z])_ok$/.exec(k);
    return m && !own.has(m[1]) && row[k] === false;
  }));
  check(`${report}: the pending practices are the report's own`, col >= 0 && l.data.length > 0 && others === foreign
    && JSON.stringify(cells) === JSON.stringify(wanted), `${others} / ${JSON.stringify(cells.slice(0, 3))} / ${JSON.stringify(wanted.slice(0, 3))}`);
}

// A screenshot of the list with its table scrolled to the column whose
// title starts with `head`.
async function listShot(page, name, head) {
  await page.evaluate((h) => {
    const th = [...document.querySelectorAll('#ovTabelaLista thead th')].find((x) => x.textContent.trim().startsWith(h));
    const wrap = document.getElementById('ovTabelaLista').closest('.ov-table-wrap');
    if (th) wrap.scrollLeft = th.offsetLeft - 8;
  }, head);
  await page.locator('#ovLista').screenshot({ path: shot(name) });
}

// An integral list's practice columns: one per practice of the report, titled
// by it, in its order; no column of the generation's bookkeeping.
async function checkIntegralHeads(page, report, l) {
  const heads = await listHeads(page);
  const practiceHeads = heads.filter((h) => /^[A-K] - /.test(h));
  const wanted = l.practice_summary.items.map(practiceName);
  check(`${report}: each practice's column is titled by the practice, only the report's`, wanted.length > 0
    && JSON.stringify(practiceHeads) === JSON.stringify(wanted) && heads.includes('Práticas alcançadas')
    && !heads.some((h) => /^(Status [a-z]|Created at|Criado)/i.test(h)), heads.join(' | '));
  await checkListHeads(page, report, l);
}

// The list's dates: none in ISO form; a date of the engine's first row is
// shown as dd/mm/aaaa in its row.
async function checkListDates(page, report, l) {
  const cells = await page.$$eval('#ovTabelaLista tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  const iso = cells.flat().filter((c) => /\d{4}-\d{2}-\d{2}/.test(c));
  const row = l.data[0] || {};
  const key = Object.keys(row).find((k) => /^dt_/.test(k) && /^\d{4}-\d{2}-\d{2}/.test(String(row[k] ?? '')));
  const [y, m, dd] = key ? String(row[key]).slice(0, 10).split('-') : [];
  check(`${report}: list dates are dd/mm/aaaa`, iso.length === 0 && key !== undefined && cells[0].includes(`${dd}/${m}/${y}`),
    `${key}=${row[key]} / ${iso.slice(0, 3).join(' | ')} / ${cells[0]?.join(' | ')}`);
}

// The list's table scrolls inside its card at the phone's width.
async function checkListScrolls(page, report) {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(150);
  const m = await page.evaluate(() => {
    const t = document.getElementById('ovTabelaLista');
    const wrap = t.closest('.ov-table-wrap');
    const card = document.getElementById('ovLista').getBoundingClientRect();
    const w = wrap.getBoundingClientRect();
    return { table: t.scrollWidth, wrap: wrap.clientWidth, scroll: getComputedStyle(wrap).overflowX,
      inside: w.left >= card.left - 1 && w.right <= card.right + 1 };
  });
  await page.setViewportSize({ width: 1280, height: 900 });
  check(`${report}: the list scrolls inside its card`, m.table > m.wrap && m.scroll === 'auto' && m.inside, JSON.stringify(m));
}

const monthHeads = (page) => page.$$eval('#ovMeses thead th', (ths) => ths.map((h) => h.textContent));
const monthCol = (page, i) => page.$$eval('#ovMeses tbody tr', (trs, j) => trs.map((tr) => tr.cells[j]?.textContent), i);
const pooledCard = (page) => page.$eval('#ovResumo', (r) => {
  const a = r.querySelector('article[data-total="percentual_agregado"]');
  return a ? { label: a.querySelector('.rp-metric-label').textContent, value: a.querySelector('.rp-metric-value').textContent } : null;
});

// The persons each month counts, under the title of its report.
async function checkPersons(page, report, d, key, title) {
  const heads = await monthHeads(page);
  const i = heads.indexOf(title);
  const shown = i >= 0 ? await monthCol(page, i) : [];
  check(`${report}: the persons counted per month are shown`, d.competencias.length > 0 && i === 1
    && JSON.stringify(shown) === JSON.stringify(d.competencias.map((m) => br(m[key]))), `${heads.join(' | ')} / ${shown.join(' ')}`);
}

// Componente II score card of the municipality, from the registration bands and the
// published team rows: municipal totals over the IBGE population when the
// registered population is below the sum of the team parameters.
function scoreCard(rows, ibge) {
  const sum = (k) => rows.reduce((s, r) => s + Number(r[k] || 0), 0);
  const cadastrada = sum('qt_fci_atualizado') + sum('qt_fci_atrasado');
  const parametros = sum('parametro');
  const pontosX = (r) => (r > 85 ? 3.0 : r >= 65 ? 2.25 : r >= 45 ? 1.5 : 0.75);
  const pontosY = (r) => (r > 85 ? 7.0 : r >= 65 ? 5.25 : r >= 45 ? 3.5 : 1.75);
  if ((cadastrada || ibge) >= parametros) return null; // the team-mean branch: not this fixture's case
  const fci = sum('qt_fci_atualizado');
  const fcdt = sum('qt_fcdt_atualizado');
  const cadastro = ((Math.min(fci, fcdt) * 1.5 + Math.max(fci - fcdt, 0) * 0.75) / ibge) * 100;
  const acomp = ((sum('sem_criterio') + sum('somente_idosos_ou_criancas') * 1.2 + sum('somente_beneficiarios') * 1.3
    + sum('idosos_ou_criancas_beneficiarios') * 2.5) / ibge) * 100;
  return Math.trunc((pontosX(cadastro) + pontosY(acomp)) * 100 + 0.5) / 100;
}

async function everyTeam(browser, base, seeded) {
  const { context, page, errors, foreign } = await signIn(browser, base, 'exemplo', 'maria', 'maria123');
  try {
    const { geral, status, statusRequest } = await openPage(page, base);
    check('the page asks the update control of the panel', statusRequest.painel === 'orvalis_360' && statusRequest.quad === seeded.quad,
      JSON.stringify(statusRequest));
    check('the load state shows the finished load', (await page.textContent('#ovCargaStatus')) === 'Carga concluída'
      && status.controle.status === 'success', await page.textContent('#ovCarga'));
    check('the period select holds the loaded quadrimestre',
      (await page.$$eval('#ovForm select[name="quad"] option', (os) => os.map((o) => o.value))).includes(seeded.quad));
    // The overall score page.
    let c = await cards(page);
    const t = geral.totals;
    check('the overall score is the engine\'s', c[0].value === `${br(t.nota_geral_acumulada)} de ${br(t.nota_max)}` && c[0].band === t.classificacao,
      JSON.stringify(c[0]));
    check('every team of the overall answer is listed', (await teamRows(page)).length === geral.equipes.length);
    const comps = await page.$$eval('#ovMeses tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
    check('the component notes are the engine\'s', JSON.stringify(comps) === JSON.stringify(Object.values(t.nota_componentes).map((v) => br(v))),
      comps.join(' | '));
    check('the overall chart is drawn', (await chartDrawn(page)) === geral.indicadores.length);
    // One set of teams: the client's own, in the team table, the team card and the components.
    const rowsGeral = await teamRows(page);
    check('the overall page lists the client\'s own teams', JSON.stringify(rowsGeral.map((r) => r[1]).sort()) === JSON.stringify(CLIENT_TEAMS)
      && c[2].value === String(CLIENT_TEAMS.length), `${rowsGeral.map((r) => r[1]).join(',')} / ${c[2].value}`);
    check('every team shows its family', rowsGeral.every((r) => r[2] !== ''), rowsGeral.map((r) => r[2]).join(','));
    const compTeams = await page.$$eval('#ovMeses tbody tr', (trs) => trs.map((tr) => tr.cells[3].textContent));
    const presentTeams = Object.keys(t.nota_componentes).map((k) => String((geral.presenca_equipes[k] || []).length));
    check('the components count the teams placed in them', JSON.stringify(compTeams) === JSON.stringify(presentTeams)
      && JSON.stringify(presentTeams) === JSON.stringify(['4', '4', '2', '1']), compTeams.join(' | '));
    const heads = [...await page.$$eval('#ovMeses thead th', (ths) => ths.map((h) => h.textContent)),
      ...await page.$$eval('#ovIndicadores thead th', (ths) => ths.map((h) => h.textContent))];
    check('the two team counts say what they count', heads.includes('Equipes no componente') && heads.includes('Equipes avaliadas'),
      heads.join(' | '));
    const groups = await page.$$eval('#ovReport optgroup', (gs) => gs.map((g) => g.label));
    check('the report select offers the groups the load covers', groups.includes('Saúde bucal (B1 a B6)')
      && !groups.includes('Equipes prisionais (P1 a P6)'), groups.join(' | '));
    const perTeam = await page.$$eval('#ovTabelaEquipesIndicadores tbody tr', (trs) => trs.map((tr) => ({
      ine: tr.cells[0].querySelector('.ov-muted')?.textContent,
      cells: [...tr.cells].slice(1).map((cell) => cell.querySelector('.ov-result')?.textContent ?? cell.textContent),
    })));
    const perTeamExpected = geral.equipes.map((e) => ({ ine: `INE ${e.nu_ine}`, cells: geral.indicadores.map((i) => {
      const r = e.indicadores[i.key];
      return r ? `${br(r.percentual)}${i.key === 'm1_media_atendimentos' ? '' : ' %'}` : '—';
    }) }));
    const byIne = (a, b) => (a.ine < b.ine ? -1 : 1);
    check('the overall page shows each team\'s result per indicator', await page.isVisible('#ovEquipesIndicadores')
      && perTeam.length === CLIENT_TEAMS.length && perTeam.some((r) => r.cells.some((x) => x !== '—'))
      && JSON.stringify(perTeam.sort(byIne)) === JSON.stringify(perTeamExpected.sort(byIne)), JSON.stringify(perTeam.slice(0, 2)));
    let overflow = await shots(page, 'orvalis-01-geral');
    check('the overall page fits a phone', overflow <= 1, String(overflow));

    // C1.
    let { d, l } = await choose(page, 'c1_mais_acesso');
    c = await cards(page);
    check('C1 shows the engine\'s result and band', c[0].value === `${br(d.totals.percentual)} %` && c[0].band === d.totals.classificacao
      && c[0].concept === 'regular', JSON.stringify(c[0]));
    check('C1 shows numerator and denominator', c[1].value === br(d.totals.numerador) && c[2].value === br(d.totals.denominador),
      JSON.stringify(c.slice(1, 3)));
    check('C1 lists every team-month row', (await teamRows(page)).length === d.data.length);
    check('C1, whose configuration has no notes, draws none', JSON.stringify(await limitationsDrawn(page))
      === JSON.stringify((d.config && d.config.limitations) || []), JSON.stringify(await limitationsDrawn(page)));
    const pooled = await pooledCard(page);
    check('C1 shows the pooled ratio beside the mean of team means', d.totals.criterio_percentual === 'media_das_medias_equipes'
      && pooled?.value === `${br(d.totals.percentual_agregado)} %` && pooled.label === 'Pela soma do quadrimestre'
      && d.totals.percentual_agregado !== d.totals.percentual, JSON.stringify(pooled));
    await checkListHeads(page, 'C1', l);
    await checkListDates(page, 'C1', l);
    await checkListScrolls(page, 'C1');
    check('a team name with markup is shown as text', (await teamRows(page)).some((r) => r[0] === MARKUP_TEAM)
      && (await page.locator('#ovPage img').count()) === 0);
    check('C1 draws the monthly series', (await chartDrawn(page)) === d.competencias.length && d.competencias.length > 0);
    // Sorting the team table by result, descending.
    await page.click('#ovTabelaEquipes th:nth-child(7) button');
    await page.click('#ovTabelaEquipes th:nth-child(7) button');
    const sorted = (await teamRows(page)).map((r) => r[6]);
    const expected = d.data.map((r) => r.percentual).sort((a, b) => b - a).map((v) => br(v));
    check('the team table sorts by result', JSON.stringify(sorted) === JSON.stringify(expected), sorted.join(' '));
    overflow = await shots(page, 'orvalis-02-c1');
    check('C1 fits a phone', overflow <= 1, String(overflow));

    // The C1 list: paging, ordering, search and CSV.
    check('the list shows the first page of the engine\'s list', l.recordsTotal > 25
      && (await page.locator('#ovTabelaLista tbody tr').count()) === l.data.length, String(l.recordsTotal));
    const firstName = l.data[0].no_cidadao;
    let next = engineAnswer(page, { origem: 'nominal', start: 25 });
    await page.click('#ovProxima');
    const p2 = await (await next).json();
    await page.waitForFunction(() => document.getElementById('ovPagina').textContent.startsWith('Página 2'));
    check('the next page asks the server for rows 26 on', p2.data.length > 0 && p2.draw > l.draw);
    // Column 2 of the C1 list's order map is the citizen's name.
    const nameIndex = 2;
    next = engineAnswer(page, { origem: 'nominal', start: 0 });
    await page.click('#ovTabelaLista th button[data-chave="no_cidadao"]');
    const ordered = await next;
    const orderSent = JSON.parse(ordered.request().postData()).order;
    const op = await ordered.json();
    await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
    const names = op.data.map((r) => r.no_cidadao);
    check('ordering by name is asked of the server', JSON.stringify(orderSent) === JSON.stringify([{ column: nameIndex, dir: 'asc' }]),
      JSON.stringify(orderSent));
    // Names in a reader's order, whatever their case and accents (ICU's root collation, as the server sorts them).
    const reader = new Intl.Collator('und').compare;
    check('the server\'s order is shown', JSON.stringify(names) === JSON.stringify([...names].sort(reader))
      && (await page.locator('#ovTabelaLista tbody tr').first().textContent()).includes(names[0]));
    const term = firstName.split(' ')[0];
    await page.fill('#ovBusca', term);
    next = engineAnswer(page, { origem: 'nominal', search_value: term });
    await page.click('#ovBuscar');
    const found = await (await next).json();
    await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
    check('the search narrows the list', found.recordsFiltered > 0 && found.recordsFiltered < found.recordsTotal
      && (await page.textContent('#ovListaInfo')).startsWith(br(found.recordsFiltered, 0)), `${found.recordsFiltered}/${found.recordsTotal}`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: shot('orvalis-03-c1-lista-1280.png'), fullPage: true });
    // A search that finds nothing keeps the list's own columns over its empty line.
    const c1Heads = await listHeads(page);
    await page.fill('#ovBusca', 'zzzz-ninguem');
    next = engineAnswer(page, { origem: 'nominal', search_value: 'zzzz-ninguem' });
    await page.click('#ovBuscar');
    const none = await (await next).json();
    await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
    check('an empty search of C1 keeps its columns', none.recordsFiltered === 0 && c1Heads.length > 5
      && JSON.stringify(await listHeads(page)) === JSON.stringify(c1Heads)
      && JSON.stringify(await listCells(page)) === JSON.stringify([['Nenhuma pessoa neste recorte.']]), JSON.stringify(await listHeads(page)));
    await page.fill('#ovBusca', term);
    next = engineAnswer(page, { origem: 'nominal', search_value: term });
    await page.click('#ovBuscar');
    await next;
    await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
    const [file] = await Promise.all([page.waitForEvent('download'), page.click('#ovCsv')]);
    const target = path.join(artifacts, file.suggestedFilename());
    await file.saveAs(target);
    const csv = fs.readFileSync(target, 'utf8');
    const lines = csv.split('\n').filter((x) => x !== '');
    check('the CSV is named after the report and period', /^orvalis_360_c1_mais_acesso_Q2_2025(_\d{8}_\d{6})?\.csv$/.test(file.suggestedFilename()),
      file.suggestedFilename());
    check('the CSV holds the searched rows', csv.startsWith('\ufeff') && lines.length - 1 === found.recordsFiltered
      && lines.slice(1).every((x) => x.toLowerCase().includes(term.toLowerCase())), `${lines.length - 1} / ${found.recordsFiltered}`);

    // M1, B1.
    ({ d, l } = await choose(page, 'm1_media_atendimentos'));
    c = await cards(page);
    check('M1 shows its mean without a percent sign', c[0].value === br(d.totals.percentual) && c[0].band === d.totals.classificacao,
      JSON.stringify(c[0]));
    // M1's persons are each team's busiest window; its list is one window.
    check('M1 says its persons are each team\'s busiest window', c[2].label === 'Pessoas atendidas nos ultimos 4 meses · soma das equipes'
      && c[2].note === 'Cada equipe pela competência com mais pessoas atendidas na sua janela de 4 meses.', JSON.stringify(c[2]));
    // Before 12/2025 the list also holds the five newer occupations, which the indicator leaves out.
    check('M1\'s list says whom and which window it counts', l.data.length > 0 && l.data[0].competencia < '2025-12'
      && (await page.textContent('#ovListaInfo')) === `${br(l.recordsFiltered, 0)} de ${br(l.recordsTotal, 0)} pessoa(s) com CPF ou CNS `
        + `válido, por equipe, atendidas nos 4 meses até ${l.data[0].competencia_label}; inclui as ocupações que o indicador só conta a partir de 12/2025`,
      await page.textContent('#ovListaInfo'));
    await checkListHeads(page, 'M1', l);
    check('M1, scored by moving windows, has no pooled card', (await pooledCard(page)) === null);
    await checkLimitations(page, 'M1', d);
    await shots(page, 'orvalis-04-m1');
    ({ d, l } = await choose(page, 'b1_primeira_consulta'));
    c = await cards(page);
    check('B1 shows the engine\'s result, numerator and denominator', c[0].value === `${br(d.totals.percentual)} %`
      && c[1].value === br(d.totals.numerador) && c[2].value === br(d.totals.denominador), JSON.stringify(c.slice(0, 3)));
    // The headline is a mean of the team means; the people are a sum of months.
    const months = d.totals.competencias;
    check('B1 says its result is the mean of the team means', c[0].note
      === `Média dos resultados das equipes, cada equipe com o mesmo peso; pela soma do quadrimestre, ${br(d.totals.percentual_agregado)} %`, c[0].note);
    check('B1 says its linked persons are a sum of months', months > 1
      && c[2].label === `Pessoas vinculadas · soma de ${months} competências` && c[1].label === `Primeiras consultas · soma de ${months} competências`
      && c[2].note.startsWith(`Na última competência: ${br(d.total_rows)} pessoas.`), JSON.stringify(c.slice(1, 3)));
    check('B1\'s list says it lists first consultations', (await page.textContent('#ovListaInfo'))
      === `${br(l.recordsFiltered, 0)} de ${br(l.recordsTotal, 0)} primeira(s) consulta(s)`);
    const pooledB1 = await pooledCard(page);
    check('B1 shows the pooled ratio', pooledB1?.value === `${br(d.totals.percentual_agregado)} %`, JSON.stringify(pooledB1));
    await checkPersons(page, 'B1', d, 'pessoas', 'Pessoas');
    await checkLimitations(page, 'B1', d);
    await checkListHeads(page, 'B1', l);
    const esb20 = d.data.filter((r) => r.detalhes?.carga_horaria_esb === '20');
    const teamHeads = await page.$$eval('#ovTabelaEquipes thead th', (ths) => ths.map((h) => h.textContent));
    const refCol = teamHeads.indexOf('eSF de referência (pessoas consideradas)');
    const refCells = refCol >= 0 ? (await teamRows(page)).map((r) => r[refCol]).filter((x) => x) : [];
    check('B1 shows how a 20-hour eSB reaches its denominator', esb20.length > 0 && teamHeads.includes('Carga horária')
      && refCells.length === esb20.length && refCells.every((x) => x.includes(' ÷ 2 = ') && x.includes(' · total '))
      && (await page.textContent('#ovEquipesNota')).includes('eSB de 20 horas'), refCells.slice(0, 2).join(' | '));
    await shots(page, 'orvalis-05-b1');
    // B1's record counts: the registered population of each month in the
    // month table, the last month's on a card, which is what the population
    // list of that month counts.
    const resumo = d.competencias_resumo;
    const popIndex = (await monthHeads(page)).indexOf('População cadastrada');
    const popShown = popIndex >= 0 ? await monthCol(page, popIndex) : [];
    check('B1 shows the registered population of each month', popIndex > 1 && resumo.length === d.competencias.length
      && resumo.some((m) => m.populacao_cadastrada > 0)
      && JSON.stringify(popShown) === JSON.stringify(resumo.map((m) => br(m.populacao_cadastrada))), popShown.join(' '));
    const monthsFit = await page.evaluate(() => {
      const wrap = document.getElementById('ovMeses').closest('.ov-table-wrap');
      return wrap.scrollWidth <= wrap.clientWidth + 1;
    });
    check('B1: the month table shows every column without scrolling at 1280 px', monthsFit);
    // On a phone the chart and the month table stand one above the other.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(150);
    const stacked = await page.evaluate(() => {
      const [chart, months] = [...document.querySelectorAll('#ovGraficos > .rp-panel')].map((x) => x.getBoundingClientRect());
      return Math.abs(chart.left - months.left) < 1 && months.top >= chart.bottom;
    });
    await page.setViewportSize({ width: 1280, height: 900 });
    check('B1: at 390 px the month table stands below the chart', stacked);
    await page.locator('#ovGraficos').screenshot({ path: shot('orvalis-05e-b1-meses-1280.png') });
    const b1Heads = await listHeads(page);
    check('B1: no pending-practices column; numerator and denominator are columns of their own',
      !b1Heads.includes('Boas práticas pendentes') && b1Heads.includes('No numerador') && b1Heads.includes('No denominador'),
      b1Heads.join(' | '));
    const b1Card = c.find((x) => x.label === 'População do último mês');
    const pop = await pickList(page, 'b1_primeira_consulta', 'ovModo', 'populacao_b1');
    const popMonth = resumo.findIndex((m) => m.competencia === pop.body.data[0]?.competencia);
    check('B1: the last month\'s population card and month figure are what its population list counts', b1Card
      && pop.body.recordsTotal > 0 && b1Card.value === br(pop.body.recordsTotal, 0) && d.total_registros === pop.body.recordsTotal
      && popMonth === resumo.length - 1 && popShown[popMonth] === br(pop.body.recordsTotal, 0),
      `${JSON.stringify(b1Card)} / ${pop.body.recordsTotal} / ${popShown[popMonth]}`);
    const popHeads = await listHeads(page);
    check('B1 population: the list shows no internal column', pop.sent.formData.nominalModeForm === 'populacao_b1'
      && pop.body.data.length > 0 && !('pessoa_key' in pop.body.data[0]) && !('rn' in pop.body.data[0])
      && !popHeads.some((h) => /^(pessoa key|rn)$/i.test(h)), popHeads.join(' | '));
    await checkListHeads(page, 'B1 population', pop.body);
    await listShot(page, 'orvalis-05e-b1-populacao-1280.png', 'Nome');
    ({ d, l } = await choose(page, 'b2_tratamento_concluido'));
    check('B2\'s list says it holds more than the denominator', (await page.textContent('#ovListaInfo'))
      === `${br(l.recordsFiltered, 0)} de ${br(l.recordsTotal, 0)} atendimento(s): primeiras consultas e tratamentos concluídos; o denominador conta só as ${br(d.totals.denominador, 0)} primeiras consultas`,
      await page.textContent('#ovListaInfo'));
    // B2's record count is its list's attendances (each month's what the
    // list of that month counts), the eligible persons apart.
    c = await cards(page);
    const b2Card = c.find((x) => x.label === 'Registros nominais');
    check('B2: its record count is its list\'s, the eligible persons apart', b2Card && l.recordsTotal > 0
      && b2Card.value === br(l.recordsTotal, 0) && b2Card.note.includes(`${br(d.b2_passiveis_total, 0)} pessoa(s) passíveis`),
      JSON.stringify(b2Card));
    const regIndex = (await monthHeads(page)).indexOf('Registros nominais');
    const regShown = regIndex >= 0 ? await monthCol(page, regIndex) : [];
    check('B2 shows the records of each month', regIndex > 1 && d.competencias_resumo.length === d.competencias.length
      && JSON.stringify(regShown) === JSON.stringify(d.competencias_resumo.map((m) => br(m.registros_nominais))), regShown.join(' '));
    await page.locator('#ovDashboard').screenshot({ path: shot('orvalis-05f-b2-registros-1280.png') });
    const busy = d.competencias_resumo.find((m) => m.registros_nominais > 0);
    const inMonth = await pickList(page, 'b2_tratamento_concluido', 'ovCompetencia', busy.competencia);
    check('B2: a month\'s records are what the list of that month counts', inMonth.sent.formData.competenciaForm === busy.competencia
      && br(inMonth.body.recordsFiltered, 0) === regShown[d.competencias_resumo.indexOf(busy)], `${inMonth.body.recordsFiltered} / ${busy.registros_nominais}`);
    const eligible = await pickList(page, 'b2_tratamento_concluido', 'ovModo', 'passiveis_b2');
    check('B2: the eligible persons of its card are those of its eligible list', eligible.sent.formData.nominalModeForm === 'passiveis_b2'
      && eligible.body.recordsTotal === d.b2_passiveis_total, `${eligible.body.recordsTotal} / ${d.b2_passiveis_total}`);
    // A care-line list shows the considered persons of all it holds.
    ({ d, l } = await choose(page, 'c4_diabetes'));
    check('the C4 list says its count is of the considered persons', l.recordsTotal > 0 && (await page.textContent('#ovListaInfo'))
      === `${br(l.recordsFiltered, 0)} pessoa(s) consideradas no indicador, de ${br(l.recordsTotal, 0)} na lista (${br(l.recordsTotal - l.recordsFiltered, 0)} não consideradas)`,
      await page.textContent('#ovListaInfo'));
    await checkPersons(page, 'C4', d, 'pessoas', 'Pessoas');
    await checkLimitations(page, 'C4', d);
    await page.locator('#ovDashboard').screenshot({ path: shot('orvalis-05b-c4-notas-1280.png') });
    const practiceLines = await page.$$eval('#ovTabelaPraticas tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    check('the C4 list shows one line per good practice of its answer', l.practice_summary.items.length > 0
      && JSON.stringify(practiceLines.map((r) => [r[0], r[1]])) === JSON.stringify(l.practice_summary.items
        .map((i) => [`${i.key.toUpperCase()} - ${i.label}`, `${br(i.cumpridos, 0)} de ${br(i.total, 0)}`])), JSON.stringify(practiceLines));
    check('the C4 list shows the state of the condition', (await page.textContent('#ovCondicaoResumo'))
      .endsWith(`${br(l.condicao_resumo.sem_informacao, 0)} sem informação, de ${br(l.condicao_resumo.total, 0)} pessoa(s).`));
    // Each person's condition is read from the details of the row: only a
    // stored true or false tells it.
    const condHeads = await page.$$eval('#ovTabelaLista thead th', (ths) => ths.map((h) => h.textContent.trim()));
    const condCol = condHeads.indexOf('Condição (ativa = problema não resolvido)');
    const condCells = (await page.$$eval('#ovTabelaLista tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))))
      .map((r) => r[condCol]);
    const condWanted = l.data.map((r) => (r.detalhes?.condicao_ativa === true ? 'Ativa' : r.detalhes?.condicao_ativa === false ? 'Inativa' : 'Sem informação'));
    check('the C4 list shows each person\'s condition', condCol === condHeads.indexOf('Idade') + 1 && condWanted.includes('Ativa')
      && JSON.stringify(condCells) === JSON.stringify(condWanted), `${condCol} ${JSON.stringify(condCells.slice(0, 5))} / ${JSON.stringify(condWanted.slice(0, 5))}`);
    await page.locator('#ovLista').screenshot({ path: shot('orvalis-05d-c4-condicao-1280.png') });
    await checkListHeads(page, 'C4', l);
    await checkListDates(page, 'C4', l);
    await shots(page, 'orvalis-05b-c4');
    // C5's rows carry the flags of practices it does not have: its pending
    // column names its own alone.
    ({ d, l } = await choose(page, 'c5_hipertensao'));
    await checkPending(page, 'C5', l, l.config.practices, true);
    await listShot(page, 'orvalis-05g-c5-pendencias-1280.png', 'Boas práticas pendentes');
    // The integral follow-up counts every person in its practice table.
    ({ d, l } = await choose(page, 'c2_acompanhamento_integral'));
    c = await cards(page);
    check('C2 integral says how many persons it follows', d.total_rows > 0 && c[0].label === 'Pessoas consideradas'
      && c[0].note === `de ${br(d.total_rows, 0)} pessoas no acompanhamento; ${br(d.total_nao_considerados, 0)} não consideradas`, JSON.stringify(c[0]));
    const practiceRows = await page.$$eval('#ovTabelaEquipes tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(1)
      .map((td) => Number(td.textContent.replace(/\./g, '')))));
    check('each practice row adds up to every person of the follow-up', practiceRows.length === d.praticas.length
      && practiceRows.every((r) => r.length === 7 && r.slice(0, 6).reduce((a, b) => a + b, 0) === d.total_rows && r[6] === d.total_rows)
      && (await page.textContent('#ovEquipesTitulo')) === `Situação das ${br(d.total_rows, 0)} pessoas (consideradas ou não) por boa prática`,
      JSON.stringify(practiceRows));
    await shots(page, 'orvalis-05c-c2-integral');
    await checkIntegralHeads(page, 'C2 integral', l);
    await checkPending(page, 'C2 integral', l, l.practice_summary.items, false);
    await listShot(page, 'orvalis-05h-c2-integral-lista-1280.png', 'A - ');
    // Column 2 of an integral list is the child's birth date on C2 and the
    // date of the last menstrual period on C3: the header of that date
    // sorts by it, the other date header is not offered as a sort.
    const integralDateOrder = async (report, key, other, l, least) => {
      const sortable = await page.$$eval('#ovTabelaLista thead button.ov-sort', (bs) => bs.map((b) => b.dataset.chave));
      const plain = await page.$$eval('#ovTabelaLista thead th', (ths) => ths.filter((h) => !h.querySelector('button'))
        .map((h) => h.textContent.trim()));
      const otherShown = l.data.length > 0 && other in l.data[0];
      check(`${report}: only the date the server sorts by is sortable`, sortable.includes(key) && !sortable.includes(other)
        && (!otherShown || plain.includes(other === 'dt_nascimento' ? 'Nascimento' : 'DUM')), JSON.stringify([sortable, plain]));
      const sorted = engineAnswer(page, { report, origem: 'nominal', start: 0 });
      await page.click(`#ovTabelaLista th button[data-chave="${key}"]`);
      const answer = await sorted;
      const asked = JSON.parse(answer.request().postData()).order;
      const rows = (await answer.json()).data;
      await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
      const dates = rows.map((r) => r[key]);
      const known = dates.filter((v) => v !== null);
      check(`${report}: its ${key} header asks for column 2 and the rows come by ${key}`,
        JSON.stringify(asked) === JSON.stringify([{ column: 2, dir: 'asc' }]) && known.length >= least
        && known.every((v, i) => i === 0 || String(known[i - 1]) <= String(v))
        && dates.slice(known.length).every((v) => v === null)
        && (await page.getAttribute(`#ovTabelaLista th:has(button[data-chave="${key}"])`, 'aria-sort')) === 'ascending',
        JSON.stringify([asked, dates.slice(0, 8)]));
    };
    await integralDateOrder('c2_acompanhamento_integral', 'dt_nascimento', 'dt_dum', l, 2);
    ({ d, l } = await choose(page, 'c3_acompanhamento_integral'));
    // Every pregnancy of the follow-up, considered in the indicator or not.
    const todas = engineAnswer(page, { report: 'c3_acompanhamento_integral', origem: 'nominal' });
    await page.selectOption('#ovElegibilidade', 'todos');
    l = await (await todas).json();
    await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent === '');
    check('C3 integral lists its pregnancies', d.total_rows > 0 && l.data.length > 0, JSON.stringify([d.total_rows, l.recordsTotal]));
    // The small municipality has one pregnancy: the request and the header say the order.
    await integralDateOrder('c3_acompanhamento_integral', 'dt_dum', 'dt_nascimento', l, 1);
    await shots(page, 'orvalis-05d-c3-integral');

    // Registration and follow-up, with the score card worked out by hand.
    ({ d, l } = await choose(page, 'cad_acomp'));
    const listCharts = await page.evaluate(() => ['ovGraficoX', 'ovGraficoY']
      .map((id) => window.Chart.getChart(document.getElementById(id))?.data.datasets[0].data ?? null));
    check('the registration list draws its two charts', JSON.stringify(listCharts)
      === JSON.stringify([Object.values(l.aggregates.fatorX), Object.values(l.aggregates.fatorY)]), JSON.stringify(listCharts));
    c = await cards(page);
    const nota = scoreCard(d.data, 20000);
    check('the registration score card is the hand-computed one', nota !== null && c[0].value === `${br(nota)} de 10`, `${nota} / ${c[0].value}`);
    check('the registration totals are the engine\'s', c[1].value === br(d.total_fci, 0) && c[2].value === br(d.total_fcdt, 0),
      JSON.stringify(c.slice(1, 3)));
    check('every published team is listed', (await teamRows(page)).length === d.data.length);
    await page.waitForFunction(() => document.getElementById('ovEquipesNota').textContent.includes('cache territorial'));
    await shots(page, 'orvalis-06-cad-acomp');

    // Team profiles and the special-team panel.
    await page.click('#ovPerfisCarregar');
    await page.waitForFunction(() => !document.getElementById('ovTabelaPerfis').hidden);
    const select = page.locator('#ovTabelaPerfis tbody select').first();
    await select.selectOption('esf_40');
    const saved = page.waitForResponse((r) => r.url().endsWith('/painel/orvalis_360/equipe_perfil'));
    await page.locator('#ovTabelaPerfis tbody .rp-btn').first().click();
    const sv = await saved;
    check('a team modality is saved with the form token', sv.status() === 200
      && new URLSearchParams(sv.request().postData()).get('csrf_token')?.length > 0, String(sv.status()));
    await page.waitForFunction(() => document.getElementById('ovPerfisMsg').textContent.includes('próxima carga'));
    await page.click('#ovEspeciaisCarregar');
    await page.waitForFunction(() => document.getElementById('ovEspeciaisMsg').textContent.length > 0
      && !document.getElementById('ovEspeciaisMsg').textContent.startsWith('Consultando'));
    check('the special-team panel says the client has none',
      (await page.textContent('#ovEspeciaisMsg')) === 'O cliente não tem equipes prisionais nem de consultório na rua.');
    // The analysis without a key: the route's refusal shown as text.
    await page.click('#ovAnalisar');
    await page.waitForFunction(() => document.getElementById('ovAnaliseMsg').textContent.startsWith('Informe'));
    check('the analysis asks for the key', (await page.textContent('#ovAnaliseMsg')) === 'Informe a GROQ_API_KEY deste cliente antes de gerar a analise.');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: shot('orvalis-07-painel-1280.png'), fullPage: true });
    check('no console errors', errors.length === 0, errors.join(' | '));
    check('no other host is reached', foreign.length === 0, foreign.join(' '));
  } finally {
    await context.close();
  }
}

// The page's period select and the top bar's are one choice: picking a
// period on the page opens the page again for it (the same report), the top
// bar shows it and the session keeps it for the next page.
async function onePeriod(browser, base, seeded) {
  const { context, page, errors } = await signIn(browser, base, 'exemplo', 'maria', 'maria123');
  try {
    const other = 'Q1.2025';
    const geral = engineAnswer(page, { report: 'geral', origem: 'dashboard' });
    await page.goto(`${base}${PAGE}&quad=${other}`);
    check('a period without data is asked of the engine', JSON.parse((await geral).request().postData()).quad === other);
    await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
    check('the page and the top bar start on the period of the address', await page.inputValue('#q-quad') === other
      && await page.inputValue('#ovForm select[name="quad"]') === other
      && (await page.textContent('#quad-sem-dados'))?.trim() === `Sem dados em ${other}`);
    check('the page holds one element with the id quad', (await page.locator('[id="quad"]').count()) === 1);
    // C1 of a period without data: its dashboard is asked, the page says there is nothing.
    const empty = engineAnswer(page, { report: 'c1_mais_acesso', origem: 'dashboard' });
    await page.selectOption('#ovReport', 'c1_mais_acesso');
    await empty;
    await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
    const c1 = engineAnswer(page, { report: 'c1_mais_acesso', origem: 'dashboard' });
    await Promise.all([page.waitForURL((u) => new URL(u).searchParams.get('quad') === seeded.quad),
      page.selectOption('#ovForm select[name="quad"]', seeded.quad)]);
    const asked = JSON.parse((await c1).request().postData());
    await page.waitForFunction(() => document.getElementById('ovPage').dataset.state === 'ready');
    check('the chosen period drives the page, on the same report', asked.quad === seeded.quad
      && await page.inputValue('#ovReport') === 'c1_mais_acesso'
      && (await page.textContent('#ovSubtitulo')).startsWith(`Quadrimestre ${seeded.quad}`), JSON.stringify(asked));
    check('the top bar shows the period of the figures', await page.inputValue('#q-quad') === seeded.quad
      && (await page.locator('#quad-sem-dados').count()) === 0);
    await page.locator('.q-topbar').screenshot({ path: shot('orvalis-10-periodo-topbar.png') });
    await shots(page, 'orvalis-10-periodo');
    await page.goto(`${base}/home?page=home`);
    check('the session keeps the period chosen on the page', await page.inputValue('#q-quad') === seeded.quad,
      await page.inputValue('#q-quad'));
    check('no console errors when changing the period', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

// A client whose reports were generated one by one has figures but no
// complete load yet: the page shows the figures and says just that.
async function partialLoad(browser, base) {
  const { context, page, errors } = await signIn(browser, base, 'parcial', 'rita', 'rita1234');
  try {
    const { geral, status } = await openPage(page, base);
    check('the complete load of the period is still pending', status.controle.status === 'pending', JSON.stringify(status.controle));
    const state = await page.textContent('#ovCargaStatus');
    const text = await page.textContent('#ovCarga');
    const notice = await page.textContent('#ovAvisoTexto');
    check('the load state says the complete load is pending, not that there is no load',
      state === 'Carga completa pendente' && !text.includes('ainda não tem carga'), `${state} / ${text}`);
    check('the notice says the figures come from the reports loaded so far',
      await page.isVisible('#ovAviso') && notice.startsWith('Resultados parciais') && !notice.includes('aparecem aqui depois'), notice);
    const rows = await teamRows(page);
    check('the figures are shown', await page.isVisible('#ovDashboard') && rows.length === geral.equipes.length && rows.length > 0,
      String(rows.length));
    check('every team of the partial load shows its name and family', rows.every((r) => r[0] !== 'Equipe sem nome' && r[2] !== ''),
      rows.map((r) => `${r[0]}:${r[2]}`).join(', '));
    check('the partial load names the client\'s teams only', rows.every((r) => CLIENT_TEAMS.includes(r[1])), rows.map((r) => r[1]).join(','));
    await shots(page, 'orvalis-11-carga-parcial');
    check('no console errors on a partial load', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

// The registration table holds one quadrimestre: the partial client's
// registration load of the quadrimestre before finished, then the period's
// replaced it. That quadrimestre's page says its load is pending and where
// to run it again, never that its load finished, in one notice (not the
// engine's refusal under it); at 1280 and 390 px.
async function replacedRegistration(browser, base, seeded) {
  const earlier = 'Q1.2025';
  for (const width of [1280, 390]) {
    const { context, page, errors } = await signIn(browser, base, 'parcial', 'rita', 'rita1234', width);
    try {
      const status = engineAnswer(page, { action: 'controle_atualizacao', report: 'cad_acomp', quad: earlier });
      const dash = engineAnswer(page, { report: 'cad_acomp', origem: 'dashboard', quad: earlier });
      await page.goto(`${base}${PAGE}&quad=${earlier}&relatorio=cad_acomp`);
      const [s, d] = await Promise.all([status, dash]);
      await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
      const control = await s.json();
      check(`${width} px: the earlier registration load finished, and the table now holds the period's`,
        control.controle_indicador?.status === 'success' && control.quadrimestre_do_cadastro === seeded.quad
        && d.status() === 409, JSON.stringify([control, d.status()]));
      const state = await page.textContent('#ovCargaStatus');
      const text = await page.textContent('#ovCargaTexto');
      check(`${width} px: the load state says the quadrimestre's load must run again on the load board`,
        state === 'Carga pendente' && text.startsWith(`O cadastro guardado agora é o do quadrimestre ${seeded.quad}; `
          + 'execute a carga deste quadrimestre no Quorvel de Cargas.') && !text.includes('concluída'), `${state} / ${text}`);
      // The load state is the one notice: the engine's refusal, which says
      // the same, is not shown in a second box under it.
      // innerText holds what is rendered only.
      const notice = await page.textContent('#ovAvisoTexto');
      const shown = await page.innerText('#ovPage');
      check(`${width} px: one notice, the load state's, and no figures`, !(await page.isVisible('#ovAviso'))
        && shown.split('O cadastro guardado agora é o do quadrimestre').length === 2
        && !shown.includes('Cadastro carregado para o quadrimestre') && !shown.includes('recarregue para consultar')
        && !(await page.isVisible('#ovDashboard')), `${notice} / ${shown}`);
      if (width === 1280) await shots(page, 'orvalis-11c-cadastro-substituido');
      else await page.screenshot({ path: shot('orvalis-11c-cadastro-substituido-celular-390.png') });
      // The dashboard's refusal answers 409, which the browser reports as a failed resource.
      const unexpected = errors.filter((e) => !/^Failed to load resource: the server responded with a status of 409/.test(e));
      check(`${width} px: no console errors on a replaced registration`, unexpected.length === 0, unexpected.join(' | '));
    } finally {
      await context.close();
    }
  }
}

async function oneTeam(browser, base, seeded) {
  const { context, page, errors } = await signIn(browser, base, 'exemplo', 'ana', 'ana12345');
  try {
    const { geral } = await openPage(page, base);
    check('the restricted user\'s overall answer has only her team',
      geral.equipes.length === 1 && geral.equipes[0].nu_ine === seeded.equipe, geral.equipes.map((e) => e.nu_ine).join(','));
    const options = await page.$$eval('#ovEquipe option', (os) => os.map((o) => o.value).filter(Boolean));
    check('the team filter offers only her team', JSON.stringify(options) === JSON.stringify([seeded.equipe]), options.join(','));
    const label = await page.$eval('#ovEquipe', (sel) => [...sel.options].find((o) => o.value)?.textContent);
    check('the team filter shows her team\'s name', geral.equipes[0].no_equipe
      && label === `${geral.equipes[0].no_equipe} (INE ${seeded.equipe})`, label);
    const { d } = await choose(page, 'c1_mais_acesso');
    const rows = await teamRows(page);
    check('C1 shows only her team', rows.length > 0 && rows.length === d.data.length
      && rows.every((r) => r[1] === seeded.equipe), rows.map((r) => r[1]).join(','));
    await shots(page, 'orvalis-08-equipe');
    check('no console errors for the restricted user', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function noLoad(browser, base) {
  const { context, page, errors } = await signIn(browser, base, 'semcarga', 'pedro', 'pedro123', 390);
  try {
    const { geralStatus } = await openPage(page, base);
    const state = await page.textContent('#ovCargaStatus');
    const notice = await page.textContent('#ovAvisoTexto');
    check('a client without a load sees the load notice', state === 'Aguardando carga' && notice.startsWith('Aguardando carga'),
      `${geralStatus}: ${state} / ${notice}`);
    check('the notice is visible', await page.isVisible('#ovAviso'));
    check('no dashboard of zeros is drawn without a load', !(await page.isVisible('#ovDashboard')) && !(await page.isVisible('#ovEquipes')));
    await page.screenshot({ path: shot('orvalis-09-sem-carga-390.png'), fullPage: true });
    check('no console errors without a load', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

// The client with prison and street-clinic teams: the special-team panel
// shows each family's definitions and each team's result under its
// indicator (as the overall answer gives it), the full weight of the prison
// team confirmed under technical note 12 marked; the team modality panel
// shows the profile each team resolves to, marks the teams whose modality
// must be answered with the profile's notice, and saves a choice; R1 lists
// the riverside team that has no data, with its message.
const NT12_MARK = 'Pontuação integral (Nota 12)Sem população feminina · CNES 7400001 · Ofício da direção da unidade prisional';
const resultText = (r) => (r ? [
  r.percentual === null || r.percentual === undefined ? '' : `${br(r.percentual)} %`,
  r.classificacao || '',
  r.nota === null || r.nota === undefined ? '' : `nota ${br(r.nota, 3)} de ${br(r.nota_max)}`,
].join('') : '');
async function specialTeams(browser, base, seeded) {
  const esp = seeded.especiais;
  const { context, page, errors, foreign } = await signIn(browser, base, 'especiais', 'lucas', 'lucas123');
  try {
    const { geral } = await openPage(page, base);
    const perTeam = Object.fromEntries(geral.equipes.map((e) => [String(e.nu_ine).trim(), e.indicadores || {}]));
    // The riverside team without any person has a result in none of its six indicators.
    const heads = await page.$$eval('#ovTabelaEquipes thead th', (ths) => ths.map((h) => h.textContent));
    const river = (await teamRows(page)).find((r) => r[1] === esp.ribeirinha);
    check('overall: the riverside team without data has no result in its six indicators',
      river && river[heads.indexOf('Sem resultado')] === '6 indicador(es)', JSON.stringify(river));
    // Each team shows whether its family's note is incomplete (a weight not
    // defined), as its answer says.
    const rows = await teamRows(page);
    const incomplete = heads.indexOf('Pesos da família');
    check('overall: each team shows whether its note is incomplete', incomplete > 0 && geral.equipes.every((e) => {
      const r = rows.find((x) => x[1] === String(e.nu_ine));
      return r && r[incomplete] === (e.nota_incompleta === true ? 'Nota incompleta: pesos não definidos' : '');
    }), JSON.stringify(rows.map((r) => r[incomplete])));
    // The prison family of the overall score: each indicator with its own
    // description and good practices (P2's written out by hand).
    const families = await page.$$eval('#ovFamilias .ov-family', (bs) => bs.map((b) => ({
      title: b.querySelector('h3').textContent,
      heads: [...b.querySelectorAll('thead th')].map((h) => h.textContent),
      rows: [...b.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent)),
    })));
    const prison = families.find((f) => f.title.startsWith('Equipes prisionais'));
    const p2Row = prison && prison.rows.find((r) => r[0] === 'P2');
    check('overall: the family indicators carry their description and good practices',
      prison && prison.heads.slice(0, 4).join() === 'Sigla,Indicador,Descrição,Boas práticas (pontos)'
      && p2Row && p2Row[2] === 'Boas práticas de cada gestação (denominador: gestantes identificadas pela eAPP nos últimos 12 meses).'
      && p2Row[3].startsWith('A - 3 consultas (médica(o)/enfermeira(o)), 1 em cada trimestre (40); B - Sífilis, HIV e hepatites B e C (20)')
      && prison.rows.find((r) => r[0] === 'P1')?.[3] === 'A - Atendimento individual de médica(o), enfermeira(o) ou dentista nos últimos 6 meses (100)',
      JSON.stringify(prison && prison.rows.slice(0, 2)));
    // Each indicator's weight (marked when adopted) and its teams by band, as the answer's family section says.
    const ph = prison ? prison.heads : [];
    const perBand = (f = {}) => [f.otimo || 0, f.bom || 0, f.suficiente || 0, f.regular || 0].join(' / ');
    const section = (geral.especiais || {}).eapp || { indicadores: [] };
    check('overall: the family indicators show their weight and their teams by band',
      ph.includes('Peso') && ph.includes('Ótimo / Bom / Suficiente / Regular') && section.indicadores.length === 6
      && section.indicadores.every((i) => {
        const r = prison.rows.find((x) => x[0] === i.nota) || [];
        return r[ph.indexOf('Peso')] === (i.peso === null ? 'sem peso' : br(i.peso) + (i.peso_adotado ? ' (adotado)' : ''))
          && r[ph.indexOf('Ótimo / Bom / Suficiente / Regular')] === perBand(i.faixas);
      }), JSON.stringify(prison && prison.rows.map((r) => r.slice(4))));
    await page.locator('#ovFamilias').screenshot({ path: shot('orvalis-11b-geral-familias-1280.png') });

    const panelAnswer = page.waitForResponse((r) => r.url().endsWith('/painel/orvalis_360/equipes_especiais'));
    await page.click('#ovEspeciaisCarregar');
    const panel = await (await panelAnswer).json();
    await page.waitForFunction(() => !document.getElementById('ovEspeciaisMsg').textContent.startsWith('Consultando'));
    const boxes = await page.$$eval('#ovEspeciaisCorpo .ov-family', (bs) => bs.map((b) => ({
      familia: b.dataset.familia, title: b.querySelector('h3').textContent,
      defs: [...b.querySelectorAll('.ov-definitions tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent)),
      heads: [...b.querySelectorAll('.ov-special-results thead th')].map((h) => h.textContent),
      rows: [...b.querySelectorAll('.ov-special-results tbody tr')].map((tr) => ({
        team: tr.cells[0].textContent, cells: [...tr.cells].slice(1).map((c) => c.textContent),
        nt12: [...tr.cells].slice(1).map((c) => c.dataset.nt12 === 'true'),
      })),
    })));
    check('special teams: one block per family, prison first, with its label',
      JSON.stringify(boxes.map((b) => [b.familia, b.title])) === JSON.stringify([
        ['eapp', 'eAPP — Equipe de Atenção Primária Prisional (tipo 74)'], ['ecr', 'eCR — Equipe de Consultório na Rua (tipo 73)']]),
      JSON.stringify(boxes.map((b) => b.title)));
    const [eapp, ecr] = boxes;
    check('special teams: the families\' indicators are defined with their practices and points',
      eapp.defs.map((d) => d[0]).join() === 'P1,P2,P3,P4,P5,P6' && ecr.defs.map((d) => d[0]).join() === 'CR1,CR2,CR3,CR4'
      && eapp.defs[1][1] === 'Cuidado da gestante na Atenção Primária Prisional. Boas práticas de cada gestação '
        + '(denominador: gestantes identificadas pela eAPP nos últimos 12 meses).'
      && eapp.defs[1][2].startsWith('A - 3 consultas (médica(o)/enfermeira(o)), 1 em cada trimestre (40); B - Sífilis, HIV e hepatites B e C (20)')
      && eapp.defs[0][2] === 'Proporção de pessoas (cada pessoa vale 100 ou 0)',
      JSON.stringify(eapp.defs.slice(0, 2)));
    check('special teams: the result columns are the families\' indicators',
      eapp.heads.join() === 'Equipe,P1,P2,P3,P4,P5,P6' && ecr.heads.join() === 'Equipe,CR1,CR2,CR3,CR4', `${eapp.heads} / ${ecr.heads}`);
    // Every result cell is the overall answer's result of that team and indicator.
    const keys = { eapp: ['p1_mais_acesso', 'p2_gestacao', 'p3_hipertensao_diabetes', 'p4_rastreio_ist', 'p5_tuberculose', 'p6_cancer_colo'],
      ecr: ['cr1_mais_acesso', 'cr2_gestacao', 'cr3_rastreio_ist', 'cr4_tuberculose'] };
    const drawn = (box, ine) => box.rows.find((r) => r.team.includes(`INE ${ine}`));
    const expected = (fam, ine) => keys[fam].map((k) => resultText(perTeam[ine]?.[k]) || '—');
    const presidio = drawn(eapp, esp.eapp);
    const centro = drawn(ecr, esp.ecr);
    check('special teams: the prison team\'s results are drawn', presidio && presidio.cells.some((c) => c.includes('%'))
      && JSON.stringify(presidio.cells) === JSON.stringify(expected('eapp', esp.eapp)),
      `${JSON.stringify(presidio)} / ${JSON.stringify(expected('eapp', esp.eapp))}`);
    check('special teams: the street team\'s results are drawn', centro && centro.cells.some((c) => c.includes('%'))
      && JSON.stringify(centro.cells) === JSON.stringify(expected('ecr', esp.ecr)),
      `${JSON.stringify(centro)} / ${JSON.stringify(expected('ecr', esp.ecr))}`);
    // The prison team without women, confirmed under the note: P2 and P6 at
    // their full weight (score equal to the maximum, band Ótimo), marked.
    const anexo = drawn(eapp, esp.eapp_sem_mulheres);
    const p2 = perTeam[esp.eapp_sem_mulheres]?.p2_gestacao || {};
    check('special teams: the note 12 exception is marked on P2 and P6 only',
      anexo && JSON.stringify(anexo.nt12) === JSON.stringify([false, true, false, false, false, true])
      && anexo.cells[1] === `Ótimonota ${br(p2.nota, 3)} de ${br(p2.nota_max)}${NT12_MARK}`
      && p2.nota === p2.nota_max && p2.nota > 0
      && panel.familias[0].equipes.find((e) => e.nu_ine === esp.eapp_sem_mulheres).resultados.p6_cancer_colo.detalhes.pontuacao_integral_nt12 === true,
      JSON.stringify(anexo));
    await shots(page, 'orvalis-12-equipes-especiais');

    // Team modality: what each team resolves to, the teams to answer marked.
    const rollAnswer = page.waitForResponse((r) => r.url().endsWith('/painel/orvalis_360/equipes_perfil'));
    await page.click('#ovPerfisCarregar');
    await rollAnswer;
    await page.waitForFunction(() => !document.getElementById('ovTabelaPerfis').hidden);
    const roll = await page.$$eval('#ovTabelaPerfis tbody tr', (trs) => trs.map((tr) => ({
      team: tr.cells[0].textContent, ask: tr.dataset.pergunta === 'true',
      shown: tr.querySelector('select') ? tr.querySelector('select').selectedOptions[0].textContent : null,
      notice: tr.querySelector('.ov-profile-notice')?.textContent ?? '',
    })));
    const row = (ine) => roll.find((r) => r.team.includes(`INE ${ine}`)) || {};
    const aviso = (sigla) => `Confirme a modalidade da ${sigla}: sem ela o Quorvel não calcula valor para a equipe.`;
    check('modality: the street team shows its unconfirmed profile, is asked and shows its notice',
      row(esp.ecr).shown === 'eCR — modalidade não confirmada' && row(esp.ecr).ask && row(esp.ecr).notice === aviso('eCR'),
      JSON.stringify(row(esp.ecr)));
    check('modality: the prison team likewise',
      row(esp.eapp).shown === 'eAPP — modalidade não confirmada' && row(esp.eapp).ask && row(esp.eapp).notice === aviso('eAPP'),
      JSON.stringify(row(esp.eapp)));
    check('modality: the riverside-named eSF team shows its provisional profile and is asked, without a notice',
      row(esp.ribeirinha).shown === 'eSFR 40h' && row(esp.ribeirinha).ask && row(esp.ribeirinha).notice === '',
      JSON.stringify(row(esp.ribeirinha)));
    check('modality: a settled eSF team is not asked', roll.some((r) => r.shown === 'ESF 40h' && !r.ask), JSON.stringify(roll));
    const ecrRow = page.locator('#ovTabelaPerfis tbody tr', { hasText: `INE ${esp.ecr}` });
    await ecrRow.locator('select').selectOption('ecr_ii');
    const saved = page.waitForResponse((r) => r.url().endsWith('/painel/orvalis_360/equipe_perfil'));
    await ecrRow.locator('button').click();
    const sv = await saved;
    const form = new URLSearchParams(sv.request().postData());
    check('modality: the choice is sent for its team', sv.status() === 200 && form.get('equipe') === esp.ecr
      && form.get('opcao') === 'ecr_ii' && form.get('csrf_token')?.length > 0, sv.request().postData());
    await page.waitForFunction(() => document.getElementById('ovPerfisMsg').textContent.includes('próxima carga'));
    await page.locator('#ovPerfis').screenshot({ path: shot('orvalis-13-modalidade-1280.png') });

    // A per-person special report draws its configuration's notes: the
    // adopted-weight notice where its weight is adopted (every weight of the
    // catalogue is published today, so its list is empty and nothing is drawn).
    const especial = engineAnswer(page, { report: 'p2_gestacao', origem: 'dashboard' });
    await page.goto(`${base}${PAGE}&relatorio=p2_gestacao`);
    const pd = await (await especial).json();
    await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
    const notas = await limitationsDrawn(page);
    const adotado = section.indicadores.find((i) => i.key === 'p2_gestacao')?.peso_adotado === true;
    check('P2: the notes drawn are its configuration\'s, the adopted-weight notice only for an adopted weight',
      Array.isArray(pd.config?.limitations) && JSON.stringify(notas) === JSON.stringify(pd.config.limitations)
      && JSON.stringify(notas) === JSON.stringify(adotado ? ['Este cálculo usa pesos adotados por similaridade com a eSF/eAP para '
        + 'indicadores sem peso publicado no cadastro. Confira as regras antes de usar o resultado como valor oficial.'] : []),
      JSON.stringify([notas, pd.config?.limitations, adotado]));

    // P2's integral list: its table holds practice columns up to K, the
    // report has five practices.
    const p2i = (await choose(page, 'p2_acompanhamento_integral')).l;
    await checkIntegralHeads(page, 'P2 integral', p2i);
    await checkPending(page, 'P2 integral', p2i, p2i.practice_summary.items, true);
    await listShot(page, 'orvalis-13b-p2-integral-lista-1280.png', 'A - ');
    // Another report whose list is empty shows none of the columns of the list before.
    const empty = await choose(page, 'r1_mais_acesso');
    check('R1 after P2: its empty list draws no column of P2\'s list', empty.l.recordsTotal === 0
      && (await listHeads(page)).length === 0
      && JSON.stringify(await listCells(page)) === JSON.stringify([['Nenhuma pessoa neste recorte.']]),
      JSON.stringify(await listHeads(page)));
    // R1: the riverside team without data, with its message, counted on the card.
    const r1 = engineAnswer(page, { report: 'r1_mais_acesso', origem: 'dashboard' });
    await page.goto(`${base}${PAGE}&relatorio=r1_mais_acesso`);
    const d = await (await r1).json();
    await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
    const semDados = await page.$$eval('#ovTabelaSemDados tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const c = await cards(page);
    const equipes = c.find((x) => x.label === 'Equipes');
    check('R1: the riverside team without data is listed with its message',
      JSON.stringify(semDados) === JSON.stringify([['eSF Ribeirinha do Porto', esp.ribeirinha, 'UBS Prisional',
        'Sem dados para apresentar ou avaliar neste quadrimestre.']]) && await page.isVisible('#ovSemDados'),
      `${JSON.stringify(semDados)} / ${JSON.stringify(d.equipes_sem_dados)}`);
    check('R1: the teams card counts it, and says it has no data', equipes && equipes.value === '1' && equipes.note.includes('1 sem dados'),
      JSON.stringify(equipes));
    await shots(page, 'orvalis-14-r1-sem-dados');
    check('no console errors on the special teams', errors.length === 0, errors.join(' | '));
    check('no other host is reached on the special teams', foreign.length === 0, foreign.join(' '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-orvalis-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  let loaded;
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let child;
  let browser;
  try {
    loaded = JSON.parse(execFileSync(orvalisSeed, [seeded.config, 'create'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
      .trim().split('\n').pop());
    child = startProgram(program, port, { QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config },
      path.join(artifacts, 'server.log'));
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    await everyTeam(browser, base, loaded);
    await onePeriod(browser, base, loaded);
    await oneTeam(browser, base, loaded);
    await noLoad(browser, base);
    await partialLoad(browser, base);
    await replacedRegistration(browser, base, loaded);
    await specialTeams(browser, base, loaded);
  } finally {
    if (browser) await browser.close();
    if (child) await stopProgram(child);
    if (loaded) spawnSync(orvalisSeed, [seeded.config, 'drop', loaded.pec, loaded.pec_especiais]);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
