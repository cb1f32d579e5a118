// Browser test of what every control of the module pages does, on the
// complete synthetic municipality (web_e2e_tour_seed ... completo) with its
// loads done: the municipal administrator uses each select, button, search
// box, pager, export and report switch once, and the test checks that the
// request it sends carries the control's value and that the page shows the
// answer's figures (a filter narrows the list, a report switch draws that
// report, an export holds the list's rows). One case table per page: VUR id
// Ovave, Inteligência APS and its vaccination active search, Tarnel 360,
// Real Time, Orvalis 360, Financiamento APS, Pesquisa de Satisfação, Agenda
// e-SUS SISREG, Agenda+, Usuários, Auditoria, BPA-I, RAAS and Personalizar;
// then the global administrator's load board (its load options included),
// clients page (its sortable headers included) and WhatsApp console. A
// screenshot after each page is kept in the artifacts folder.
//
//   node tests/e2e/controls.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --tour-seed build/tests/web_e2e_tour_seed --root . --artifacts build/e2e-artifacts/controls
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { check, finish, commandLine, onTourMunicipality, openFromMenu as open, watchConsole } from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--tour-seed');
const tourSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const PESSOAS = '300';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The request a control sends to `route` and its answer: { url, payload, status, body }.
// `which`, when given, picks the request by its JSON body (and the request itself).
async function sent(page, route, act, which = () => true) {
  const matches = (r) => {
    if (new URL(r.url()).pathname !== route) return false;
    let body = null;
    try { body = r.postDataJSON(); } catch { body = null; }
    return which(body, r);
  };
  const [req] = await Promise.all([page.waitForRequest(matches, { timeout: 60000 }), act()]);
  const resp = await req.response();
  let body = null;
  try { body = await resp.json(); } catch { body = null; }
  let payload = null;
  try { payload = req.postDataJSON(); } catch { payload = null; }
  const raw = req.postData() ?? '';
  const form = new URLSearchParams(raw);
  return { url: new URL(req.url()), payload, form, raw, status: resp.status(), body };
}

// A file the page hands to the browser's download after `act`.
async function downloaded(page, act) {
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), act()]);
  return { name: dl.suggestedFilename(), bytes: fs.readFileSync(await dl.path()) };
}

const csvLines = (bytes) => bytes.toString('utf8').replace(/^\uFEFF/, '').split(/\r?\n/).filter((l) => l !== '');
const br = (n) => Number(n).toLocaleString('pt-BR');

async function snap(page, file) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, `${file}.png`), fullPage: true });
}

// Runs the cases of one page in order; a case that throws fails and the next goes on.
async function runCases(page, name, cases) {
  for (const [label, fn] of cases) {
    try {
      await fn();
    } catch (e) {
      check(`${name}: ${label}`, false, e.message.split('\n')[0]);
    }
  }
  await snap(page, name.normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/\W+/g, '-').toLowerCase());
}

// ---- Bolsa Família ---------------------------------------------------------

const PBF_TABLE = 'public.cd_beneficiario_pec_exemplo';

const pbfRows = (page) => page.$$eval('#pbfTabela tbody tr', (trs) => trs.filter((tr) => tr.cells.length > 1)
  .map((tr) => [...tr.cells].map((c) => c.textContent)));
const pbfSettled = (page) => page.waitForFunction(() => document.getElementById('pbfListaMsg').textContent !== 'Consultando...');

// The list's status filters: [select, value, its other value, column shown or null, the cell every
// row of the value shows]. A flag's yes and no split the list between them; the regular and
// irregular conditions of pbf_correto leave rows out of both.
const PBF_STATUS = [
  ['pbf_correto', 'SIM', 'NAO', 7, (c) => c === 'Sim'],
  ['st_obrigatorio', 'SIM', 'NAO', 5, (c) => c === 'Sim'],
  ['st_acomp', 'NAO', 'SIM', 6, (c) => c === 'Não' || c === ''],
  ['st_gestante', 'SIM', 'NAO', null],
  ['st_prenatal', 'SIM', 'NAO', null],
  ['st_vacina', 'SIM', 'NAO', null],
  ['crianca', 'SIM', 'NAO', null],
  ['identificado_no_pec', 'SIM', 'NAO', null],
];

// The list shows the answer: its rows, or the empty line, and the pager's count.
async function pbfShowsAnswer(page, name, id, r) {
  const rows = await pbfRows(page);
  const empty = await page.locator('#pbfTabela tbody td.pbf-empty').count();
  check(`${name}: the list shows the answer to ${id}`, r.body && Array.isArray(r.body.data)
    && rows.length === r.body.data.length && (rows.length > 0 || empty === 1)
    && (rows.length === 0 || rows[0][0] === r.body.data[0].cd_nome)
    && (await page.textContent('#pbfPagina')).includes(`(${br(r.body.recordsFiltered)} de ${br(r.body.recordsTotal)}`),
  JSON.stringify([r.body && r.body.recordsFiltered, rows.length, empty]));
}

function statusCase(page, name, id, value, other, column, shown) {
  return [`the ${id} select narrows the list`, async () => {
    const r = await sent(page, '/painel/pbf_saude/search', () => page.selectOption(`#${id}`, value));
    await pbfSettled(page);
    check(`${name}: ${id} is sent with the value chosen`, r.url.searchParams.get(id) === value && r.url.searchParams.get('start') === '0',
      r.url.search);
    await pbfShowsAnswer(page, name, id, r);
    if (column !== null) {
      const rows = await pbfRows(page);
      check(`${name}: every row shown meets ${id}`, r.body.recordsFiltered > 0 && rows.every((c) => shown(c[column])),
        JSON.stringify(rows.slice(0, 3).map((c) => c[column])));
    }
    const o = await sent(page, '/painel/pbf_saude/search', () => page.selectOption(`#${id}`, other));
    await pbfSettled(page);
    await pbfShowsAnswer(page, name, `${id} ${other}`, o);
    const both = r.body.recordsFiltered + o.body.recordsFiltered;
    check(`${name}: ${id} ${value} and ${other} split the list`, o.url.searchParams.get(id) === other
      && (id === 'pbf_correto' ? both <= o.body.recordsTotal && o.body.recordsFiltered > 0 : both === o.body.recordsTotal),
    JSON.stringify([r.body.recordsFiltered, o.body.recordsFiltered, o.body.recordsTotal]));
    await sent(page, '/painel/pbf_saude/search', () => page.selectOption(`#${id}`, ''));
    await pbfSettled(page);
  }];
}

async function pbfPage(page, base, vigencia, own) {
  const name = 'PBF';
  let first;
  // A filter select: the request carries its value, the list narrows to it.
  const filterCase = (id, column, shown) => [`the ${id} select narrows the list`, async () => {
    const value = await page.$eval(`#${id}`, (s) => [...s.options].map((o) => o.value).find((v) => v));
    const r = await sent(page, '/painel/pbf_saude/search', () => page.selectOption(`#${id}`, value));
    await pbfSettled(page);
    const rows = await pbfRows(page);
    check(`${name}: ${id} is sent with the chosen value`, r.url.searchParams.get(id) === value && r.url.searchParams.get('vigencia') === vigencia,
      r.url.search);
    check(`${name}: ${id} narrows the list`, r.body.recordsFiltered > 0 && r.body.recordsFiltered < r.body.recordsTotal
      && rows.length === Math.min(25, r.body.recordsFiltered), JSON.stringify([r.body.recordsFiltered, r.body.recordsTotal, rows.length]));
    if (column !== null) {
      check(`${name}: every row shown has the ${id} chosen`, rows.every((c) => c[column] === shown(value)), JSON.stringify(rows.slice(0, 3)));
    }
    check(`${name}: the pager counts the narrowed list`, (await page.textContent('#pbfPagina')).includes(`(${br(r.body.recordsFiltered)} de ${br(r.body.recordsTotal)}`),
      await page.textContent('#pbfPagina'));
    await sent(page, '/painel/pbf_saude/search', () => page.selectOption(`#${id}`, ''));
    await pbfSettled(page);
  }];
  await runCases(page, name, [
    ['the page asks for the list of its period', async () => {
      first = await sent(page, '/painel/pbf_saude/search', () => open(page, base, 'pbf_saude'));
      await pbfSettled(page);
      const rows = await pbfRows(page);
      check(`${name}: the list is asked for the page's period`, first.url.searchParams.get('vigencia') === vigencia
        && first.url.searchParams.get('draw') === '1' && first.url.searchParams.get('start') === '0', first.url.search);
      check(`${name}: the list shows the answer's first page`, first.body.recordsTotal > 25 && rows.length === 25
        && rows[0][0] === first.body.data[0].cd_nome, JSON.stringify([first.body.recordsTotal, rows.length]));
    }],
    ['the profile and follow-up of every beneficiary are drawn beside the mandatory ones', async () => {
      const data = await page.evaluate(() => ({ ben: window.beneficiarios, todos: window.publico, obrig: window.publico_ob,
        acompTodos: window.acompanhado, acompObrig: window.acompanhado_obrigatorio }));
      const table = (id) => page.$$eval(`#${id} tr`, (trs) => trs.slice(1).map((tr) => [...tr.cells].map((c) => c.textContent)));
      const n = (v) => (Number(v) || 0).toLocaleString('pt-BR');
      const sum = (m) => Object.values(m).reduce((a, b) => a + Number(b), 0);
      const lines = (todos, obrig, order) => [...new Set([...order, ...Object.keys(todos), ...Object.keys(obrig)])]
        .filter((k) => k in todos || k in obrig)
        .map((k) => [k, n(todos[k]), n(obrig[k])]).concat([['Total', n(sum(todos)), n(sum(obrig))]]);
      const perfil = await table('pbfPerfil');
      const acomp = await table('pbfAcompanhado');
      const everyone = sum(data.ben);
      check(`${name}: the profile table is the answer's, all beneficiaries and the mandatory ones`, everyone > 0
        && sum(data.todos) === everyone && sum(data.obrig) === Number(data.ben['Obrigatório'] || 0)
        && JSON.stringify(perfil) === JSON.stringify(lines(data.todos, data.obrig, ['Criança', 'Gestante', 'Outros'])),
        JSON.stringify([perfil, data]));
      check(`${name}: the follow-up table is the answer's, all beneficiaries and the mandatory ones`, sum(data.acompTodos) === everyone
        && JSON.stringify(acomp) === JSON.stringify(lines(data.acompTodos, data.acompObrig, ['Realizado', 'Pendente'])),
        JSON.stringify([acomp, data]));
      // The administrator's block reads the client's load state; no dead checkbox is shown.
      const estado = await page.locator('#pbfCargaAtiva').count() ? await page.textContent('#pbfCargaAtiva') : null;
      const ativa = own.sql("SELECT COALESCE((SELECT active::text FROM public.rl_integrador_exemplo WHERE descricao = 'e-SUS APS'), 'none')");
      check(`${name}: no load checkbox is shown; an administrator reads the load state`, !(await page.isVisible('#active'))
        && (estado === null || estado === (ativa === 'true' ? 'Sim' : ativa === 'false' ? 'Não (conexão e-SUS APS inativa)'
          : 'Não (conexão e-SUS APS não configurada)')), JSON.stringify([estado, ativa]));
      await snap(page, 'pbf-perfil-acompanhamento');
    }],
    filterCase('sexo', 4, (v) => v),
    filterCase('unidade_saude', null),
    filterCase('equipe_saude', null),
    filterCase('ma_saude', null),
    ['the search box finds a beneficiary by name', async () => {
      const nome = first.body.data[3].cd_nome;
      await page.fill('#pbfBusca', nome);
      const r = await sent(page, '/painel/pbf_saude/search', () => page.click('#pbfBuscar'));
      await pbfSettled(page);
      const rows = await pbfRows(page);
      check(`${name}: the search is sent`, r.url.searchParams.get('search_value') === nome, r.url.search);
      check(`${name}: the search narrows the list to that name`, rows.length >= 1 && rows.length < 25 && rows.every((c) => c[0].includes(nome)),
        JSON.stringify(rows));
      await page.fill('#pbfBusca', '');
      await sent(page, '/painel/pbf_saude/search', () => page.press('#pbfBusca', 'Enter'));
      await pbfSettled(page);
    }],
    ['the pager moves through the list', async () => {
      const next = await sent(page, '/painel/pbf_saude/search', () => page.click('#pbfProxima'));
      await pbfSettled(page);
      const rows = await pbfRows(page);
      check(`${name}: Próxima asks for the second page`, next.url.searchParams.get('start') === '25'
        && rows[0][0] === next.body.data[0].cd_nome && (await page.textContent('#pbfPagina')).startsWith('Página 2 de '), next.url.search);
      const back = await sent(page, '/painel/pbf_saude/search', () => page.click('#pbfAnterior'));
      await pbfSettled(page);
      check(`${name}: Anterior goes back to the first page`, back.url.searchParams.get('start') === '0'
        && (await page.textContent('#pbfPagina')).startsWith('Página 1 de '), back.url.search);
    }],
    ...PBF_STATUS.map(([id, value, other, column, shown]) => statusCase(page, name, id, value, other, column, shown)),
    ['the bond and follow-up filters are offered as the rows carry them', async () => {
      // What the period's rows carry in each column, as the server reads them.
      const carried = () => Object.fromEntries(own.sql(`SELECT string_agg(k || '=' || n, ',') FROM (VALUES
        ('cnes_vinculo', (SELECT count(*) FROM ${PBF_TABLE} WHERE cd_vigencia = '${vigencia}' AND cnes_vinculo IS NOT NULL)),
        ('cnes_acomp', (SELECT count(*) FROM ${PBF_TABLE} WHERE cd_vigencia = '${vigencia}' AND cnes_acomp IS NOT NULL)),
        ('prof_vinculo', (SELECT count(*) FROM ${PBF_TABLE} WHERE cd_vigencia = '${vigencia}' AND btrim(prof_vinculo) <> '')),
        ('prof_acomp', (SELECT count(*) FROM ${PBF_TABLE} WHERE cd_vigencia = '${vigencia}' AND btrim(prof_acomp) <> ''))) v(k, n)`)
        .split(',').map((x) => x.split('=')).map(([k, n]) => [k, Number(n)]));
      const offered = () => page.evaluate(() => Object.fromEntries(['cnes_vinculo', 'cnes_acomp', 'prof_vinculo', 'prof_acomp']
        .map((id) => [id, !!document.getElementById(id)])));
      const agree = (rows, shown) => Object.keys(rows).every((k) => (rows[k] > 0) === shown[k]);
      let rows = carried();
      let shown = await offered();
      check(`${name}: a bond or follow-up filter is offered only where some row carries it`, agree(rows, shown)
        && (Object.values(shown).some(Boolean) || (await page.locator('#pbfVinculos').count()) === 0), JSON.stringify([rows, shown]));
      // Rows given a follow-up unit and a bond professional (then put back):
      // those two filters appear, the unit select offers the unit it carries
      // and finds its rows.
      const ids = first.body.data.slice(0, 3).map((r) => Number(r.id_cd_beneficiario)).join(',');
      const rebuild = async () => {
        own.sql("DELETE FROM public.quorvel_dashboard_summary_cache WHERE area = 'pbf_saude'");
        await sent(page, '/painel/pbf_saude/search', () => page.reload());
        await pbfSettled(page);
      };
      own.sql(`UPDATE ${PBF_TABLE} SET cnes_acomp = 7654321, cnes_acomp_nome = 'UBS do Acompanhamento', prof_vinculo = 'Dra. Vínculo'
        WHERE id_cd_beneficiario IN (${ids})`);
      try {
        await rebuild();
        rows = carried();
        shown = await offered();
        const options = await page.$$eval('#cnes_acomp option', (os) => os.map((o) => [o.value, o.textContent]));
        check(`${name}: the filters the rows now carry appear, with their units`, agree(rows, shown) && shown.cnes_acomp && shown.prof_vinculo
          && JSON.stringify(options) === JSON.stringify([['', 'Todos'], ['7654321', '7654321 - UBS do Acompanhamento']]),
          JSON.stringify([rows, shown, options]));
        const r = await sent(page, '/painel/pbf_saude/search', () => page.selectOption('#cnes_acomp', '7654321'));
        await pbfSettled(page);
        check(`${name}: the follow-up unit is sent and finds its rows`, r.url.searchParams.get('cnes_acomp') === '7654321'
          && r.body.recordsFiltered === 3, JSON.stringify([r.url.search, r.body.recordsFiltered]));
        await pbfShowsAnswer(page, name, 'cnes_acomp', r);
        await page.fill('#prof_vinculo', 'Dra. Vínculo');
        const p = await sent(page, '/painel/pbf_saude/search', () => page.press('#prof_vinculo', 'Enter'));
        await pbfSettled(page);
        check(`${name}: the bond professional is sent as typed and finds its rows`, p.url.searchParams.get('prof_vinculo') === 'Dra. Vínculo'
          && p.body.recordsFiltered === 3, JSON.stringify([p.url.search, p.body.recordsFiltered]));
        await snap(page, 'pbf-vinculos');
      } finally {
        own.sql(`UPDATE ${PBF_TABLE} SET cnes_acomp = NULL, cnes_acomp_nome = NULL, prof_vinculo = NULL WHERE id_cd_beneficiario IN (${ids})`);
        await rebuild();
      }
    }],
    ['a column header orders the list', async () => {
      const ages = async () => (await pbfRows(page)).map((c) => c[3]).filter((a) => a !== '').map(Number);
      const up = await sent(page, '/painel/pbf_saude/search', () => page.click('#pbfTabela th[data-order="7"]'));
      await pbfSettled(page);
      const asc = await ages();
      check(`${name}: Idade asks for the age order, ascending`, up.url.searchParams.get('order_column') === '7'
        && up.url.searchParams.get('order_dir') === 'asc' && up.url.searchParams.get('start') === '0', up.url.search);
      check(`${name}: the rows come by age, youngest first`, asc.length > 1 && asc.every((a, i) => i === 0 || asc[i - 1] <= a)
        && (await pbfRows(page))[0][0] === up.body.data[0].cd_nome
        && (await page.getAttribute('#pbfTabela th[data-order="7"]', 'aria-sort')) === 'ascending', JSON.stringify(asc));
      const down = await sent(page, '/painel/pbf_saude/search', () => page.click('#pbfTabela th[data-order="7"]'));
      await pbfSettled(page);
      const desc = await ages();
      check(`${name}: a second click turns the order`, down.url.searchParams.get('order_dir') === 'desc'
        && desc.every((a, i) => i === 0 || desc[i - 1] >= a) && desc[0] >= asc[asc.length - 1]
        && (await page.getAttribute('#pbfTabela th[data-order="7"]', 'aria-sort')) === 'descending', JSON.stringify(desc));
      const back = await sent(page, '/painel/pbf_saude/search', () => page.click('#pbfTabela th[data-order="5"]'));
      await pbfSettled(page);
      check(`${name}: Nome orders by name again`, back.url.searchParams.get('order_column') === '5' && back.url.searchParams.get('order_dir') === 'asc',
        back.url.search);
    }],
    ['the follow-up records of a beneficiary open from the list', async () => {
      const row = first.body.data.find((x) => x.st_acomp === 'SIM');
      const r = await sent(page, '/painel/pbf_saude/acompanhamento_visualizacao',
        () => page.locator(`#pbfTabela tr[data-beneficiario="${row.id_cd_beneficiario}"] button.pbf-acomp-abrir`).click());
      await page.waitForFunction(() => document.getElementById('pbfAcomp').dataset.estado === 'pronto');
      check(`${name}: Acompanhamentos asks for the row's beneficiary in the page's period`,
        r.url.searchParams.get('id_beneficiario') === String(row.id_cd_beneficiario) && r.url.searchParams.get('vigencia') === vigencia,
        r.url.search);
      // The period's six months: semester 01 runs January to June, 02 July to December.
      const year = vigencia.slice(0, 4);
      const [from, to] = vigencia.slice(4) === '01' ? [`${year}-01-01`, `${year}-06-30`] : [`${year}-07-01`, `${year}-12-31`];
      const dates = Array.isArray(r.body) ? r.body.map((a) => String(a.dt_atend).slice(0, 10)) : [];
      check(`${name}: a followed beneficiary has records of the period only`, dates.length > 0 && dates.every((d) => d >= from && d <= to),
        JSON.stringify(r.body).slice(0, 300));
      const shown = await page.$$eval('#pbfAcompTabela tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
      check(`${name}: the records are drawn`, shown.length === dates.length
        && shown.every((d, i) => d === dates[i].split('-').reverse().join('/'))
        && (await page.textContent('#pbfAcompMsg')) === `${dates.length} registro(s) de acompanhamento.`, JSON.stringify(shown));
      await snap(page, 'pbf-acompanhamentos');
    }],
    ['the period is checked against the PEC and loaded stage by stage', async () => {
      const c = await sent(page, '/painel/pbf_saude/carga_pbf_esus', () => page.click('#pbfCargaConferir'));
      await page.waitForFunction(() => !document.getElementById('pbfCargaMsg').textContent.startsWith('Conferindo'));
      check(`${name}: Conferir sends the period with the form token and says the answer`, c.form.get('vigencia') === vigencia
        && (c.form.get('csrf_token') ?? '') !== '' && typeof c.body.message === 'string'
        && (await page.textContent('#pbfCargaMsg')) === c.body.message, JSON.stringify([c.raw, c.body]));
      const steps = [];
      const watch = (q) => {
        if (new URL(q.url()).pathname === '/painel/pbf_saude/carga_pbf_esus_processamento') steps.push(new URLSearchParams(q.postData() ?? ''));
      };
      page.on('request', watch);
      await page.selectOption('#pbfCargaModo', 'continuar');
      await page.fill('#pbfCargaLote', '5000');
      await page.click('#pbfCargaExecutar');
      await page.waitForFunction(() => document.getElementById('pbfCarga').dataset.estado === 'pronto', null, { timeout: 180000 });
      page.off('request', watch);
      const order = ['BENEFICIARIO', 'CIDADAO_PEC', 'FAI', 'FVDT', 'FAC', 'FP', 'VINCULO', 'ACOMP'];
      const scripts = steps.map((f) => f.get('script')).filter((x, i, a) => i === 0 || a[i - 1] !== x);
      check(`${name}: every stage runs in order with the batch size chosen`, JSON.stringify(scripts) === JSON.stringify(order)
        && steps.every((f) => f.get('vigencia') === vigencia && f.get('limit') === '5000' && !f.has('reset') && f.get('base') !== ''),
        JSON.stringify(steps.map((f) => f.toString())));
      const states = await page.$$eval('#pbfCargaEtapas tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
      check(`${name}: each stage is drawn as done`, states.length === 8 && states.every((x) => x === 'Concluída')
        && (await page.textContent('#pbfCargaMsg')).startsWith(`Carga da vigência ${vigencia} concluída.`), JSON.stringify(states));
      await snap(page, 'pbf-carga');
    }],
    ['the professional link is generated, renewed and revoked', async () => {
      const LINK = '/painel/pbf_saude/link_profissional';
      const posted = (r) => r.url.pathname === LINK;
      const made = await sent(page, LINK, () => page.click('#pbfLinkGerar'));
      await page.waitForFunction(() => document.getElementById('pbfLinkMsg').textContent !== '');
      check(`${name}: Gerar link posts the action with the form token`, posted(made) && made.url.searchParams.get('acao') === 'gerar'
        && made.status === 200 && /\/pbf\/[a-z0-9]{8}$/.test(made.body.url), JSON.stringify([made.url.search, made.body]));
      check(`${name}: the page shows the new link`, (await page.inputValue('#pbfLinkUrl')) === made.body.url
        && await page.isHidden('#pbfLinkGerar') && await page.isVisible('#pbfLinkRevogar'), await page.inputValue('#pbfLinkUrl'));
      page.once('dialog', (d) => d.dismiss());
      let asked = false;
      const watch = (r) => { if (new URL(r.url()).pathname === LINK) asked = true; };
      page.on('request', watch);
      await page.click('#pbfLinkRevogar');
      await sleep(300);
      page.off('request', watch);
      check(`${name}: a refused confirmation sends nothing`, !asked && (await page.inputValue('#pbfLinkUrl')) === made.body.url);
      page.once('dialog', (d) => d.accept());
      const renewed = await sent(page, LINK, () => page.click('#pbfLinkRenovar'));
      await page.waitForFunction((u) => document.getElementById('pbfLinkUrl').value !== u, made.body.url);
      check(`${name}: Renovar gives and shows a new link`, renewed.url.searchParams.get('acao') === 'renovar' && renewed.body.url
        && renewed.body.url !== made.body.url && (await page.inputValue('#pbfLinkUrl')) === renewed.body.url
        && (await page.textContent('#pbfLinkMsg')) === 'Link profissional renovado.', JSON.stringify(renewed.body));
      await page.reload();
      await page.waitForFunction((u) => document.getElementById('pbfLinkUrl').value === u, renewed.body.url);
      await pbfSettled(page);
      await snap(page, 'pbf-link-profissional');
      page.once('dialog', (d) => d.accept());
      const revoked = await sent(page, LINK, () => page.click('#pbfLinkRevogar'));
      await page.waitForFunction(() => document.getElementById('pbfLinkUrl').value === '');
      check(`${name}: Revogar leaves no link and offers Gerar link again`, revoked.url.searchParams.get('acao') === 'revogar'
        && revoked.body.url === '' && await page.isVisible('#pbfLinkGerar') && await page.isHidden('#pbfLinkRenovar'),
        JSON.stringify(revoked.body));
    }],
    ['the export holds the filtered list', async () => {
      const sexo = await page.$eval('#sexo', (s) => [...s.options].map((o) => o.value).find((v) => v));
      const narrowed = await sent(page, '/painel/pbf_saude/search', () => page.selectOption('#sexo', sexo));
      await pbfSettled(page);
      const file = await downloaded(page, () => page.click('#pbfCsv'));
      const lines = csvLines(file.bytes);
      check(`${name}: the CSV is named after the period`, file.name === `pbf-${vigencia}.csv`, file.name);
      check(`${name}: the CSV holds every row of the filtered list`, lines.length === narrowed.body.recordsFiltered + 1
        && lines.slice(1).every((l) => l.split(';')[8] === sexo), `${lines.length} lines for ${narrowed.body.recordsFiltered} rows`);
    }],
    ['a new period keeps the filters', async () => {
      const sexo = await page.inputValue('#sexo');
      const other = await page.$eval('#vigencia', (s) => [...s.options].map((o) => o.value).find((v) => v !== s.value && v !== '000000'));
      await page.selectOption('#vigencia', other);
      const r = await sent(page, '/painel/pbf_saude/search', () => page.click('.pbf-apply'));
      await pbfSettled(page);
      check(`${name}: the new period's list is asked with the filter kept`, r.url.searchParams.get('vigencia') === other
        && r.url.searchParams.get('sexo') === sexo, r.url.search);
      check(`${name}: the select still shows the filter after the new period`, (await page.inputValue('#sexo')) === sexo
        && new URL(page.url()).searchParams.get('sexo') === sexo, page.url());
      await page.selectOption('#vigencia', vigencia);
      await sent(page, '/painel/pbf_saude/search', () => page.click('.pbf-apply'));
      await pbfSettled(page);
    }],
  ]);
}

// ---- Inteligência APS -----------------------------------------------------

const REPORT = '/painel/inteligencia/relatorio';
const iapsIdle = (page) => page.waitForFunction(() => !document.getElementById('iapsConsultar').disabled
  && document.getElementById('iapsMsg').textContent !== 'Consultando...');
const shownTotals = (page) => page.$$eval('#iapsTotais dd', (dds) => dds.map((d) => [d.dataset.total, d.textContent]));
const lastDay = (y, m) => new Date(Date.UTC(y, m, 0)).getUTCDate();

// The figure a filter option shows beside its label: "Acamado (1.083)" is 1083.
const optionCount = (text) => { const m = /\(([\d.]+)\)$/.exec(text); return m ? Number(m[1].replace(/\./g, '')) : null; };
const ascending = (xs) => xs.every((x, i) => i === 0 || xs[i - 1] <= x);

// Chooses every option of the filters `dims` of the current view, one at a
// time, and gives [dimension, option text, its count, what the report then
// finds] for each: a count is the records its choice finds.
async function everyChoice(page, dims) {
  const found = [];
  for (const dim of dims) {
    const sel = page.locator(`#iapsFiltrosDimensao select[data-dimensao="${dim}"]`);
    await page.waitForFunction((d) => document.querySelector(`#iapsFiltrosDimensao select[data-dimensao="${d}"]`)?.options.length > 1, dim);
    const options = await sel.evaluate((s) => [...s.options].slice(1).map((o) => [o.value, o.textContent]));
    for (const [value, text] of options) {
      const r = await sent(page, REPORT, () => sel.selectOption(value));
      await iapsIdle(page);
      found.push([dim, text, optionCount(text), r.body.status ? r.body.table.total : null]);
    }
    await sent(page, REPORT, () => sel.selectOption(''));
    await iapsIdle(page);
  }
  return found;
}

// The PostgreSQL session lock a complete time-sheet query of the client takes.
function pontoLockKey(base) {
  const digest = crypto.createHash('sha256').update(`quorvel-aps:inteligencia:ponto:${base}`).digest();
  return digest.readBigInt64BE(0).toString();
}

async function iapsPage(page, base, ownUri) {
  const name = 'Inteligência APS';
  let first;
  await runCases(page, name, [
    ['the page opens on its first view', async () => {
      first = await sent(page, REPORT, () => open(page, base, 'inteligencia_aps'));
      await iapsIdle(page);
      const totals = await shownTotals(page);
      const rows = await page.$$eval('#iapsTabela tbody tr', (trs) => trs.length);
      check(`${name}: the first report is of the view atendimento`, first.payload.view === 'atendimento' && first.body.status === true,
        JSON.stringify(first.payload));
      check(`${name}: the totals shown are the answer's`, totals.length === first.body.totals.order.length
        && totals.every(([k, t]) => t === br(first.body.totals.values[k])), JSON.stringify(totals));
      check(`${name}: the list shows the answer's page`, rows === first.body.table.rows.length && rows > 0
        && (await page.textContent('#iapsPagina')).includes(`(${br(first.body.table.total)} registros)`), String(rows));
      const hint = (await page.evaluate(() => IAPS_VISOES)).find((v) => v.key === 'atendimento').hint;
      check(`${name}: the view's hint is drawn with its title`, hint.length > 0
        && (await page.textContent('#iapsDica')) === hint && await page.isVisible('#iapsDica'), await page.textContent('#iapsDica'));
    }],
    ['a listed record opens its detail', async () => {
      const row = first.body.table.rows[0];
      const r = await sent(page, '/painel/inteligencia/detalhe', () => page.click('#iapsTabela tbody tr:first-child button'));
      await page.waitForFunction(() => document.getElementById('iapsDetalheMsg').textContent !== 'Consultando...');
      const shown = await page.$$eval('#iapsDetalhe dt', (dts) => dts.map((d) => [d.textContent, d.nextElementSibling.textContent]));
      const fields = r.body.record.fields ?? [];
      check(`${name}: Detalhe asks for the row's record of the view`, r.payload.view === 'atendimento' && r.payload.id === row.__id
        && r.body.status === true && String(r.body.record.id) === String(row.__id), JSON.stringify([r.payload, r.body.record?.id]));
      check(`${name}: the record's fields are shown`, fields.length > 0 && await page.isVisible('#iapsDetalheCard')
        && JSON.stringify(shown) === JSON.stringify(fields.map((f) => [f.label, String(f.value)])), JSON.stringify(shown).slice(0, 200));
      await page.click('#iapsDetalheFechar');
    }],
    ['a breakdown filter narrows the report', async () => {
      const sel = page.locator('#iapsFiltrosDimensao select').first();
      await page.waitForFunction(() => document.querySelector('#iapsFiltrosDimensao select')?.options.length > 1);
      const dim = await sel.getAttribute('data-dimensao');
      const value = await sel.evaluate((s) => s.options[1].value);
      const r = await sent(page, REPORT, () => sel.selectOption(value));
      await iapsIdle(page);
      check(`${name}: the filter is sent with the chosen value`, JSON.stringify(r.payload.filters[dim]) === JSON.stringify([value]),
        JSON.stringify(r.payload.filters));
      check(`${name}: the filter narrows the list`, r.body.table.total > 0 && r.body.table.total < first.body.table.total
        && (await page.textContent('#iapsPagina')).includes(`(${br(r.body.table.total)} registros)`),
        `${r.body.table.total} of ${first.body.table.total}`);
      await sent(page, REPORT, () => sel.selectOption(''));
      await iapsIdle(page);
    }],
    ['a breakdown filter box narrows its choices by a typed term', async () => {
      const sel = page.locator('#iapsFiltrosDimensao select').first();
      const dim = await sel.getAttribute('data-dimensao');
      const label = await sel.evaluate((s) => [...s.options].map((o) => o.value).sort((a, b) => b.length - a.length)[0]);
      const term = label.slice(0, 10).trim();
      const r = await sent(page, '/painel/inteligencia/opcoes', () => page.fill(`#iapsFiltrosDimensao input[data-dimensao-termo="${dim}"]`, term),
        (b) => b?.term === term);
      const labels = (r.body.options ?? []).map((o) => String(o.label));
      check(`${name}: the typed term is sent for its filter`, r.payload.dimension === dim && r.body.status === true, JSON.stringify(r.payload));
      check(`${name}: every choice holds the term`, labels.length > 0 && labels.includes(label)
        && labels.every((l) => l.toLowerCase().includes(term.toLowerCase())), JSON.stringify(labels));
      await page.waitForFunction(([d, n]) => document.querySelector(`#iapsFiltrosDimensao select[data-dimensao="${d}"]`).options.length === n,
        [dim, labels.length + 1]);
      await snap(page, 'inteligencia-aps-termo');
      await sent(page, '/painel/inteligencia/opcoes', () => page.fill(`#iapsFiltrosDimensao input[data-dimensao-termo="${dim}"]`, ''),
        (b) => b?.term === '');
    }],
    ['the pager asks for the next page', async () => {
      const r = await sent(page, REPORT, () => page.click('#iapsProxima'));
      await iapsIdle(page);
      check(`${name}: Próxima asks for page 2 and shows it`, r.payload.page === 2 && r.body.table.page === 2
        && (await page.textContent('#iapsPagina')).startsWith('Página 2 de '), JSON.stringify(r.payload.page));
      const b = await sent(page, REPORT, () => page.click('#iapsAnterior'));
      await iapsIdle(page);
      check(`${name}: Anterior asks for page 1`, b.payload.page === 1, JSON.stringify(b.payload.page));
    }],
    ['the search box narrows the list', async () => {
      const column = first.body.table.columns[0].key;
      const term = String(first.body.table.rows[0][column]).slice(0, 6);
      await page.fill('#iapsBusca', term);
      const r = await sent(page, REPORT, () => page.click('#iapsConsultar'));
      await iapsIdle(page);
      check(`${name}: the search is sent`, r.payload.search === term, JSON.stringify(r.payload.search));
      check(`${name}: the search narrows the list`, r.body.status && r.body.table.total > 0 && r.body.table.total < first.body.table.total,
        `${r.body.table?.total} of ${first.body.table.total}`);
      await page.fill('#iapsBusca', '');
      await sent(page, REPORT, () => page.click('#iapsConsultar'));
      await iapsIdle(page);
    }],
    ['the exports hold the list', async () => {
      const csv = await downloaded(page, () => page.click('#iapsCsv'));
      check(`${name}: the CSV holds every row of the list`, csv.name === 'inteligencia-aps-atendimento-completo.csv'
        && csvLines(csv.bytes).length === first.body.table.total + 1, `${csv.name}: ${csvLines(csv.bytes).length} lines`);
      const pdf = await downloaded(page, () => page.click('#iapsPdf'));
      check(`${name}: the PDF is the current page`, pdf.name === 'inteligencia-aps-atendimento-pagina-atual.pdf'
        && pdf.bytes.subarray(0, 5).toString() === '%PDF-', pdf.name);
    }],
    ['a list header orders the list, both ways', async () => {
      const th = page.locator('#iapsTabela thead th[data-sort="idade"]');
      const up = await sent(page, REPORT, () => th.click());
      await iapsIdle(page);
      const ages = (b) => b.table.rows.map((x) => x.idade).filter((a) => a !== null);
      const shown = await page.$$eval('#iapsTabela tbody tr', (trs) => trs.map((tr) => tr.cells[2].textContent));
      check(`${name}: Idade asks for the ascending order from page 1`, up.payload.sort === 'idade' && up.payload.direction === 'asc'
        && up.payload.page === 1, JSON.stringify(up.payload));
      check(`${name}: the list comes youngest first and is drawn so`, up.body.table.rows.length > 1 && ascending(ages(up.body))
        && JSON.stringify(shown) === JSON.stringify(up.body.table.rows.map((x) => (x.idade === null ? '' : String(x.idade))))
        && (await th.getAttribute('aria-sort')) === 'ascending', JSON.stringify(shown.slice(0, 8)));
      const down = await sent(page, REPORT, () => page.locator('#iapsTabela thead th[data-sort="idade"]').click());
      await iapsIdle(page);
      check(`${name}: a second click turns the order`, down.payload.sort === 'idade' && down.payload.direction === 'desc'
        && ascending(ages(down.body).reverse())
        && (await page.getAttribute('#iapsTabela thead th[data-sort="idade"]', 'aria-sort')) === 'descending',
      JSON.stringify(ages(down.body).slice(0, 8)));
    }],
    ['the page size is sent and drawn, the exports take it with the order', async () => {
      const r = await sent(page, REPORT, () => page.selectOption('#iapsPorPagina', '10'));
      await iapsIdle(page);
      const t = r.body.table;
      const rows = await page.$$('#iapsTabela tbody tr');
      check(`${name}: Por página asks for the first page of ten, in the order chosen`, r.payload.page_size === 10 && r.payload.page === 1
        && r.payload.sort === 'idade' && r.payload.direction === 'desc' && t.page_size === 10 && rows.length === Math.min(10, t.total)
        && t.pages === Math.ceil(t.total / 10) && (await page.textContent('#iapsPagina')).startsWith(`Página 1 de ${t.pages} `),
      JSON.stringify([r.payload, t.page_size, t.pages, rows.length]));
      await snap(page, 'inteligencia-aps-ordem-e-tamanho');
      let csv;
      const c = await sent(page, '/painel/inteligencia/exportar', async () => { csv = await downloaded(page, () => page.click('#iapsCsv')); });
      const idade = first.body.table.columns.findIndex((x) => x.key === 'idade');
      const column = csvLines(csv.bytes).slice(1, 11).map((l) => l.split(';')[idade].replace(/^"|"$/g, ''));
      check(`${name}: the CSV is asked in the order and size shown and holds every row in that order`,
        c.payload.format === 'csv' && c.payload.sort === 'idade' && c.payload.direction === 'desc' && c.payload.page_size === 10
        && csvLines(csv.bytes).length === t.total + 1
        && JSON.stringify(column) === JSON.stringify(t.rows.map((x) => (x.idade === null ? '' : String(x.idade)))), JSON.stringify(column));
      let pdf;
      const p = await sent(page, '/painel/inteligencia/exportar', async () => { pdf = await downloaded(page, () => page.click('#iapsPdf')); });
      check(`${name}: the PDF is asked for the page of ten shown, in its order`, p.payload.format === 'pdf' && p.payload.page_size === 10
        && p.payload.page === 1 && p.payload.sort === 'idade' && p.payload.direction === 'desc'
        && pdf.bytes.subarray(0, 5).toString() === '%PDF-', JSON.stringify(p.payload));
      await sent(page, REPORT, () => page.selectOption('#iapsPorPagina', '25'));
      await iapsIdle(page);
    }],
    ['every flag option counts what choosing it finds', async () => {
      const views = [['visitas', ['motivo']], ['cadastro', ['condicoes']], ['atendimento_domiciliar', ['condicoes']],
        ['odontologico', ['conduta']]];
      const found = [];
      for (const [view, dims] of views) {
        await sent(page, REPORT, () => page.selectOption('#iapsVisao', view));
        await iapsIdle(page);
        for (const f of await everyChoice(page, dims)) found.push([view, ...f]);
      }
      const wrong = found.filter(([, , , n, total]) => n === null || n !== total);
      check(`${name}: each flag option's count is what its choice finds`, found.length > 20 && wrong.length === 0
        && found.some(([, , , n]) => n > 0), JSON.stringify(wrong.length ? wrong : found.slice(0, 6)));
      await snap(page, 'inteligencia-aps-opcoes-de-marcas');
    }],
    ['no procedure option finds nothing', async () => {
      await sent(page, REPORT, () => page.selectOption('#iapsVisao', 'procedimentos'));
      await iapsIdle(page);
      const found = await everyChoice(page, ['procedimento_consolidado', 'procedimento_individualizado']);
      const wrong = found.filter(([, , n, total]) => !(total > 0) || n !== total);
      check(`${name}: every procedure option finds the records it counts`, found.length > 0 && wrong.length === 0
        && found.some(([d]) => d === 'procedimento_consolidado') && found.some(([d]) => d === 'procedimento_individualizado'),
      JSON.stringify(wrong.length ? wrong : found.slice(0, 6)));
      await sent(page, REPORT, () => page.selectOption('#iapsVisao', 'atendimento'));
      await iapsIdle(page);
    }],
    ['the production summary is drawn from its own answer', async () => {
      const r = await sent(page, REPORT, () => page.selectOption('#iapsVisao', 'resumo_producao'));
      await iapsIdle(page);
      const t = r.body.totals;
      const totals = Object.fromEntries(await shownTotals(page));
      check(`${name}: the summary's totals are shown`, r.body.status && t.total > 0 && totals.registrations === br(t.registrations)
        && totals.production === br(t.production) && totals.total === br(t.total), JSON.stringify(totals));
      const charts = await page.$$eval('#iapsGraficos canvas', (cs) => cs.map((c) => Chart.getChart(c).data.datasets[0].data));
      const expected = [r.body.monthly.map((m) => Object.values(m.counts).reduce((a, b) => a + (b || 0), 0)),
        ...r.body.breakdowns.map((b) => b.rows.map((x) => x.count))];
      check(`${name}: the summary's charts draw its counts`, charts.length === expected.length
        && JSON.stringify(charts) === JSON.stringify(expected) && charts.flat().some((v) => v > 0), JSON.stringify(charts).slice(0, 200));
      const types = await page.$$eval('#iapsResumoTabela tbody tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent]));
      const lines = [...r.body.registrations, ...r.body.production];
      check(`${name}: the summary lists its record types`, types.length === lines.length
        && types.every(([label, total], i) => label === lines[i].label && total === (lines[i].total === null ? '—' : br(lines[i].total))),
        JSON.stringify(types.slice(0, 3)));
      const num = (v) => (v === null || v === undefined ? '—' : br(v));
      const split = await page.$$eval('#iapsResumoTabela tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(5).map((c) => c.textContent)));
      check(`${name}: each registration type is split into new, updated, refused and unclassified`,
        r.body.registrations.some((l) => l.new !== null && l.new !== undefined)
        && JSON.stringify(split) === JSON.stringify(lines.map((l) => [num(l.new), num(l.updated), num(l.refusals), num(l.unclassified)])),
        JSON.stringify(split.slice(0, 3)));
      // Every record falls in one group of each level, the ungrouped ones
      // under "Não informado": each level's table adds up to the total.
      const groupGrid = () => page.$$eval('#iapsGruposTabela tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      for (const level of ['unidade', 'equipe', 'profissional', 'cbo']) {
        await page.selectOption('#iapsGruposNivel', level);
        const grid = await groupGrid();
        const groups = r.body.monthly_groups[level];
        const wanted = groups.map((g) => [g.label, ...r.body.monthly.map((m) => br(g.counts[m.month] || 0)),
          br(r.body.monthly.reduce((a, m) => a + (g.counts[m.month] || 0), 0))]);
        const sum = groups.reduce((a, g) => a + Object.values(g.counts).reduce((x, y) => x + y, 0), 0);
        check(`${name}: the summary's records by ${level} and month are drawn`, groups.length > 0 && await page.isVisible('#iapsGruposCard')
          && JSON.stringify(grid[0]) === JSON.stringify([await page.$eval('#iapsGruposNivel', (s) => s.selectedOptions[0].textContent),
            ...r.body.monthly.map((m) => m.label), 'Total'])
          && JSON.stringify(grid.slice(1)) === JSON.stringify(wanted) && sum === t.total, `${sum} / ${t.total} ${JSON.stringify(grid.slice(0, 2))}`);
      }
      await page.selectOption('#iapsGruposNivel', 'equipe');
      await page.locator('#iapsResumoCard').screenshot({ path: path.join(artifacts, 'inteligencia-aps-resumo-tipos.png') });
      await page.locator('#iapsGruposCard').screenshot({ path: path.join(artifacts, 'inteligencia-aps-resumo-grupos.png') });
      const notes = await page.$$eval('#iapsResumoNotas li', (lis) => lis.map((li) => li.textContent));
      check(`${name}: the summary's notes are drawn`, r.body.notes.length >= 5 && await page.isVisible('#iapsResumoNotas')
        && JSON.stringify(notes) === JSON.stringify(r.body.notes), JSON.stringify(notes).slice(0, 200));
      const covered = await page.$$eval('#iapsGraficos figure', (fs) => fs.map((f) => f.querySelector('.iaps-cobertos')?.textContent ?? null));
      const expectedCovered = [...(r.body.monthly.length ? [null] : []), ...r.body.breakdowns.map((b) => (b.covered_types.length ? `Tipos de ficha cobertos: ${b.covered_types.join(', ')}` : null))];
      check(`${name}: each breakdown names the record types it covers`, r.body.breakdowns.some((b) => b.covered_types.length > 0)
        && JSON.stringify(covered) === JSON.stringify(expectedCovered), JSON.stringify(covered).slice(0, 300));
      await snap(page, 'inteligencia-aps-resumo-producao');
      check(`${name}: a view without a list shows no pager and no export`, await page.isHidden('#iapsListaCard')
        && await page.isDisabled('#iapsCsv') && await page.isDisabled('#iapsPdf'));
      const unit = await page.$eval('#iapsFiltrosDimensao select[data-dimensao="unidade"]', (s) => s.options[1]?.value ?? '');
      const f = await sent(page, REPORT, () => page.selectOption('#iapsFiltrosDimensao select[data-dimensao="unidade"]', unit));
      await iapsIdle(page);
      check(`${name}: the summary's unit filter is sent and narrows it`, JSON.stringify(f.payload.filters.unidade) === JSON.stringify([unit])
        && f.body.totals.total <= t.total && (Object.fromEntries(await shownTotals(page))).total === br(f.body.totals.total),
        JSON.stringify(f.payload.filters));
    }],
    ['the time sheet asks for one month and draws its calendar', async () => {
      const r = await sent(page, REPORT, () => page.selectOption('#iapsVisao', 'ponto'));
      await iapsIdle(page);
      const [sy, sm, sd] = String(r.payload.start).split('-').map(Number);
      const [ey, em, ed] = String(r.payload.end).split('-').map(Number);
      check(`${name}: the time sheet is asked for one whole month`, sy === ey && sm === em && sd === 1 && ed === lastDay(ey, em),
        `${r.payload.start} .. ${r.payload.end}`);
      check(`${name}: the time sheet is answered`, r.status === 200 && r.body.status === true, JSON.stringify(r.body).slice(0, 200));
      const cal = r.body.calendar;
      const grid = await page.$$eval('#iapsResumoTabela tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      check(`${name}: the calendar has a column per day`, grid[0].length === cal.days.length + 2, String(grid[0].length));
      check(`${name}: the calendar has a row per professional and the month's total`, cal.rows.length > 0
        && grid.length === cal.rows.length + 2 && grid.at(-1).at(-1) === br(cal.totals.production)
        && grid[1][0] === cal.rows[0].professional, JSON.stringify(grid.at(-1)));
      await snap(page, 'inteligencia-aps-ponto');
      const totals = Object.fromEntries(await shownTotals(page));
      check(`${name}: the time sheet's totals are shown`, totals.production === br(r.body.totals.values.production), JSON.stringify(totals));
      check(`${name}: the time sheet shows no list pager`, await page.isHidden('#iapsListaCard') && !(await page.textContent('body')).includes('0 registros'));
    }],
    ['the time sheet takes the chosen measure and breakdowns', async () => {
      const boxes = await page.$$eval('#iapsQuebras input', (is) => is.map((i) => [i.value, i.checked]));
      const m = await sent(page, REPORT, () => page.selectOption('#iapsModo', 'monthly_distinct'));
      await iapsIdle(page);
      const charts = await page.$$eval('#iapsGraficos canvas', (cs) => cs.map((c) => Chart.getChart(c).data.datasets[0].data));
      check(`${name}: the breakdown boxes are the view's dimensions, its defaults ticked`, boxes.length === 7
        && JSON.stringify(boxes.filter(([, on]) => on).map(([k]) => k)) === JSON.stringify(m.payload.dimensions), JSON.stringify(boxes));
      check(`${name}: the measure is sent and answered`, m.payload.mode === 'monthly_distinct' && m.body.mode === 'monthly_distinct',
        JSON.stringify([m.payload.mode, m.body.mode]));
      check(`${name}: the charts draw the chosen measure`, charts.length === m.body.breakdowns.length && charts.length > 0
        && JSON.stringify(charts) === JSON.stringify(m.body.breakdowns.map((b) => b.rows.map((x) => x.monthly_distinct)))
        && m.body.breakdowns[0].rows.some((x) => x.monthly_distinct !== x.production), JSON.stringify(charts).slice(0, 200));
      const b = await sent(page, REPORT, () => page.check('#iapsQuebras input[value="cbo"]'));
      await iapsIdle(page);
      const figures = await page.$$eval('#iapsGraficos figure', (fs) => fs.map((f) => f.dataset.dimensao));
      check(`${name}: a ticked breakdown is asked for and drawn`, b.payload.dimensions.includes('cbo') && b.payload.mode === 'monthly_distinct'
        && JSON.stringify(figures) === JSON.stringify(b.body.dimensions) && figures.includes('cbo'), JSON.stringify([b.payload.dimensions, figures]));
      await snap(page, 'inteligencia-aps-ponto-quebras');
      await page.uncheck('#iapsQuebras input[value="cbo"]');
      await iapsIdle(page);
      await page.selectOption('#iapsModo', 'production');
      await iapsIdle(page);
    }],
    // ---- time sheet: the calendar follows the measure, the sources are named ----
    ['the time sheet calendar holds the chosen measure and names its sources', async () => {
      const m = await sent(page, REPORT, () => page.selectOption('#iapsModo', 'daily_distinct'));
      await iapsIdle(page);
      const cal = m.body.calendar;
      const grid = await page.$$eval('#iapsResumoTabela tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      const key = (d) => `${cal.month.replace('-', '')}${String(d).padStart(2, '0')}`;
      const first = cal.rows[0];
      const day = cal.days.find((d) => first.days[key(d)]);
      check(`${name}: the calendar cells hold the chosen measure`, m.payload.mode === 'daily_distinct'
        && grid[1][cal.days.indexOf(day) + 1] === (first.days[key(day)].daily_distinct ? br(first.days[key(day)].daily_distinct) : '')
        && grid.at(-1).at(-1) === br(cal.totals.daily_distinct), JSON.stringify([grid[1], cal.totals]));
      check(`${name}: the calendar names its measure`,
        (await page.textContent('#iapsResumoTitulo')).endsWith(' — Atendimentos distintos por dia'));
      const sources = await page.textContent('#iapsPontoFontes');
      const expected = `Fontes lidas: ${m.body.available_sources.join(', ')}.`
        + (m.body.missing_sources.length ? ` Ausentes neste PEC: ${m.body.missing_sources.join(', ')}.` : '');
      check(`${name}: the sources read and missing are named`, m.body.available_sources.length > 0 && sources === expected
        && await page.isVisible('#iapsPontoFontes'), sources);
      await page.locator('#iapsResumoCard').scrollIntoViewIfNeeded();
      await snap(page, 'inteligencia-aps-ponto-medida');
      await page.selectOption('#iapsModo', 'production');
      await iapsIdle(page);
    }],
    // ---- end of the time-sheet calendar block ----
    ['a period of two months is refused alone', async () => {
      const end = await page.inputValue('#iapsFim');
      const [y, m] = end.split('-').map(Number);
      const before = m === 1 ? `${y - 1}-12-01` : `${y}-${String(m - 1).padStart(2, '0')}-01`;
      await page.fill('#iapsInicio', before);
      const r = await sent(page, REPORT, () => page.click('#iapsConsultar'));
      await iapsIdle(page);
      await snap(page, 'inteligencia-aps-ponto-recusa');
      check(`${name}: two months are refused by the server`, r.status === 400, String(r.status));
      check(`${name}: the refusal is shown as the server says it`, (await page.textContent('#iapsMsg')) === 'O relatório de ponto consulta um mês por vez.',
        await page.textContent('#iapsMsg'));
      check(`${name}: no figure of the previous report stays`, (await shownTotals(page)).length === 0 && await page.isHidden('#iapsResumoCard')
        && (await page.$$('#iapsGraficos canvas')).length === 0 && (await page.textContent('#iapsTitulo')) === 'Relatório de ponto');
    }],
    ['a time-sheet report runs alone', async () => {
      await page.fill('#iapsInicio', await page.inputValue('#iapsFim').then((e) => `${e.slice(0, 8)}01`));
      let n = 0;
      await page.route(`**${REPORT}`, async (route) => { n += 1; await sleep(1500); await route.continue(); });
      const r = sent(page, REPORT, () => page.click('#iapsConsultar'));
      await sleep(300);
      const waiting = await page.evaluate(() => ['iapsConsultar', 'iapsVisao', 'iapsProxima'].map((id) => document.getElementById(id).disabled));
      // What a second click would do, were the button not disabled.
      await page.evaluate(() => {
        document.getElementById('iapsConsultar').click();
        document.getElementById('iapsVisao').dispatchEvent(new Event('change'));
      });
      await r;
      await iapsIdle(page);
      await page.unroute(`**${REPORT}`);
      check(`${name}: the controls wait while a time-sheet report runs`, waiting.every(Boolean), JSON.stringify(waiting));
      check(`${name}: no second request is sent while one runs`, n === 1, String(n));
      check(`${name}: the report that ran is shown`, (await page.$$('#iapsResumoTabela tbody tr')).length > 0);
    }],
    ['a time sheet already running for the client is said alone', async () => {
      const { dbname } = ownUri;
      // Another process of the installation runs the client's time sheet: it holds the lock.
      const app = `quorvel-e2e-ponto-${process.pid}`;
      const holder = spawn('psql', [ownUri.uri, '-X', '-q', '-c', `SELECT pg_advisory_lock(${pontoLockKey('_exemplo')})`,
        '-c', 'SELECT pg_sleep(60)'], { stdio: 'ignore', env: { ...process.env, PGAPPNAME: app } });
      try {
        let r;
        for (let i = 0; i < 20; i += 1) {
          await sleep(250);
          r = await sent(page, REPORT, () => page.click('#iapsConsultar'));
          await iapsIdle(page);
          if (r.status === 429) break;
        }
        check(`${name}: a second time sheet of the client is refused (${dbname})`, r.status === 429, String(r.status));
        check(`${name}: the refusal is shown alone`, (await page.textContent('#iapsMsg')) === r.body.message
          && /^Há uma consulta completa do Relatório de ponto em andamento/.test(r.body.message)
          && (await shownTotals(page)).length === 0 && await page.isHidden('#iapsResumoCard'), await page.textContent('#iapsMsg'));
      } finally {
        spawnSync('psql', [ownUri.uri, '-X', '-q', '-c',
          `SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '${app}'`], { stdio: 'ignore' });
        holder.kill('SIGTERM');
      }
      const again = await sent(page, REPORT, () => page.click('#iapsConsultar'));
      await iapsIdle(page);
      check(`${name}: once it ends the time sheet runs again`, again.status === 200 && (await page.$$('#iapsResumoTabela tbody tr')).length > 0,
        String(again.status));
    }],
    ['the agreed PSE schools are listed and saved', async () => {
      const [list] = await Promise.all([
        sent(page, '/painel/inteligencia/pse/escolas', async () => { await page.selectOption('#iapsVisao', 'pse'); }),
        page.waitForRequest((r) => new URL(r.url()).pathname === REPORT),
      ]);
      await iapsIdle(page);
      await page.waitForFunction(() => document.querySelectorAll('#iapsPseTabela tbody tr').length > 0);
      const shown = await page.$$eval('#iapsPseTabela tbody tr', (trs) => trs.map((tr) => tr.dataset.inep));
      check(`${name}: the municipality's schools are listed`, list.body.status === true && list.body.escolas.length > 1
        && JSON.stringify(shown) === JSON.stringify(list.body.escolas.map((e) => e.inep)), JSON.stringify(list.body).slice(0, 200));
      const chosen = list.body.escolas.slice(0, 2).map((e) => e.inep);
      for (const inep of chosen) await page.check(`#iapsPseTabela tr[data-inep="${inep}"] input`);
      const [saved, again] = await Promise.all([
        sent(page, '/painel/inteligencia/pse/escolas/salvar', () => page.click('#iapsPseSalvar')),
        page.waitForRequest((r) => new URL(r.url()).pathname === REPORT).then((r) => r.response()).then((r) => r.json()),
      ]);
      await iapsIdle(page);
      await page.waitForFunction(() => document.getElementById('iapsPseMsg').textContent === 'Escolas pactuadas atualizadas.');
      const ticked = await page.$$eval('#iapsPseTabela tbody tr', (trs) => trs.filter((tr) => tr.querySelector('input').checked).map((tr) => tr.dataset.inep));
      check(`${name}: the ticked schools are saved`, JSON.stringify(saved.payload.escolas.map((e) => e.inep)) === JSON.stringify(chosen)
        && saved.body.status === true && saved.body.total === 2, JSON.stringify([saved.payload.escolas, saved.body]));
      check(`${name}: the saved schools come back agreed and the report counts on them`, JSON.stringify(ticked.sort()) === JSON.stringify([...chosen].sort())
        && (await page.textContent('#iapsPseContagem')).startsWith(`2 de ${list.body.escolas.length} `)
        && JSON.stringify(again.pse_pactuadas) === JSON.stringify([...chosen].sort()), JSON.stringify([ticked, again.pse_pactuadas]));
      await snap(page, 'inteligencia-aps-pse');
    }],
    ['back to a view with a list, the pager returns', async () => {
      const r = await sent(page, REPORT, () => page.selectOption('#iapsVisao', 'atendimento'));
      await iapsIdle(page);
      check(`${name}: the list view shows its list and pager again`, r.body.status && await page.isVisible('#iapsListaCard')
        && await page.isEnabled('#iapsCsv') && await page.isHidden('#iapsResumoCard'));
    }],
  ]);
}

// ---- Inteligência APS: vaccination active search -----------------------------

const VACC = '/painel/inteligencia/';

async function vaccinationCard(page) {
  const name = 'Busca ativa de vacinação';
  const campaign = 'Hepatite B até 5 anos (teste)';
  let found;
  await runCases(page, name, [
    ['an empty search is refused alone', async () => {
      await page.fill('#iapsImuno', '');
      const r = await sent(page, `${VACC}busca_ativa`, () => page.click('#iapsBuscar'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      check(`${name}: without a vaccine the server's refusal is shown`, r.body.status === false
        && (await page.textContent('#iapsBuscaMsg')) === r.body.message && /imunobiol/i.test(r.body.message), r.body.message);
    }],
    ['Buscar lists who is late for the vaccine', async () => {
      await page.fill('#iapsImuno', 'Hepatite B');
      await page.fill('#iapsIdadeMin', '0');
      await page.fill('#iapsIdadeMax', '5');
      found = await sent(page, `${VACC}busca_ativa`, () => page.click('#iapsBuscar'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      const t = found.body.totals;
      const shown = await page.$$eval('#iapsBuscaTotais dd', (dds) => dds.map((d) => d.textContent));
      const rows = await page.$$eval('#iapsBuscaTabela tbody tr', (trs) => trs.length);
      check(`${name}: the vaccine and ages are sent`, found.payload.imunobiologico === 'Hepatite B' && found.payload.idade_min === 0
        && found.payload.idade_max === 5, JSON.stringify(found.payload));
      check(`${name}: the totals and the list are the answer's`, found.body.status === true && t.elegiveis > 0
        && shown[0] === br(t.elegiveis) && shown[1] === br(t.vacinados) && shown[2] === br(t.em_busca_ativa)
        && rows === found.body.table.rows.length, JSON.stringify([t, shown, rows]));
      check(`${name}: every person listed is within the ages`, (await page.$$eval('#iapsBuscaTabela tbody tr', (trs) => trs.map((tr) => Number(tr.cells[2].textContent))))
        .every((a) => a >= 0 && a <= 5));
    }],
    ['the export holds the search', async () => {
      const file = await downloaded(page, () => page.click('#iapsBuscaCsv'));
      const lines = csvLines(file.bytes);
      check(`${name}: the CSV holds every person of the search`, lines.length === found.body.table.total + 1,
        `${file.name}: ${lines.length} lines for ${found.body.table.total}`);
    }],
    ['every criterion of the search is sent and answered', async () => {
      const ref = isoDay(new Date());
      await page.fill('#iapsIdadeMax', '');
      await page.selectOption('#iapsSexo', 'F');
      await page.selectOption('#iapsSituacao', 'todos');
      await page.selectOption('#iapsCondicao', 'customizada');
      await page.fill('#iapsCiap', 'w78; t90');
      await page.fill('#iapsCid', 'Z34');
      await page.fill('#iapsVacinaInicio', '2000-01-01');
      await page.fill('#iapsVacinaFim', ref);
      await page.fill('#iapsReferencia', ref);
      const r = await sent(page, `${VACC}busca_ativa`, () => page.click('#iapsBuscar'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      const p = r.payload;
      check(`${name}: sex, condition, codes, status and dates are sent`, p.sexo === 'F' && p.status === 'todos' && p.condicao === 'customizada'
        && p.condicao_ciap === 'w78; t90' && p.condicao_cid === 'Z34' && p.data_vacina_inicio === '2000-01-01' && p.data_vacina_fim === ref
        && p.data_referencia === ref && p.idade_max === null && p.page === 1, JSON.stringify(p));
      check(`${name}: the answer is of that cut`, r.body.status === true && r.body.condicao === 'customizada' && r.body.status_filtro === 'todos'
        && r.body.data_referencia === ref && r.body.table.total === r.body.totals.elegiveis
        && (await page.textContent('#iapsBuscaPagina')).includes(`(${br(r.body.table.total)} pessoas`), JSON.stringify(r.body.totals));
      await page.selectOption('#iapsCondicao', 'nenhuma');
      check(`${name}: the code fields show only for a custom condition`, await page.isHidden('#iapsCiap') && await page.isHidden('#iapsCid'));
      found = await sent(page, `${VACC}busca_ativa`, () => page.click('#iapsBuscar'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      const sexes = await page.$$eval('#iapsBuscaTabela tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
      check(`${name}: women of every status are listed`, found.body.table.total > 25 && sexes.length === found.body.table.rows.length
        && sexes.every((x) => /^f/i.test(x)) && found.body.table.total === found.body.totals.elegiveis
        && found.body.totals.vacinados > 0 && found.body.totals.em_busca_ativa > 0, JSON.stringify([found.body.totals, sexes.slice(0, 3)]));
    }],
    ['the pager asks for the next page of the search', async () => {
      const r = await sent(page, `${VACC}busca_ativa`, () => page.click('#iapsBuscaProxima'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      check(`${name}: Próxima asks for page 2 and shows it`, r.payload.page === 2 && r.body.table.page === 2
        && (await page.textContent('#iapsBuscaPagina')).startsWith(`Página 2 de ${r.body.table.pages} `)
        && (await page.$$('#iapsBuscaTabela tbody tr')).length === r.body.table.rows.length, JSON.stringify(r.payload.page));
      found = r;
    }],
    ['the page size of the search is sent and drawn', async () => {
      const r = await sent(page, `${VACC}busca_ativa`, () => page.selectOption('#iapsBuscaPorPagina', '10'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      const shown = await page.$$eval('#iapsBuscaTabela tbody tr', (trs) => trs.map((tr) => tr.cells[3].textContent));
      check(`${name}: Por página asks for the first page of ten`, r.payload.page_size === 10 && r.payload.page === 1
        && r.body.table.page_size === 10 && shown.length === Math.min(10, r.body.table.total)
        && r.body.table.pages === Math.ceil(r.body.table.total / 10), JSON.stringify([r.payload, r.body.table.pages]));
      check(`${name}: each person's phone is drawn`, JSON.stringify(shown) === JSON.stringify(r.body.table.rows.map((x) => String(x.telefone))),
        JSON.stringify(shown));
      await sent(page, `${VACC}busca_ativa`, () => page.selectOption('#iapsBuscaPorPagina', '25'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      const again = await sent(page, `${VACC}busca_ativa`, () => page.click('#iapsBuscaProxima'));
      await page.waitForFunction(() => document.getElementById('iapsBuscaMsg').textContent !== 'Buscando...');
      found = again;
    }],
    ['the PDF export holds the current page', async () => {
      let pdf;
      const r = await sent(page, `${VACC}busca_ativa/exportar`, async () => { pdf = await downloaded(page, () => page.click('#iapsBuscaPdf')); });
      check(`${name}: the PDF is asked for the page shown`, r.payload.format === 'pdf' && r.payload.page === 2 && r.payload.sexo === 'F',
        JSON.stringify(r.payload));
      check(`${name}: the PDF is the current page`, pdf.name === 'inteligencia-aps-busca-ativa-pagina-atual.pdf'
        && pdf.bytes.subarray(0, 5).toString() === '%PDF-', pdf.name);
    }],
    ['a person of the list shows the vaccination history', async () => {
      const person = found.body.table.rows[0];
      const r = await sent(page, `${VACC}busca_ativa/detalhe`, () => page.click('#iapsBuscaTabela tbody tr:first-child button'));
      await page.waitForFunction(() => document.getElementById('iapsPessoaMsg').textContent !== 'Consultando...');
      const vaccines = await page.$$eval('#iapsPessoaVacinas tbody tr', (trs) => trs.map((tr) => tr.cells[1].textContent));
      const missing = await page.$$('#iapsPessoaAusentes tbody tr');
      check(`${name}: the person and the vaccine are asked for`, r.payload.id === person.__id && r.payload.imunobiologico === 'Hepatite B'
        && r.body.status === true && String(r.body.paciente.id) === String(person.__id), JSON.stringify([r.payload, r.body.message]));
      check(`${name}: the history and the pending doses are shown`, (await page.textContent('#iapsPessoaNome')) === r.body.paciente.cidadao
        && JSON.stringify(vaccines) === JSON.stringify(r.body.vacinas_registradas.map((v) => v.imunobiologico))
        && missing.length === r.body.vacinas_ausentes.length
        && (await page.textContent('#iapsPessoaDados')).includes(person.status === 'vacinado' ? 'Vacinado' : 'Não vacinado'),
        JSON.stringify([vaccines.length, r.body.vacinas_registradas.length, missing.length]));
      const route = await page.$$eval('#iapsPessoaVacinas tr', (trs) => trs.map((tr) => [...tr.cells].slice(7, 10).map((c) => c.textContent)));
      check(`${name}: each recorded dose shows its route, site and whether it was recorded afterwards`,
        r.body.vacinas_registradas.length > 0 && JSON.stringify(route) === JSON.stringify([['Via', 'Local de aplicação', 'Resgate de histórico'],
          ...r.body.vacinas_registradas.map((v) => [v.via, v.local_aplicacao, v.registro_anterior ? 'Sim' : 'Não'])]), JSON.stringify(route.slice(0, 3)));
      await snap(page, 'busca-ativa-historico');
      await page.click('#iapsPessoaFechar');
    }],
    ['a campaign is saved, chosen and deleted', async () => {
      await page.fill('#iapsCampanhaNome', campaign);
      await page.fill('#iapsIdadeMax', '5');
      await page.selectOption('#iapsCondicao', 'customizada');
      await page.fill('#iapsCiap', 'W78');
      await page.fill('#iapsCid', 'Z34');
      await page.fill('#iapsReferencia', '2026-03-04');
      const criteria = { sexo: 'F', idade_min: 0, idade_max: 5, condicao: 'customizada', condicao_ciap: 'W78', condicao_cid: 'Z34',
        data_vacina_inicio: '2000-01-01', data_referencia: '2026-03-04' };
      const saved = await sent(page, `${VACC}campanhas/salvar`, () => page.click('#iapsCampanhaSalvar'));
      await page.waitForFunction((n) => [...document.querySelectorAll('#iapsCampanha option')].some((o) => o.textContent === n), campaign);
      check(`${name}: the campaign is sent with the search and listed`, saved.payload.nome === campaign && saved.payload.imunobiologico === 'Hepatite B'
        && Object.entries(criteria).every(([k, v]) => saved.payload[k] === v)
        && saved.body.status === true && (await page.inputValue('#iapsCampanha')) === String(saved.body.id), JSON.stringify(saved.payload));
      await page.selectOption('#iapsCampanha', '');
      const cleared = await page.evaluate(() => ['iapsImuno', 'iapsSexo', 'iapsCiap', 'iapsReferencia'].map((id) => document.getElementById(id).value));
      await page.selectOption('#iapsCampanha', String(saved.body.id));
      const restored = await page.evaluate(() => Object.fromEntries([['sexo', 'iapsSexo'], ['idade_min', 'iapsIdadeMin'], ['idade_max', 'iapsIdadeMax'],
        ['condicao', 'iapsCondicao'], ['condicao_ciap', 'iapsCiap'], ['condicao_cid', 'iapsCid'], ['data_vacina_inicio', 'iapsVacinaInicio'],
        ['data_referencia', 'iapsReferencia']].map(([k, id]) => [k, document.getElementById(id).value])));
      check(`${name}: Nova busca clears the criteria`, cleared.every((v) => v === ''), JSON.stringify(cleared));
      check(`${name}: choosing the campaign restores every criterion`, (await page.inputValue('#iapsImuno')) === 'Hepatite B'
        && Object.entries(criteria).every(([k, v]) => restored[k] === String(v)) && await page.isVisible('#iapsCiap')
        && (await page.inputValue('#iapsCampanhaNome')) === campaign, JSON.stringify(restored));
      const removed = await sent(page, `${VACC}campanhas/excluir`, () => page.click('#iapsCampanhaExcluir'));
      await page.waitForFunction((n) => ![...document.querySelectorAll('#iapsCampanha option')].some((o) => o.textContent === n), campaign);
      check(`${name}: Excluir takes the campaign out`, removed.payload.id === saved.body.id && removed.body.status === true, JSON.stringify(removed.body));
    }],
  ]);
}

// ---- Tarnel 360 -------------------------------------------------------------

const TARNEL = '/orvalis360';
const tnRows = (page) => page.$$eval('#tnRegistros tbody tr', (trs) => trs.filter((tr) => tr.cells.length > 1)
  .map((tr) => [...tr.cells].map((c) => c.textContent)));
const tnSettled = (page) => page.waitForFunction(() => document.getElementById('tnListaMsg').textContent !== 'Consultando…');
const listOf = (report) => (b) => b && b.report === report;

async function tarnelPage(page, base, quad) {
  const name = 'Tarnel 360';
  let first;
  // A filter select and Consultar: the request carries the value, every row has it.
  const filterCase = (id, key, column) => [`the ${id} filter narrows the list`, async () => {
    // A value the page's rows have, so that the narrowed list is not empty.
    const label = (await tnRows(page))[0][column];
    const value = await page.$eval(`#${id}`, (s, l) => [...s.options].find((o) => o.value && o.textContent === l)?.value, label);
    if (!value) throw new Error(`${id} does not offer ${label}`);
    await page.selectOption(`#${id}`, value);
    const r = await sent(page, TARNEL, () => page.click('#tnFiltros button[type="submit"]'), listOf('C99'));
    await tnSettled(page);
    const rows = await tnRows(page);
    check(`${name}: ${id} is sent with the chosen value`, r.payload[key] === value, JSON.stringify(r.payload[key]));
    check(`${name}: ${id} narrows the list to it`, rows.length > 0 && rows.length === r.body.data.length
      && rows.every((c) => c[column] === label), JSON.stringify(rows.slice(0, 2).map((c) => c[column])));
    await page.selectOption(`#${id}`, '');
    await sent(page, TARNEL, () => page.click('#tnFiltros button[type="submit"]'), listOf('C99'));
    await tnSettled(page);
  }];
  await runCases(page, name, [
    ['the page lists the first category', async () => {
      first = await sent(page, TARNEL, () => open(page, base, 'tarnel_360'), listOf('C1'));
      await tnSettled(page);
      check(`${name}: the first list is of C1 in the page's quadrimestre`, first.payload.quad === quad && first.payload.last_id === 0,
        JSON.stringify(first.payload));
    }],
    ['the category select lists that category', async () => {
      const r = await sent(page, TARNEL, () => page.selectOption('#tnRelatorio', 'C99'), listOf('C99'));
      await tnSettled(page);
      const rows = await tnRows(page);
      const codes = await page.$$eval('#tnCodigo option', (os) => os.map((o) => o.value).filter(Boolean));
      check(`${name}: the category's list is shown`, rows.length === r.body.data.length && rows.length > 0
        && rows.every((c) => codes.includes(c[1])) && (await page.textContent('#tnListaTitulo')).startsWith('Registros de C99'),
        JSON.stringify(rows.slice(0, 2)));
    }],
    ['the pager moves by record id', async () => {
      const before = await sent(page, TARNEL, () => page.click('#tnFiltros button[type="submit"]'), listOf('C99'));
      await tnSettled(page);
      const next = await sent(page, TARNEL, () => page.click('#tnProxima'), listOf('C99'));
      await tnSettled(page);
      check(`${name}: Próxima asks from the last record of the page`, next.payload.last_id === Number(before.body.last_id)
        && next.payload.last_id > 0 && (await page.textContent('#tnListaPagina')) === 'Página 2', JSON.stringify(next.payload.last_id));
      const back = await sent(page, TARNEL, () => page.click('#tnAnterior'), listOf('C99'));
      await tnSettled(page);
      check(`${name}: Anterior goes back to the start`, back.payload.last_id === 0, JSON.stringify(back.payload.last_id));
    }],
    ['back to the whole list', async () => {
      await sent(page, TARNEL, () => page.click('#tnFiltros button[type="submit"]'), listOf('C99'));
      await tnSettled(page);
    }],
    filterCase('tnUnidade', 'unidade', 5),
    filterCase('tnEquipe', 'equipe', 4),
    filterCase('tnProfissional', 'profissional', 2),
    ['the code filter narrows the list', async () => {
      const code = (await tnRows(page))[0][1];
      await page.selectOption('#tnCodigo', code);
      const r = await sent(page, TARNEL, () => page.click('#tnFiltros button[type="submit"]'), listOf('C99'));
      await tnSettled(page);
      const rows = await tnRows(page);
      check(`${name}: the code is sent and every row has it`, r.payload.categoria === code && rows.length > 0
        && rows.every((c) => c[1] === code), JSON.stringify([code, rows.length]));
    }],
    ['the export holds the page', async () => {
      const rows = await tnRows(page);
      const file = await downloaded(page, () => page.click('#tnCsv'));
      const lines = csvLines(file.bytes);
      check(`${name}: the CSV holds the page's rows`, lines.length === rows.length + 1 && file.name.startsWith('tarnel_360_C99_'),
        `${file.name}: ${lines.length} lines for ${rows.length} rows`);
      await page.selectOption('#tnCodigo', '');
    }],
    ['a category card lists its category', async () => {
      const card = page.locator('#tnCategorias [data-report="C4"]');
      if (!(await card.count())) throw new Error('no card of C4');
      const r = await sent(page, TARNEL, () => card.click(), listOf('C4'));
      await tnSettled(page);
      check(`${name}: the card lists C4`, r.payload.report === 'C4' && (await page.inputValue('#tnRelatorio')) === 'C4');
    }],
    ['the period select opens the other quadrimestre', async () => {
      const offered = await page.$eval('#tnPeriodo select[name="quad"]', (s) => [...s.options].map((o) => o.value));
      const other = offered.find((v) => v !== quad);
      if (!other) {
        // The municipality has one loaded quadrimestre: the select offers it alone, as the header does.
        const header = await page.$eval('#q-quad', (s) => [...s.options].map((o) => o.value));
        check(`${name}: the period select offers the loaded quadrimestre`, JSON.stringify(offered) === JSON.stringify([quad])
          && JSON.stringify(header) === JSON.stringify([quad]), JSON.stringify([offered, header]));
        return;
      }
      const r = await sent(page, TARNEL, () => page.selectOption('#tnPeriodo select[name="quad"]', other), (b) => b && b.report === 'Resumo');
      check(`${name}: the summary is asked for the chosen quadrimestre`, r.payload.quad === other, JSON.stringify(r.payload.quad));
      await page.waitForLoadState('networkidle');
    }],
  ]);
}

// ---- Real Time ---------------------------------------------------------------

async function realTimePage(page, base) {
  const name = 'Real Time';
  await runCases(page, name, [
    ['the counters are the answer\'s', async () => {
      const r = await sent(page, '/painel/real_time/realtime_data', () => open(page, base, 'real_time'));
      await page.waitForFunction(() => document.getElementById('rtAtualizado').textContent !== '—');
      const t = r.body.totais;
      const shown = await page.evaluate(() => ['rtEspera', 'rtAtendimento', 'rtAtendidos', 'rtTotal']
        .map((id) => document.getElementById(id).textContent));
      check(`${name}: the day's counters are shown`, t.total > 0
        && JSON.stringify(shown) === JSON.stringify([t.espera, t.atendimento, t.atendidos, t.total].map(String)), JSON.stringify(shown));
      const queue = await page.$$eval('#rtFila tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
      const fila = r.body.grupos.fila_espera || [];
      check(`${name}: the waiting list has the answer's rows, each with its professional`, queue.length === fila.length
        && queue.every((row, i) => row[4] === fila[i].profissional), JSON.stringify(queue.slice(0, 2)));
      const profs = await page.$$eval('#rtProfissionaisDia li', (lis) => lis.map((li) => li.textContent));
      const expected = (r.body.grupos.profissionais || []).map((p) =>
        `${p.label}${p.total}${p.espera} aguardando · ${p.atendimento} em atendimento · ${p.atendidos} atendidos`);
      check(`${name}: the professionals' ranking and the active units are shown`, profs.length > 0
        && JSON.stringify(profs) === JSON.stringify(expected)
        && (await page.textContent('#rtUnidadesAtivas')) === String(t.unidades_ativas), JSON.stringify(profs.slice(0, 2)));
    }],
    ['the TV link buttons change the link', async () => {
      await page.waitForSelector('#rtLinkTv:not([hidden])');
      const made = await sent(page, '/painel/real_time/link_tv', () => page.click('#rtLinkTv button[data-acao="gerar"]'),
        (b) => b && b.acao === 'gerar');
      await page.waitForFunction(() => document.getElementById('rtLinkMsg').textContent !== '');
      const url = await page.textContent('#rtLinkUrl');
      check(`${name}: Gerar link shows the new link`, made.status === 200 && url === (made.body.url || made.body.path) && url.length > 10,
        `${made.status} ${url}`);
      page.once('dialog', (d) => d.accept());
      const renewed = await sent(page, '/painel/real_time/link_tv', () => page.click('#rtLinkTv button[data-acao="renovar"]'),
        (b) => b && b.acao === 'renovar');
      await page.waitForFunction((old) => document.getElementById('rtLinkUrl').textContent !== old, url);
      check(`${name}: Renovar link shows another link`, renewed.status === 200
        && (await page.textContent('#rtLinkUrl')) === (renewed.body.url || renewed.body.path), await page.textContent('#rtLinkUrl'));
      page.once('dialog', (d) => d.accept());
      const revoked = await sent(page, '/painel/real_time/link_tv', () => page.click('#rtLinkTv button[data-acao="revogar"]'),
        (b) => b && b.acao === 'revogar');
      await sleep(300);
      check(`${name}: Revogar link is answered and shown`, revoked.status === 200
        && (await page.textContent('#rtLinkUrl')) === (revoked.body.url || revoked.body.path || 'Nenhum link gerado.'),
        `${revoked.status} ${JSON.stringify(revoked.body)}`);
    }],
  ]);
}

// ---- Orvalis 360 ------------------------------------------------------------

const ENGINE = '/orvalis360';
const nominal = (b) => b && b.origem === 'nominal' && !b.export_csv;
const ovRows = (page) => page.$$eval('#ovTabelaLista tbody tr', (trs) => trs.filter((tr) => !tr.querySelector('.rp-empty')).length);
const ovSettled = (page) => page.waitForFunction(() => document.getElementById('ovListaMsg').textContent !== 'Consultando lista...');
const ovReady = (page) => page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');

async function orvalisPage(page, base, quad) {
  const name = 'Orvalis 360';
  let list;
  const REPORT_WITH_LIST = 'c1_mais_acesso';
  await runCases(page, name, [
    ['the page opens on the overall score', async () => {
      const r = await sent(page, ENGINE, () => open(page, base, 'orvalis_360'), (b) => b && b.report === 'geral' && b.origem === 'dashboard' && !b.action);
      await ovReady(page);
      const teams = await page.$$eval('#ovTabelaEquipes tbody tr', (trs) => trs.filter((tr) => tr.cells.length > 1).length);
      check(`${name}: the overall score is asked for the page's quadrimestre and drawn`, r.payload.quad === quad
        && (await page.getAttribute('#ovPage', 'data-state')) === 'ready' && teams > 0, `${r.payload.quad} ${teams}`);
    }],
    ['the report select opens a report and its list', async () => {
      list = await sent(page, ENGINE, () => page.selectOption('#ovReport', REPORT_WITH_LIST), nominal);
      await ovReady(page);
      await ovSettled(page);
      const rows = await ovRows(page);
      check(`${name}: the list is asked for the chosen report`, list.payload.report === REPORT_WITH_LIST && list.payload.start === 0,
        JSON.stringify([list.payload.report, list.payload.start]));
      check(`${name}: the list shows the answer's page`, list.body.recordsFiltered > 25 && rows === list.body.data.length && rows === 25,
        JSON.stringify([list.body.recordsFiltered, rows]));
    }],
    ['the page size select asks for that many', async () => {
      const r = await sent(page, ENGINE, () => page.selectOption('#ovTamanho', '10'), nominal);
      await ovSettled(page);
      check(`${name}: 10 per page is sent and shown`, r.payload.length === 10 && (await ovRows(page)) === 10, String(r.payload.length));
    }],
    ['the pager moves through the list', async () => {
      const next = await sent(page, ENGINE, () => page.click('#ovProxima'), nominal);
      await ovSettled(page);
      check(`${name}: Próxima asks from the next row`, next.payload.start === 10 && (await ovRows(page)) === next.body.data.length,
        String(next.payload.start));
      const back = await sent(page, ENGINE, () => page.click('#ovAnterior'), nominal);
      await ovSettled(page);
      check(`${name}: Anterior goes back`, back.payload.start === 0, String(back.payload.start));
    }],
    ['a column header orders the list', async () => {
      const header = page.locator('#ovTabelaLista th button.ov-sort').first();
      const r = await sent(page, ENGINE, () => header.click(), nominal);
      await ovSettled(page);
      check(`${name}: the order is sent`, r.payload.order.length === 1 && r.payload.order[0].dir === 'asc'
        && (await page.locator('#ovTabelaLista th[aria-sort="ascending"]').count()) === 1, JSON.stringify(r.payload.order));
      const again = await sent(page, ENGINE, () => page.locator('#ovTabelaLista th button.ov-sort').first().click(), nominal);
      await ovSettled(page);
      check(`${name}: a second click orders descending`, again.payload.order[0].dir === 'desc', JSON.stringify(again.payload.order));
    }],
    ['the search box narrows the list', async () => {
      const term = String(list.body.data[0].no_cidadao ?? Object.values(list.body.data[0]).find((v) => typeof v === 'string' && v.length > 5))
        .split(' ')[0];
      await page.fill('#ovBusca', term);
      const r = await sent(page, ENGINE, () => page.click('#ovBuscar'), nominal);
      await ovSettled(page);
      check(`${name}: the search is sent and narrows the list`, r.payload.search_value === term && r.body.recordsFiltered > 0
        && r.body.recordsFiltered < list.body.recordsFiltered, JSON.stringify([term, r.body.recordsFiltered]));
    }],
    ['the export holds the searched list', async () => {
      const r = await sent(page, ENGINE, () => page.click('#ovBuscar'), nominal);
      await ovSettled(page);
      const file = await downloaded(page, () => page.click('#ovCsv'));
      const lines = csvLines(file.bytes);
      check(`${name}: the CSV holds every row of the searched list`, lines.length === r.body.recordsFiltered + 1,
        `${file.name}: ${lines.length} lines for ${r.body.recordsFiltered}`);
      await page.fill('#ovBusca', '');
    }],
    ['the team select narrows the report and its list', async () => {
      const ine = await page.$eval('#ovEquipe', (s) => [...s.options].map((o) => o.value).find((v) => v));
      const r = await sent(page, ENGINE, () => page.selectOption('#ovEquipe', ine), nominal);
      await ovSettled(page);
      check(`${name}: the team is sent with the list`, r.payload.formData.equipeForm === ine
        && r.body.recordsFiltered < list.body.recordsFiltered, JSON.stringify([r.payload.formData, r.body.recordsFiltered]));
      await sent(page, ENGINE, () => page.selectOption('#ovEquipe', ''), nominal);
      await ovSettled(page);
    }],
    ['Atualizar reloads the report', async () => {
      const r = await sent(page, ENGINE, () => page.click('#ovAtualizar'), (b) => b && b.origem === 'dashboard' && b.report === REPORT_WITH_LIST && !b.action);
      await ovReady(page);
      check(`${name}: Atualizar asks for the chosen report again`, r.status === 200 && (await page.getAttribute('#ovPage', 'data-state')) === 'ready');
    }],
    ['Ver equipes lists the team modalities', async () => {
      const r = await sent(page, '/painel/orvalis_360/equipes_perfil', () => page.click('#ovPerfisCarregar'));
      await page.waitForFunction(() => document.getElementById('ovPerfisMsg').textContent !== 'Consultando equipes...');
      const rows = await page.$$eval('#ovTabelaPerfis tbody tr', (trs) => trs.length);
      check(`${name}: the modality table lists the teams`, rows > 0 && rows === (r.body.equipes || []).length
        && await page.isVisible('#ovTabelaPerfis'), await page.textContent('#ovPerfisMsg'));
      // Each row shows the profile its team resolves to (an unanswered
      // team's select reads the profile's label), marked when it must be answered.
      const drawn = await page.$$eval('#ovTabelaPerfis tbody tr', (trs) => trs.map((tr) => ({
        shown: tr.querySelector('select') ? tr.querySelector('select').selectedOptions[0].textContent : tr.cells[2].firstChild?.textContent,
        ask: tr.dataset.pergunta === 'true', notice: tr.querySelector('.ov-profile-notice')?.textContent ?? '' })));
      const answers = r.body.respostas || {};
      const wrong = (r.body.equipes || []).map((e, i) => [e, drawn[i]]).filter(([e, d]) => {
        const own = e.perfil.alteravel && !answers[e.nu_ine] ? e.perfil.rotulo : null;
        return (own !== null && d.shown !== own) || d.ask !== (e.perfil.pergunta === true) || d.notice !== (e.perfil.aviso || '');
      });
      check(`${name}: each team shows its resolved profile, the teams to answer marked`, wrong.length === 0,
        JSON.stringify(wrong.slice(0, 2)));
      const select = page.locator('#ovTabelaPerfis tbody select').first();
      if (!(await select.count())) return;
      const option = await select.evaluate((s) => s.options[s.options.length - 1].value);
      await select.selectOption(option);
      const saved = await sent(page, '/painel/orvalis_360/equipe_perfil', () => page.locator('#ovTabelaPerfis tbody tr:has(select) button').first().click());
      await page.waitForFunction(() => !document.querySelector('#ovTabelaPerfis tbody tr:has(select) button').disabled);
      check(`${name}: Salvar stores the team's modality`, saved.status === 200 && saved.body && saved.body.status !== false
        && saved.form.get('opcao') === option && (await page.textContent('#ovPerfisMsg')) !== '', `${saved.status} ${JSON.stringify(saved.body)}`);
    }],
    ['Ver painel shows the special teams', async () => {
      await page.click('#ovEspeciaisCarregar');
      await page.waitForFunction(() => document.getElementById('ovEspeciaisMsg').textContent !== 'Consultando equipes especiais...');
      check(`${name}: the special-team panel answers`, (await page.$$('#ovEspeciaisCorpo > *')).length > 0
        || !/Erro|Falha|Não foi possível/.test(await page.textContent('#ovEspeciaisMsg')), await page.textContent('#ovEspeciaisMsg'));
    }],
    ['a considered list counts within the chosen team', async () => {
      const all = await sent(page, ENGINE, () => page.selectOption('#ovReport', 'c4_diabetes'), nominal);
      await ovReady(page);
      await ovSettled(page);
      const ine = String(all.body.data[0].nu_ine);
      // The list, and the count of the team's persons considered or not.
      const teamCount = (b) => nominal(b) && b.formData.elegibilidadeForm === 'todos';
      let team;
      const r = await sent(page, ENGINE, async () => {
        team = await sent(page, ENGINE, () => page.selectOption('#ovEquipe', ine), teamCount);
      }, (b) => nominal(b) && !teamCount(b));
      await ovSettled(page);
      const info = await page.textContent('#ovListaInfo');
      const f = r.body.recordsFiltered;
      const n = team.body.recordsFiltered;
      check(`${name}: C4's count line counts the chosen team's persons`, r.payload.formData.equipeForm === ine
        && team.payload.formData.equipeForm === ine && n >= f && n < r.body.recordsTotal
        && info === `${br(f)} pessoa(s) consideradas no indicador, de ${br(n)} na lista da equipe (${br(n - f)} não consideradas)`,
        `${info} [${f}/${n}/${r.body.recordsTotal}]`);
      await sent(page, ENGINE, () => page.selectOption('#ovEquipe', ''), nominal);
      await ovSettled(page);
    }],
    ['the integral list counts the chosen team and shows each status by its label', async () => {
      const all = await sent(page, ENGINE, () => page.selectOption('#ovReport', 'c2_acompanhamento_integral'), nominal);
      await ovReady(page);
      await ovSettled(page);
      const ine = String(all.body.data[0].nu_ine);
      const r = await sent(page, ENGINE, () => page.selectOption('#ovEquipe', ine), nominal);
      await ovSettled(page);
      const info = await page.textContent('#ovListaInfo');
      check(`${name}: the integral count line is the team's`, r.payload.formData.equipeForm === ine
        && r.body.recordsFiltered < r.body.recordsTotal
        && info === `${br(r.body.recordsFiltered)} pessoa(s) consideradas no indicador na equipe escolhida`, info);
      const cells = await page.$$eval('#ovTabelaLista tbody td', (tds) => tds.map((td) => td.textContent));
      const raw = cells.filter((c) => /\[object|acao:|label:|^(alcancado|ainda_pode_alcancar|prazo_perdido|nao_ha_tempo)$/.test(c));
      check(`${name}: statuses by their labels, practices and actions by their own texts`,
        cells.some((c) => c === 'Alcançado') && cells.some((c) => c === 'Ainda pode alcançar') && raw.length === 0
        && cells.some((c) => /: (Alcançado|Ainda pode alcançar)/.test(c)),
        `${cells.length} cells; raw: ${raw.slice(0, 3).join(' | ')}`);
      // The page's picture shows the list from its first status column.
      await page.$eval('#ovTabelaLista', (t) => {
        const cell = [...t.querySelectorAll('tbody td')].find((td) => /^(Alcançado|Ainda pode alcançar)$/.test(td.textContent));
        const wrap = t.closest('.ov-table-wrap');
        if (cell && wrap) wrap.scrollLeft = cell.offsetLeft - 8;
      });
    }],
  ]);
}

// ---- Financiamento APS ------------------------------------------------------

const FUNDING = '/painel/financiamento/';
const finFacts = (page) => page.$$eval('#finEstrato dt', (dts) => Object.fromEntries(dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
const finLoaded = (page, act) => sent(page, `${FUNDING}financiamento_resumo`, act);
// A change the page stores and then draws from a new summary: [the change's request, the new summary].
// The unit and micro-area pickers of the nominal lists, on a C1 list and a care-line list, then the
// filters of each family's own list.
async function orvalisListFilters(page, base) {
  const name = 'Orvalis 360 unidade e micro-área';
  const field = { ovUnidade: ['unidadeForm', 'nu_cnes', 'nu_cnes_no_unidade_saude'], ovMicroarea: ['microareaForm', 'nu_micro_area', 'nu_micro_area'] };
  const narrowCase = (report, id) => [`the ${id} picker narrows the ${report} list`, async () => {
    const [key, column, searchable] = field[id];
    let list = null;
    let dash = null;
    const dashboard = (b) => b && b.origem === 'dashboard' && b.report === report && !b.action;
    if ((await page.inputValue('#ovReport')) !== report) {
      list = await sent(page, ENGINE, async () => {
        dash = await sent(page, ENGINE, () => page.selectOption('#ovReport', report), dashboard);
      }, nominal);
    } else {
      list = await sent(page, ENGINE, async () => {
        dash = await sent(page, ENGINE, () => page.click('#ovAtualizar'), dashboard);
      }, nominal);
    }
    await ovReady(page);
    await ovSettled(page);
    // The picker offers what the report's answer holds, and nothing to type.
    const offered = await page.$$eval(`#${id} option`, (os) => os.map((o) => o.value).filter(Boolean));
    const held = dash.body.searchable[searchable];
    const expected = Array.isArray(held) ? held.map(String) : Object.keys(held);
    check(`${name}: ${report}'s ${id} offers the answer's options`, expected.length > 0
      && JSON.stringify([...offered].sort()) === JSON.stringify([...expected].sort()), `${offered.join(',')} / ${expected.join(',')}`);
    const value = String((list.body.data.find((r) => r[column]) ?? {})[column] ?? '');
    // A considered list also asks how many persons the filter holds, considered or not.
    const scopeCount = (b) => nominal(b) && b.formData.elegibilidadeForm === 'todos';
    const considered = report === 'c4_diabetes';
    let scope = null;
    const r = await sent(page, ENGINE, async () => {
      if (considered) scope = await sent(page, ENGINE, () => page.selectOption(`#${id}`, value), scopeCount);
      else await page.selectOption(`#${id}`, value);
    }, (b) => nominal(b) && !scopeCount(b));
    await ovSettled(page);
    if (considered) {
      const info = await page.textContent('#ovListaInfo');
      const f = r.body.recordsFiltered;
      const n = scope.body.recordsFiltered;
      check(`${name}: ${report}'s count line counts within the ${key} filter`, scope.payload.formData[key] === value
        && n >= f && n < r.body.recordsTotal
        && info === `${br(f)} pessoa(s) consideradas no indicador, de ${br(n)} na lista do recorte escolhido (${br(n - f)} não consideradas)`,
      `${info} [${f}/${n}/${r.body.recordsTotal}]`);
    }
    check(`${name}: ${report} ${key} is sent as picked`, value !== '' && r.payload.formData[key] === value && r.payload.start === 0,
      JSON.stringify([value, r.payload.formData]));
    check(`${name}: ${report} rows are all of that ${column}`, r.body.recordsFiltered > 0 && r.body.recordsFiltered <= list.body.recordsFiltered
      && r.body.data.every((row) => String(row[column]) === value) && (await ovRows(page)) === r.body.data.length,
    JSON.stringify([r.body.recordsFiltered, list.body.recordsFiltered, r.body.data.slice(0, 3).map((row) => row[column])]));
    await snap(page, 'orvalis-360-lista-filtrada');
    await sent(page, ENGINE, () => page.selectOption(`#${id}`, ''), nominal);
    await ovSettled(page);
  }];
  await runCases(page, name, [
    ['the page opens', async () => {
      await open(page, base, 'orvalis_360');
      await ovReady(page);
    }],
    narrowCase('c1_mais_acesso', 'ovMicroarea'),
    narrowCase('c1_mais_acesso', 'ovUnidade'),
    narrowCase('c4_diabetes', 'ovMicroarea'),
    ...ovFamilyFilterCases(page, name),
  ]);
}

// The list of `report` as it stands (opened when another report is shown).
async function ovList(page, report) {
  const act = (await page.inputValue('#ovReport')) !== report
    ? () => page.selectOption('#ovReport', report) : () => page.click('#ovBuscar');
  const list = await sent(page, ENGINE, act, nominal);
  await ovReady(page);
  await ovSettled(page);
  return list;
}

// The filters of each family's list, one case each: the report, the control, the value to use
// (`pick`, from the list as it stands and, for `file`, its CSV), what the request carries, what every
// row of the answer holds and, in `counts`, the answer's count worked out from the list before.
// `before` sets another control first (its value may come from the list); `scope` marks a control
// that changes the list's scope (a list mode), whose total is its own.
const ovDetail = (row, key) => (row.detalhes && typeof row.detalhes === 'object' ? row.detalhes[key] : undefined);
const ovPracticeWith = (list, status) => ((list.body.practice_summary || {}).items || []).find((i) => Number(i[status]) > 0) ?? {};
const ovFa = (v) => String(v ?? '').trim().replace('/', '').toUpperCase() === 'FA';
const OV_FAMILY_FILTERS = [
  { report: 'c1_mais_acesso', id: 'ovTipo', pick: () => 'Programada', carries: (p, v) => p.formData.tipoForm === v,
    holds: (row, v) => row.tipo_demanda === v, counts: (r, list) => r.body.recordsFiltered < list.body.recordsFiltered },
  { report: 'c1_mais_acesso', id: 'ovCompetencia', pick: (list) => list.body.data[0].competencia,
    carries: (p, v) => p.formData.competenciaForm === v, holds: (row, v) => row.competencia === v },
  // Eligible and ineligible people split the list's whole scope between them.
  { report: 'c4_diabetes', id: 'ovElegibilidade', pick: () => 'nao_considerados', carries: (p, v) => p.formData.elegibilidadeForm === v,
    holds: (row) => row.elegivel_indicador === false, empty: true,
    counts: (r, list) => r.body.recordsFiltered + list.body.recordsFiltered === list.body.recordsTotal,
    line: (r) => `${br(r.body.recordsFiltered)} pessoa(s) não consideradas no indicador, de ${br(r.body.recordsTotal)} na lista` },
  // The practice summary of the list before counts the people of each practice and state.
  { report: 'c4_diabetes', id: 'ovPratica', before: () => ['ovPraticaSituacao', 'cumprido'],
    pick: (list) => ovPracticeWith(list, 'cumpridos').key,
    carries: (p, v) => p.practice_filter && p.practice_filter.key === v && p.practice_filter.status === 'cumprido',
    holds: (row, v) => row[`pratica_${v}_ok`] === true,
    counts: (r, list, v) => r.body.recordsFiltered === list.body.practice_summary.items.find((i) => i.key === v).cumpridos },
  { report: 'c4_diabetes', id: 'ovCondicao', pick: () => 'ativa', carries: (p, v) => p.formData.condicaoForm === v,
    holds: (row) => ovDetail(row, 'condicao_ativa') === true, counts: (r) => r.body.recordsFiltered === r.body.condicao_resumo.ativa },
  { report: 'c7_prevencao_cancer', id: 'ovFaixa', pick: () => '25_64', carries: (p, v) => p.formData.faixaEtariaForm === v,
    holds: (row) => row.faixa_c7_25_64 === true },
  { report: 'c2_acompanhamento_integral', id: 'ovStatus', pick: () => 'ainda_pode_alcancar', carries: (p, v) => p.formData.statusForm === v,
    holds: (row, v) => Object.keys(row).some((k) => /^status_[a-z]$/.test(k) && row[k] === v) },
  { report: 'c2_acompanhamento_integral', id: 'ovVinculo', pick: (list) => list.body.searchable.quadrimestres_vinculo[0],
    carries: (p, v) => p.formData.quadrimestreVinculoForm === v, holds: (row, v) => row.quadrimestre_vinculo === v },
  { report: 'c2_acompanhamento_integral', id: 'ovPraticaSituacao', before: (list) => ['ovPratica', ovPracticeWith(list, 'ainda_pode_alcancar').key],
    pick: () => 'ainda_pode_alcancar', carries: (p, v) => p.practice_filter && p.practice_filter.status === v && /^[a-z]$/.test(p.practice_filter.key),
    holds: (row, v, r) => row[`status_${r.payload.practice_filter.key}`] === v,
    counts: (r, list) => r.body.recordsFiltered === list.body.practice_summary.items.find((i) => i.key === r.payload.practice_filter.key).ainda_pode_alcancar },
  { report: 'b1_primeira_consulta', id: 'ovModo', pick: () => 'populacao_b1', carries: (p, v) => p.formData.nominalModeForm === v,
    holds: (row) => row.tipo_registro === 'POPULACAO_CADASTRADA', scope: true },
  { report: 'b1_primeira_consulta', id: 'ovDentista', pick: (list) => ovDetail(list.body.data.find((row) => ovDetail(row, 'nu_cns_profissional')), 'nu_cns_profissional'),
    carries: (p, v) => p.formData.dentistaForm === v, holds: (row, v) => ovDetail(row, 'nu_cns_profissional') === v },
  { report: 'b1_primeira_consulta', id: 'ovPassivel', before: () => ['ovModo', 'populacao_b1'], pick: () => 'sim',
    carries: (p, v) => p.formData.passivelPrimeiraConsultaForm === v && p.formData.nominalModeForm === 'populacao_b1',
    holds: (row) => ovDetail(row, 'passivel_primeira_consulta') === true },
  { report: 'b1_primeira_consulta', id: 'ovEquipeVinculada', before: () => ['ovModo', 'populacao_b1'],
    pick: (list) => ovDetail(list.body.data.find((row) => ovDetail(row, 'nu_ine_vinculada')), 'nu_ine_vinculada'),
    carries: (p, v) => p.formData.equipeVinculadaForm === v, holds: (row, v) => ovDetail(row, 'nu_ine_vinculada') === v },
  { report: 'cad_acomp', id: 'ovModoCadastro', pick: () => 'ignorados', carries: (p, v) => p.nominal_mode === v,
    holds: (row) => row.elegivel_indicador === false, scope: true },
  { report: 'cad_acomp', id: 'ovNome', pick: (list) => String(list.body.data[0].no_cidadao).split(' ')[0], carries: (p, v) => p.formData.nomeForm === v,
    holds: (row, v) => String(row.no_cidadao).toLowerCase().includes(v.toLowerCase()) },
  { report: 'cad_acomp', id: 'ovCpf', pick: (list) => (list.body.data.find((row) => row.nu_cpf) ?? {}).nu_cpf, carries: (p, v) => p.formData.cpfForm === v,
    holds: (row, v) => row.nu_cpf === v },
  { report: 'cad_acomp', id: 'ovCns', pick: (list) => (list.body.data.find((row) => row.nu_cns) ?? {}).nu_cns, carries: (p, v) => p.formData.cnsForm === v,
    holds: (row, v) => row.nu_cns === v },
  // Records without a micro-area, or of the out-of-area one when every record has one, as the whole list's file shows them.
  { report: 'cad_acomp', id: 'ovSemCadastro', file: true, empty: true,
    pick: (list, ma) => (ma.some((v) => String(v).trim() === '') ? 'microareaForm:__microarea_vazia__' : 'microareaForm:__microarea_fa__'),
    carries: (p, v) => p.formData.microareaForm === v,
    holds: (row, v) => (v === '__microarea_fa__' ? ovFa(row.nu_micro_area) : String(row.nu_micro_area ?? '').trim() === ''),
    counts: (r, list, v, ma) => r.body.recordsFiltered === ma.filter((m) => (v === '__microarea_fa__' ? ovFa(m) : String(m).trim() === '')).length },
  // The chart's bars leave the slice out, so the list of a slice holds its bar's people.
  { report: 'cad_acomp', id: 'ovGrafico', pick: () => 'fatorY:acompanhados',
    carries: (p, v) => p.chart_filter && p.chart_filter.tipo === 'fatorY' && p.chart_filter.key === v, holds: () => true,
    counts: (r) => r.body.aggregates && r.body.aggregates.fatorY.Acompanhados === r.body.recordsFiltered && r.body.recordsFiltered > 0 },
];

// The micro-area column of the list's whole CSV file.
async function ovFileMicroAreas(page) {
  const lines = csvLines((await downloaded(page, () => page.click('#ovCsv'))).bytes).map((l) => l.split(';'));
  const at = lines[0].indexOf('Microarea');
  return lines.slice(1).map((cells) => cells[at] ?? '');
}

function ovFamilyFilterCases(page, name) {
  const firstOption = (id) => page.$eval(`#${id}`, (e) => e.options[0].value);
  return OV_FAMILY_FILTERS.map((f) => [`${f.report} ${f.id}`, async () => {
    let list = await ovList(page, f.report);
    const before = f.before && f.before(list);
    if (before) {
      await sent(page, ENGINE, () => page.selectOption(`#${before[0]}`, before[1]), nominal);
      await ovSettled(page);
      list = await ovList(page, f.report);
    }
    const file = f.file ? await ovFileMicroAreas(page) : null;
    const value = String(f.pick(list, file) ?? '');
    const shown = await page.isVisible(`#${f.id}`);
    const select = await page.$eval(`#${f.id}`, (e) => e.tagName === 'SELECT');
    // The list's own request, not the one-row count of its scope that a narrowed list also sends.
    const listOnly = (b) => nominal(b) && b.length !== 1;
    const r = select
      ? await sent(page, ENGINE, () => page.selectOption(`#${f.id}`, value), listOnly)
      : await (async () => { await page.fill(`#${f.id}`, value); return sent(page, ENGINE, () => page.press(`#${f.id}`, 'Enter'), listOnly); })();
    await ovSettled(page);
    if (f.line) {
      const info = await page.textContent('#ovListaInfo');
      check(`${name}: ${f.report} ${f.id}'s count line names who is listed`, info === f.line(r), info);
    }
    const rows = r.body.data || [];
    const wanted = value.includes(':') ? value.split(':')[1] : value;
    check(`${name}: ${f.report} ${f.id} is shown and its value ${value} is sent`, shown && value !== '' && f.carries(r.payload, wanted)
      && r.payload.start === 0, JSON.stringify([shown, value, r.payload.formData, r.payload.practice_filter, r.payload.nominal_mode, r.payload.chart_filter]));
    check(`${name}: ${f.report} ${f.id} lists only its rows`, r.status === 200 && (f.empty || r.body.recordsFiltered > 0)
      && r.body.recordsFiltered <= (f.scope ? r.body.recordsTotal : list.body.recordsTotal) && rows.every((row) => f.holds(row, wanted, r))
      && (await ovRows(page)) === rows.length && (!f.counts || f.counts(r, list, wanted, file)),
    JSON.stringify([r.status, r.body.recordsFiltered, list.body.recordsFiltered, list.body.recordsTotal, rows.length]));
    if (f.id === 'ovGrafico') await snap(page, 'orvalis-360-lista-cadastro-filtrada');
    await (select ? page.selectOption(`#${f.id}`, await firstOption(f.id)) : page.fill(`#${f.id}`, ''));
    if (before) await page.selectOption(`#${before[0]}`, await firstOption(before[0]));
    await sent(page, ENGINE, () => page.click('#ovBuscar'), nominal);
    await ovSettled(page);
  }]);
}

// What the lists draw from their answers besides the rows, and the columns each list mode sorts by.
const ovCells = (page, id) => page.$$eval(`#${id} tbody tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
const ovNonDecreasing = (values) => [(a, b) => (a <= b ? -1 : 1), (a, b) => a.localeCompare(b, 'pt-BR', { sensitivity: 'base' })]
  .some((cmp) => values.every((v, i) => i === 0 || values[i - 1] === v || cmp(values[i - 1], v) <= 0));
const ovNumber = (text) => Number(String(text).replace(/\./g, '').replace(',', '.').replace(/[^\d.-]/g, ''));
async function ovMode(page, id, value) {
  const r = await sent(page, ENGINE, () => page.selectOption(`#${id}`, value), (b) => nominal(b) && b.length !== 1);
  await ovSettled(page);
  return r;
}
async function ovSortBy(page, key) {
  const r = await sent(page, ENGINE, () => page.click(`#ovTabelaLista th button[data-chave="${key}"]`), (b) => nominal(b) && b.length !== 1);
  await ovSettled(page);
  return r;
}

async function orvalisListViews(page, base) {
  const name = 'Orvalis 360 listas';
  // A click on Nome in each mode sends that mode's index of the name and gets the rows in name order.
  const byName = (report, id, mode, index) => [`${report} ${mode || 'padrão'} sorts by name`, async () => {
    await ovList(page, report);
    if (mode !== undefined) await ovMode(page, id, mode);
    const r = await ovSortBy(page, 'no_cidadao');
    const names = r.body.data.map((row) => String(row.no_cidadao ?? ''));
    const cells = await page.$$eval('#ovTabelaLista thead th', (ths) => ths.findIndex((th) => th.querySelector('[data-chave="no_cidadao"]')));
    const shown = (await ovCells(page, 'ovTabelaLista')).map((row) => row[cells]);
    check(`${name}: ${report} ${mode || 'padrão'} Nome sends column ${index} and lists by name`, r.status === 200
      && r.payload.order[0].column === index && r.payload.order[0].dir === 'asc' && names.length > 1 && ovNonDecreasing(names)
      && JSON.stringify(shown) === JSON.stringify(names.map((n) => n.trim())), JSON.stringify([r.payload.order, names.slice(0, 6)]));
    if (mode) await ovMode(page, id, '');
  }];
  // A column other than competence, name and age sorts the list by it.
  const byColumn = (report, key, index, numeric) => [`${report} sorts by ${key}`, async () => {
    await ovList(page, report);
    const r = await ovSortBy(page, key);
    const values = r.body.data.map((row) => row[key]).filter((v) => v !== null && v !== undefined);
    const ordered = numeric ? values.every((v, i) => i === 0 || Number(values[i - 1]) <= Number(v)) : ovNonDecreasing(values.map(String));
    check(`${name}: ${report} ${key} sends column ${index} and lists by it`, r.status === 200 && r.payload.order[0].column === index
      && values.length > 1 && ordered, JSON.stringify([r.payload.order, values.slice(0, 8)]));
  }];
  // The practice summary above the list holds the answer's figures, one line per practice.
  const summary = (report, integral, eligibility) => [`${report} draws its practice summary`, async () => {
    let list = await ovList(page, report);
    if (eligibility) list = await ovMode(page, 'ovElegibilidade', eligibility);
    const s = list.body.practice_summary;
    const rows = await ovCells(page, 'ovTabelaPraticas');
    const heads = await page.$$eval('#ovTabelaPraticas thead th', (ths) => ths.map((th) => th.textContent));
    const expected = s.items.map((i) => [`${i.key.toUpperCase()} - ${i.label}`,
      ...(integral ? ['alcancado', 'ainda_pode_alcancar', 'prazo_perdido', 'dispensado', 'nao_ha_tempo', 'ainda_nao_aplicavel'].map((k) => br(i[k])) : []),
      `${br(i.cumpridos)} de ${br(i.total)}`, `${Number(i.percentual).toLocaleString('pt-BR', { maximumFractionDigits: 2 })} %`,
      ...(!integral && s.items.some((x) => 'dispensadas' in x) ? ['dispensadas' in i ? br(i.dispensadas) : '—'] : [])]);
    check(`${name}: ${report}'s practice summary is the answer's`, await page.isVisible('#ovTabelaPraticas') && s.items.length > 0
      && s.total === list.body.recordsFiltered && s.items.some((i) => i.cumpridos > 0)
      && JSON.stringify(rows) === JSON.stringify(expected)
      && (await page.textContent('#ovPraticasTitulo')) === `Boas práticas das ${br(s.total)} pessoa(s) listadas`,
    `${heads.join(' | ')} / ${JSON.stringify(rows.slice(0, 2))} / ${JSON.stringify(expected.slice(0, 2))}`);
    if (report === 'c4_diabetes') {
      const c = list.body.condicao_resumo;
      check(`${name}: C4 shows its condition summary`, c && c.total > 0 && (await page.textContent('#ovCondicaoResumo'))
        === `Condição das pessoas da lista, qualquer que seja a condição escolhida: ${br(c.ativa)} ativa(s), ${br(c.inativa)} inativa(s), ${br(c.sem_informacao)} sem informação, de ${br(c.total)} pessoa(s).`,
      await page.textContent('#ovCondicaoResumo'));
    }
    await snap(page, `orvalis-360-lista-resumo-${report}`);
    if (eligibility) await ovMode(page, 'ovElegibilidade', 'considerados');
  }];
  await runCases(page, name, [
    ['the page opens', async () => {
      await open(page, base, 'orvalis_360');
      await ovReady(page);
    }],
    byName('b1_primeira_consulta', 'ovModo', undefined, 1),
    byName('b1_primeira_consulta', 'ovModo', 'populacao_b1', 0),
    byName('b2_tratamento_concluido', 'ovModo', 'passiveis_b2', 0),
    byName('cad_acomp', 'ovModoCadastro', undefined, 0),
    byName('cad_acomp', 'ovModoCadastro', 'ignorados', 0),
    ['cad_acomp ignorados sorts by unit and by reason', async () => {
      await ovList(page, 'cad_acomp');
      await ovMode(page, 'ovModoCadastro', 'ignorados');
      for (const [key, index] of [['no_unidade_saude', 4], ['motivo_inelegibilidade', 7]]) {
        const r = await ovSortBy(page, key);
        const values = r.body.data.map((row) => String(row[key] ?? ''));
        check(`${name}: cad_acomp ignorados ${key} sends column ${index}`, r.payload.order[0].column === index && values.length > 0
          && r.body.data.every((row) => row.elegivel_indicador === false), JSON.stringify([r.payload.order, values.slice(0, 4)]));
      }
      await ovMode(page, 'ovModoCadastro', '');
    }],
    byColumn('c4_diabetes', 'no_equipe', 4),
    byColumn('c6_pessoa_idosa', 'no_equipe', 3),
    byColumn('c4_diabetes', 'pontos', 4 + 4 + 6, true),
    byColumn('c2_acompanhamento_integral', 'total_alcancadas', 6, true),
    ['B1 population hides the unit and names what it counts', async () => {
      await ovList(page, 'b1_primeira_consulta');
      const unit = await page.$$eval('#ovUnidade option', (os) => os.map((o) => o.value).find(Boolean));
      await page.selectOption('#ovUnidade', unit);
      await ovSettled(page);
      const r = await ovMode(page, 'ovModo', 'populacao_b1');
      const info = await page.textContent('#ovListaInfo');
      const month = r.body.data.length ? r.body.data[0].competencia_label : '';
      check(`${name}: B1 population sends no unit and hides its picker`, !(await page.isVisible('#ovUnidade'))
        && !('unidadeForm' in r.payload.formData) && r.body.recordsFiltered > 0, JSON.stringify(r.payload.formData));
      check(`${name}: B1 population's count line counts persons of the last month`,
        info === `${br(r.body.recordsFiltered)} de ${br(r.body.recordsTotal)} pessoa(s) da população do último mês${month ? ` (${month})` : ''}`, info);
      // The family team each person is linked to, from the row's details,
      // beside the oral-health team.
      const heads = await page.$$eval('#ovTabelaLista thead th', (ths) => ths.map((h) => h.textContent.trim()));
      const col = heads.indexOf('Equipe vinculada');
      const linked = await page.$$eval('#ovTabelaLista tbody tr', (trs, c) => trs.map((tr) => tr.cells[c]?.textContent), col);
      const wanted = r.body.data.map((row) => String(row.detalhes?.no_equipe_vinculada || '—'));
      check(`${name}: B1 population shows each person's linked family team`, col === heads.indexOf('Equipe') + 1
        && wanted.some((w) => w !== '—') && JSON.stringify(linked) === JSON.stringify(wanted), `${col} ${JSON.stringify(linked.slice(0, 4))}`);
      await snap(page, 'orvalis-360-lista-b1-populacao');
      await ovMode(page, 'ovModo', '');
      await page.selectOption('#ovUnidade', '');
      await ovSettled(page);
    }],
    ['B2 eligible names what it counts', async () => {
      await ovList(page, 'b2_tratamento_concluido');
      const r = await ovMode(page, 'ovModo', 'passiveis_b2');
      const info = await page.textContent('#ovListaInfo');
      check(`${name}: B2 eligible's count line counts persons`,
        info === `${br(r.body.recordsFiltered)} de ${br(r.body.recordsTotal)} pessoa(s) passíveis de tratamento concluído`, info);
      await ovMode(page, 'ovModo', '');
    }],
    ['the integral count line follows the persons chosen', async () => {
      await ovList(page, 'c2_acompanhamento_integral');
      for (const [value, words] of [['nao_considerados', 'pessoa(s) não consideradas no indicador'],
        ['todos', 'pessoa(s), consideradas no indicador ou não']]) {
        const r = await ovMode(page, 'ovElegibilidade', value);
        const info = await page.textContent('#ovListaInfo');
        check(`${name}: C2 integral ${value} says who is listed`, r.payload.formData.elegibilidadeForm === value
          && info === `${br(r.body.recordsFiltered)} ${words}`, info);
      }
      await ovMode(page, 'ovElegibilidade', 'considerados');
    }],
    summary('c4_diabetes', false),
    summary('c2_acompanhamento_integral', true),
    ['cad_acomp draws its two charts and a bar lists its slice', async () => {
      const list = await ovList(page, 'cad_acomp');
      const a = list.body.aggregates;
      const drawn = await page.evaluate(() => ['ovGraficoX', 'ovGraficoY'].map((id) => {
        const c = window.Chart.getChart(document.getElementById(id));
        return c ? { labels: c.data.labels, data: c.data.datasets[0].data } : null;
      }));
      check(`${name}: cad_acomp's charts hold the answer's aggregates`, await page.isVisible('#ovListaGraficos')
        && JSON.stringify(drawn) === JSON.stringify(['fatorX', 'fatorY'].map((k) => ({ labels: Object.keys(a[k]), data: Object.values(a[k]) }))),
      JSON.stringify(drawn));
      // The bar of the persons not followed up, clicked where the chart drew it.
      await page.locator('#ovGraficoY').scrollIntoViewIfNeeded();
      const at = await page.evaluate(() => {
        const c = window.Chart.getChart(document.getElementById('ovGraficoY'));
        const bar = c.getDatasetMeta(0).data[1];
        const box = c.canvas.getBoundingClientRect();
        return { x: box.left + bar.x, y: box.top + (bar.y + bar.base) / 2 };
      });
      const r = await sent(page, ENGINE, () => page.mouse.click(at.x, at.y), nominal);
      await ovSettled(page);
      check(`${name}: a bar asks for its slice and lists its persons`, r.payload.chart_filter && r.payload.chart_filter.tipo === 'fatorY'
        && r.payload.chart_filter.key === 'nao_acompanhados' && r.body.recordsFiltered === a.fatorY['Não Acompanhados']
        && JSON.stringify(r.body.aggregates) === JSON.stringify(a) && (await page.inputValue('#ovGrafico')) === 'fatorY:nao_acompanhados',
      JSON.stringify([r.payload.chart_filter, r.body.recordsFiltered, a.fatorY]));
      await snap(page, 'orvalis-360-lista-cadastro-graficos');
      await sent(page, ENGINE, () => page.selectOption('#ovGrafico', ''), nominal);
      await ovSettled(page);
    }],
  ]);
}

async function stored(page, route, act) {
  const reloaded = page.waitForRequest((r) => new URL(r.url()).pathname === `${FUNDING}financiamento_resumo`, { timeout: 60000 });
  const change = await sent(page, route, act);
  const summary = await (await reloaded).response();
  return [change, await summary.json()];
}

async function fundingPage(page, base, quad) {
  const name = 'Financiamento APS';
  let first;
  await runCases(page, name, [
    ['the page draws the funding of its quadrimestre', async () => {
      first = await finLoaded(page, () => open(page, base, 'financiamento_aps'));
      await page.waitForFunction(() => document.querySelectorAll('#finEquipes tbody tr[data-ine]').length > 0);
      const teams = await page.$$eval('#finEquipes tbody tr[data-ine]', (trs) => trs.map((tr) => tr.dataset.ine));
      check(`${name}: every team of the answer is listed`, first.body.status === true
        && JSON.stringify(teams) === JSON.stringify(first.body.teams.map((t) => String(t.ine))), JSON.stringify(teams));
      check(`${name}: the stratum form shows only to who may change it`,
        (await page.isVisible('#finEstratoForm')) === !!first.body.reference_editable, String(first.body.reference_editable));
    }],
    ['the stratum form stores a manual stratum and the official one back', async () => {
      if (!first.body.reference_editable) return;
      const official = first.body.component_i.estrato_oficial;
      const chosen = String(official === 2 ? 3 : 2);
      await page.selectOption('#finEstratoValor', chosen);
      const [r, again] = await stored(page, `${FUNDING}estrato`, () => page.click('#finEstratoForm button[type="submit"]'));
      await page.waitForFunction(() => document.getElementById('finEstratoMsg').textContent !== 'Salvando…');
      const facts = await finFacts(page);
      check(`${name}: the stratum chosen is sent and in use`, r.payload.estrato === chosen && r.body.status === true
        && facts['Estrato em uso'] === chosen && facts.Origem === 'definido pelo operador'
        && again.component_i.estrato === Number(chosen), JSON.stringify(facts));
      await page.selectOption('#finEstratoValor', '');
      const [back] = await stored(page, `${FUNDING}estrato`, () => page.click('#finEstratoForm button[type="submit"]'));
      await page.waitForFunction(() => document.getElementById('finEstratoMsg').textContent === 'Estrato oficial restabelecido.');
      check(`${name}: the official stratum is back`, back.body.status === true && (await finFacts(page)).Origem !== 'definido pelo operador');
    }],
    ['each team row draws its health unit', async () => {
      const drawn = await page.$$eval('#finEquipes thead th', (ths) => ths.map((h) => h.textContent));
      const col = drawn.indexOf('Unidade');
      const cells = await page.$$eval('#finEquipes tbody tr[data-ine]', (trs, i) => trs.map((tr) => tr.cells[i].textContent), col);
      check(`${name}: the Unidade column is the answer's unit of each team`, col === 1 && first.body.teams.some((t) => t.unidade)
        && JSON.stringify(cells) === JSON.stringify(first.body.teams.map((t) => String(t.unidade || '') || '—')),
      `${JSON.stringify(cells.slice(0, 3))} / ${JSON.stringify(first.body.teams.slice(0, 3).map((t) => t.unidade))}`);
    }],
    ['a team\'s modality select stores the modality and the old one back', async () => {
      const sel = page.locator('#finEquipes select[data-ine]').first();
      if (!(await sel.count())) {
        check(`${name}: the modality is shown as text where it cannot be changed`, !first.body.reference_editable);
        return;
      }
      const ine = await sel.getAttribute('data-ine');
      const team = first.body.teams.find((t) => String(t.ine) === ine);
      const confirmation = team.profile_confirmation === true;
      const at = `#finEquipes select[data-ine="${ine}"]`;
      const options = await page.$$eval(`${at} option`, (os) => os.map((o) => [o.value, o.disabled]));
      // A team whose modality is its confirmed profile answer is offered its
      // modalities only: an empty choice could not be stored there.
      check(`${name}: "Automática" is offered only where it can be stored`,
        options.some(([v, off]) => v === '' && !off) === !confirmation, JSON.stringify([confirmation, options]));
      const original = await sel.inputValue();
      // The stored modality as the server reads it: the new summary, and for
      // a confirmed team its profile answer.
      const answer = async () => page.evaluate(async (i) => {
        const r = await fetch('/painel/orvalis_360/equipes_perfil', { method: 'POST', credentials: 'same-origin',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams({ base: DEFAULT_BASE }) });
        const j = await r.json();
        return (j.respostas || {})[i] ?? '';
      }, ine);
      const reopened = async () => {
        const r = await finLoaded(page, () => page.reload());
        await page.waitForFunction((s) => document.querySelector(s), at);
        return { shown: await page.inputValue(at), stored: r.body.teams.find((t) => String(t.ine) === ine)?.profile_configured_key };
      };
      const choose = async (key) => {
        const [r, again] = await stored(page, `${FUNDING}enquadramento`, () => page.selectOption(at, key));
        await page.waitForFunction((s) => !document.querySelector(s).disabled, at);
        const now = again.teams.find((t) => String(t.ine) === ine) || {};
        check(`${name}: ${key} is sent with the confirmation its row asks for and shown after the new summary`,
          r.payload.ine === ine && r.payload.profile_key === key && r.payload.confirmar_perfil === confirmation
          && r.body.status === true && r.body.message === 'Modalidade salva. Será aplicada na próxima carga completa do Orvalis 360 (todos os indicadores).'
          && now.profile_configured_key === key && (await page.inputValue(at)) === key,
        JSON.stringify([r.payload, r.body.message, now.profile_configured_key]));
        // The amounts of the row follow the modality of the last full load
        // until the next one: the row says so when the two differ.
        await page.waitForFunction((s) => document.querySelector(s), at);
        const mark = await page.$eval(`#finEquipes tr[data-ine="${ine}"]`,
          (tr) => tr.querySelector('.fin-modalidade-pendente')?.textContent ?? '');
        const expected = now.profile_pending_load
          ? `Valores ainda pela modalidade anterior${now.profile ? ` (${now.profile})` : ''} até a próxima carga completa do Orvalis 360.`
          : '';
        check(`${name}: the row of ${key} marks the modality its amounts still follow`, mark === expected
          && (key === String(now.profile_applied_key ?? '') || now.profile_pending_load === true),
        JSON.stringify([mark, now.profile, now.profile_applied_key, now.profile_pending_load]));
        const after = await reopened();
        const profile = confirmation ? await answer() : key;
        check(`${name}: after a reload the select and the stored modality read ${key}`, after.shown === key && after.stored === key
          && profile === key, JSON.stringify([after, profile]));
      };
      const key = options.map(([v]) => v).find((v) => v && v !== original && v !== 'nao_calcular');
      await choose(key);
      await snap(page, 'financiamento-aps-modalidade');
      if (original) await choose(original);
      else await stored(page, `${FUNDING}enquadramento`, () => page.selectOption(at, ''));
    }],
    ['a reference value is stored and the official one restored', async () => {
      const input = page.locator('#finReferencia input.rp-money').first();
      if (!(await input.count())) return;
      const [key, conceito, original] = await input.evaluate((i) => [i.dataset.key, i.dataset.conceito, i.value]);
      const changed = '1.234,56';
      await input.fill(changed);
      const [r] = await stored(page, `${FUNDING}valor_referencia`, () => input.press('Tab'));
      const after = page.locator(`#finReferencia input[data-key="${key}"][data-conceito="${conceito}"]`);
      await page.waitForFunction(() => document.getElementById('finReferenciaMsg').textContent !== 'Salvando…');
      check(`${name}: the value is sent and shown as edited`, r.payload.profile_key === key && r.payload.conceito === conceito
        && r.payload.valor === changed && r.body.status === true && (await after.inputValue()) === changed
        && (await after.getAttribute('class')).includes('is-edited'), JSON.stringify([r.payload, r.body, await after.inputValue()]));
      const official = await after.getAttribute('title');
      check(`${name}: the edited value names the official one it replaces`, official === `Valor oficial: R$\u00a0${original}`, official);
      await after.fill(original);
      const [back] = await stored(page, `${FUNDING}valor_referencia`, () => after.press('Tab'));
      check(`${name}: the official value is restored`, back.body.status === true && back.body.editado === false, JSON.stringify(back.body));
    }],
  ]);
}

// ---- Pesquisa de Satisfação ------------------------------------------------

const SURVEY = '/painel/pesquisa_satisfacao/';
const surveyReady = (page) => page.waitForFunction(() => document.getElementById('surveyPage').dataset.surveyState === 'ready');
const surveyCards = (page) => page.$$eval('#surveyCards .survey-card', (cs) => Object.fromEntries(cs.map((c) => [c.dataset.card,
  c.querySelector('.survey-card-value').textContent])));

async function surveyPage(page, base) {
  const name = 'Pesquisa de Satisfação';
  let first;
  // A rule form: the rule is stored and listed, its Remover button takes it out.
  const ruleCase = (kind, form, fields, table, key) => [`the ${kind} rule form adds and removes a rule`, async () => {
    for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
    const added = await sent(page, `${SURVEY}whatsapp_${kind}_rules`, () => page.click(`#${form} button[type="submit"]`));
    await page.waitForFunction((t) => document.querySelectorAll(`#${t} tbody tr`).length > 0, table);
    const listed = await page.$$eval(`#${table} tbody tr`, (trs) => trs.map((tr) => tr.cells[0].textContent));
    check(`${name}: the ${kind} rule is sent and listed`, added.form.get('action') === 'save'
      && added.form.get(key) === Object.values(fields)[0] && listed.includes(Object.values(fields)[0]),
      JSON.stringify([Object.fromEntries(added.form), listed, added.body]));
    const removed = await sent(page, `${SURVEY}whatsapp_${kind}_rules`, () => page.click(`#${table} [data-remove-rule]`));
    await page.waitForFunction((t) => document.querySelectorAll(`#${t} tbody tr`).length === 0, table);
    check(`${name}: Remover takes the ${kind} rule out`, removed.form.get('action') === 'delete' && removed.form.get('id') !== '',
      JSON.stringify(Object.fromEntries(removed.form)));
  }];
  await runCases(page, name, [
    ['the page counts the attendances of its period', async () => {
      first = await sent(page, `${SURVEY}dashboard`, () => open(page, base, 'pesquisa_satisfacao'));
      await surveyReady(page);
      const cards = await surveyCards(page);
      check(`${name}: the cards are the answer's summary`, cards.Atendimentos === String(first.body.summary.total)
        && cards.Enviadas === String(first.body.summary.sent), JSON.stringify(cards));
    }],
    ['the unit filter narrows the dashboard', async () => {
      const unit = await page.$eval('#surveyUnit', (s) => [...s.options].map((o) => o.value).find((v) => v));
      if (!unit) {
        // Surveys come only from WhatsApp sends, which this municipality never had: nothing to narrow.
        check(`${name}: without surveys the unit select lists none and nothing is counted`, first.body.summary.total === 0,
          JSON.stringify(first.body.summary));
        return;
      }
      await page.selectOption('#surveyUnit', unit);
      const r = await sent(page, `${SURVEY}dashboard`, () => page.click('#surveyApply'));
      await surveyReady(page);
      const cards = await surveyCards(page);
      check(`${name}: the unit is sent`, r.url.searchParams.get('unidade') === unit, r.url.search);
      check(`${name}: the cards count the unit's attendances`, cards.Atendimentos === String(r.body.summary.total)
        && r.body.summary.total <= first.body.summary.total, JSON.stringify([cards.Atendimentos, first.body.summary.total]));
      check(`${name}: the CSV link carries the filter`, new URL(await page.getAttribute('#surveyCsv', 'href'), base).searchParams.get('unidade') === unit
        && new URL(await page.getAttribute('#surveyCsv', 'href'), base).searchParams.get('export_csv') === '1');
      await page.selectOption('#surveyUnit', '');
    }],
    ['the period fields are sent', async () => {
      await page.fill('#surveyStart', '2026-01-01');
      const end = await page.inputValue('#surveyEnd') || '2026-12-31';
      await page.fill('#surveyEnd', end);
      const r = await sent(page, `${SURVEY}dashboard`, () => page.click('#surveyApply'));
      await surveyReady(page);
      check(`${name}: the period is sent`, r.url.searchParams.get('data_inicio') === '2026-01-01' && r.url.searchParams.get('data_fim') === end
        && (await surveyCards(page)).Atendimentos === String(r.body.summary.total), r.url.search);
    }],
    ['the search box asks the log', async () => {
      const r = await sent(page, `${SURVEY}logs`, () => page.fill('#surveySearch', 'Maria'));
      await surveyReady(page);
      check(`${name}: the search is sent to the log`, r.url.searchParams.get('search[value]') === 'Maria'
        && (await page.textContent('#surveyLogInfo')).endsWith(`de ${r.body.recordsFiltered}`), r.url.search);
      await page.fill('#surveySearch', '');
    }],
    ruleCase('unit', 'surveyUnitForm', { surveyUnitCnes: '1234567', surveyUnitName: 'UBS de Teste' }, 'surveyUnitRules', 'nu_cnes'),
    ruleCase('professional', 'surveyProfessionalForm', { surveyProfessionalDoc: '898001160660006', surveyProfessionalName: 'Profissional de Teste' },
      'surveyProfessionalRules', 'documento'),
  ]);
}

// ---- Agenda e-SUS SISREG ----------------------------------------------------

const REMINDER = '/painel/esus_sisreg/';
const reportReady = (page) => page.waitForFunction(() => document.getElementById('reminderPanel').dataset.report === 'ready');
const isoDay = (d) => d.toISOString().slice(0, 10);

// A statement on the installation's own database, its output as text.
const ownSql = (uri) => (sql) => execFileSync('psql', [uri, '-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', '-c', sql],
  { encoding: 'utf8' }).trim();

async function reminderPage(page, base, own) {
  const name = 'Agenda e-SUS SISREG';
  const today = new Date();
  const [from, to] = [isoDay(new Date(today.getTime() - 86400000)), isoDay(new Date(today.getTime() + 15 * 86400000))];
  let first;
  await runCases(page, name, [
    ['the PEC report of the period is asked and listed', async () => {
      await open(page, base, 'esus_sisreg');
      await page.waitForLoadState('networkidle');
      await page.selectOption('#reportSource', 'esus');
      await page.fill('#sisreg_data_inicio', from);
      await page.fill('#sisreg_data_fim', to);
      await page.selectOption('#reportPageSize', '10');
      first = await sent(page, `${REMINDER}esus_aps_agenda_report`, () => page.click('#reportRun'));
      await reportReady(page);
      const rows = await page.$$eval('#reportRows tr', (trs) => trs.filter((tr) => tr.cells.length > 1).length);
      const p = first.url.searchParams;
      check(`${name}: the source, period and page size are sent`, p.get('data_inicio') === from && p.get('data_fim') === to
        && p.get('page_size') === '10' && p.get('page_number') === '1', first.url.search);
      check(`${name}: the appointments of the answer are listed`, first.status === 200 && first.body.total > 10 && rows === 10
        && (await page.textContent('#reportInfo')) === `Página 1 de ${first.body.total_pages} · ${first.body.total} consulta(s)`,
        `${first.status} ${rows} ${JSON.stringify(first.body)}`);
    }],
    ['the page field asks for that page', async () => {
      await page.fill('#reportPage', '2');
      const r = await sent(page, `${REMINDER}esus_aps_agenda_report`, () => page.click('#reportRun'));
      await reportReady(page);
      const codes = await page.$$eval('#reportRows tr', (trs) => trs.map((tr) => tr.dataset.codigo));
      check(`${name}: page 2 is sent and shown`, r.url.searchParams.get('page_number') === '2'
        && (await page.textContent('#reportInfo')).startsWith('Página 2 de ')
        && JSON.stringify(codes) === JSON.stringify(r.body.rows.map((x) => String(x.codigo_solicitacao))), r.url.search);
      await page.fill('#reportPage', '1');
    }],
    ['Calcular sums the messages of the period', async () => {
      const r = await sent(page, `${REMINDER}whatsapp_consumo_kpi`, () => page.click('#consumoRun'),
        () => true);
      await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.consumo === 'ready');
      const p = r.url.searchParams;
      check(`${name}: the period and source are sent`, p.get('data_inicio') === from && p.get('data_fim') === to
        && p.get('source') === (await page.inputValue('#consumoSource')), r.url.search);
      check(`${name}: the sum is the answer's`, r.status === 200 && (await page.textContent('#consumoTotal')) === String(r.body.total_mensagens),
        `${r.status} ${JSON.stringify(r.body)}`);
    }],
    ['the batch resends the appointments whose time changed', async () => {
      // An appointment of the period, of a citizen with a mobile phone, had a reminder for another time.
      const withPhone = first.body.rows.find((x) => String(x.telefone ?? '').length >= 10);
      const appointment = String(withPhone?.codigo_solicitacao);
      const integration = own.sql("SELECT name FROM public.wpp_integrations WHERE esus_active ORDER BY name LIMIT 1");
      const quoted = `'${integration.replace(/'/g, "''")}'`;
      const [whatsapp, esusWhatsapp] = own.sql(`SELECT COALESCE(whatsapp_active, FALSE) || '|' || COALESCE(esus_whatsapp_active, FALSE)
        FROM public.wpp_integrations WHERE name = ${quoted}`).split('|');
      own.sql(`INSERT INTO public.wpp_sent_messages (integration_name, service_type, status_code, agenda_id, data_agenda, hora_agenda,
        telefone, mensagem) VALUES (${quoted}, 'e-SUS', 200, '${appointment}', '2020-01-01', '07:00',
        '5561988887777', 'Template: lembrete')`);
      // Sending switched on for the client's e-SUS appointments while the batch runs.
      own.sql(`UPDATE public.wpp_integrations SET whatsapp_active = TRUE, esus_whatsapp_active = TRUE WHERE name = ${quoted}`);
      try {
        const r = await sent(page, `${REMINDER}reenviar`, () => page.click('#resendBatchRun'));
        await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.batch === 'ready');
        const p = r.payload;
        check(`${name}: the batch sends the appointment in batch mode with the period`, p.only_time_mismatch === '1' && p.data_inicio === from
          && p.data_fim === to && p.agenda_id === appointment && p.source_type === 'esus' && /^[0-9a-f-]{36}$/.test(p.request_id)
          && typeof p.csrf_token === 'string' && p.csrf_token.length > 0, JSON.stringify(p));
        check(`${name}: the batch is queued and said`, r.status === 202 && r.body.queued === true
          && (await page.textContent('#resendBatchMessage')) === 'Lote concluído: 1 reenvio(s) na fila, 0 dispensado(s).',
          `${r.status} ${JSON.stringify(r.body)} ${await page.textContent('#resendBatchMessage')}`);
      } finally {
        own.sql(`UPDATE public.wpp_integrations SET whatsapp_active = ${whatsapp === 'true'},
          esus_whatsapp_active = ${esusWhatsapp === 'true'} WHERE name = ${quoted}`);
      }
      await page.fill('#sisreg_data_fim', isoDay(new Date(today.getTime() + 40 * 86400000)));
      const wide = await sent(page, `${REMINDER}esus_aps_agenda_report`, () => page.click('#resendBatchRun'));
      await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.batch === 'ready');
      check(`${name}: a batch period too long is refused as the server says`, wide.status !== 200
        && wide.url.searchParams.get('data_fim') === isoDay(new Date(today.getTime() + 40 * 86400000))
        && (await page.textContent('#resendBatchMessage')) === (wide.body.message || wide.body.detail), await page.textContent('#resendBatchMessage'));
      await page.fill('#sisreg_data_fim', to);
    }],
    ['a unit of the send list carries its link token and sentence', async () => {
      await page.fill('#unitCnes', '7654322');
      await page.fill('#unitName', 'UBS do Link');
      await page.fill('#unitSiteToken', 'ubs-do-link');
      await page.fill('#unitMessage', 'Traga o cartão do SUS.');
      const added = await sent(page, `${REMINDER}agenda_units`, () => page.click('#unitSave'));
      const row = () => page.locator('#unitsRows tr', { hasText: '7654322' });
      await row().waitFor();
      const cells = async () => row().evaluate((tr) => [...tr.cells].map((c) => c.textContent));
      check(`${name}: the token and the sentence are sent and listed`, added.form.get('site_link_token') === 'ubs-do-link'
        && added.form.get('custom_message') === 'Traga o cartão do SUS.' && JSON.stringify((await cells()).slice(1, 5))
        === JSON.stringify(['7654322', 'UBS do Link', 'ubs-do-link', 'Traga o cartão do SUS.']), JSON.stringify(await cells()));
      await row().getByRole('button', { name: 'Editar' }).click();
      await page.fill('#unitMessage', 'Chegue 15 minutos antes.');
      const edited = await sent(page, `${REMINDER}agenda_units`, () => page.click('#unitSave'));
      await page.waitForFunction(() => [...document.querySelectorAll('#unitsRows tr')].some((tr) => tr.cells[4]?.textContent === 'Chegue 15 minutos antes.'));
      check(`${name}: Editar saves that unit's new sentence and keeps its token`, edited.form.get('id') !== '' && edited.form.get('id') !== null
        && edited.form.get('site_link_token') === 'ubs-do-link' && (await cells())[3] === 'ubs-do-link'
        && (await page.locator('#unitsRows tr', { hasText: '7654322' }).count()) === 1, JSON.stringify(Object.fromEntries(edited.form)));
      await sent(page, `${REMINDER}agenda_units`, () => row().locator('button.btn-outline-danger').click());
      await page.waitForFunction(() => ![...document.querySelectorAll('#unitsRows tr')].some((tr) => tr.cells[1]?.textContent === '7654322'));
    }],
    ['a unit location is picked from the PEC and edited', async () => {
      // The municipality's first unit: CNES 0001007, "UBS São João 1".
      // The answer to this search, not a late one of a unit typed before.
      const o = await sent(page, `${REMINDER}unit_options`, () => page.fill('#mapCnes', '000100'),
        (_, r) => new URL(r.url()).searchParams.get('q') === '000100');
      await page.waitForFunction(() => document.querySelector('#mapUnitOptions option[value="0001007"]'));
      check(`${name}: the typed CNES asks the PEC's units`, o.url.searchParams.get('q') === '000100' && o.status === 200
        && o.body.results.some((u) => u.cnes === '0001007' && u.nome === 'UBS São João 1'), `${o.url.search} ${JSON.stringify(o.body).slice(0, 200)}`);
      await page.fill('#mapCnes', '0001007');
      check(`${name}: picking a unit fills its name`, (await page.inputValue('#mapUnitName')) === 'UBS São João 1');
      await page.fill('#mapLink', 'https://maps.example.invalid/sao-joao-1');
      await page.fill('#mapCity', 'Recife');
      await page.fill('#mapUf', 'pe');
      const added = await sent(page, `${REMINDER}unit_maps`, () => page.click('#mapSave'), () => true);
      const row = () => page.locator('#mapsRows tr', { hasText: '0001007' });
      await row().waitFor();
      check(`${name}: the picked unit is saved`, added.form.get('id') === '' && added.form.get('nu_cnes') === '0001007'
        && added.form.get('unit_name') === 'UBS São João 1' && (await row().evaluate((tr) => tr.cells[2].textContent)) === 'Recife/PE',
        JSON.stringify(Object.fromEntries(added.form)));
      const id = await row().getAttribute('data-id');
      await row().getByRole('button', { name: 'Editar' }).click();
      await page.fill('#mapCity', 'Olinda');
      const edited = await sent(page, `${REMINDER}unit_maps`, () => page.click('#mapSave'), (b) => true);
      await page.waitForFunction(() => [...document.querySelectorAll('#mapsRows tr')].some((tr) => tr.cells[2]?.textContent === 'Olinda/PE'));
      check(`${name}: Editar saves that row`, edited.form.get('id') === id && edited.body.message === 'Unidade atualizada e habilitada para envio.'
        && (await page.locator('#mapsRows tr', { hasText: '0001007' }).count()) === 1, JSON.stringify(Object.fromEntries(edited.form)));
      await snap(page, 'lembretes-localizacao');
      await sent(page, `${REMINDER}unit_maps`, () => row().locator('button.btn-outline-danger').click(), () => true);
      await page.waitForFunction(() => ![...document.querySelectorAll('#mapsRows tr')].some((tr) => tr.cells[0]?.textContent === '0001007'));
      // The saved location put its unit on the send list, where it stays until removed there.
      const listed = page.locator('#unitsRows tr', { hasText: '0001007' });
      check(`${name}: the location's unit is on the send list`, (await listed.count()) === 1
        && (await listed.evaluate((tr) => tr.cells[0].textContent)) === 'Ambos');
      await sent(page, `${REMINDER}agenda_units`, () => listed.locator('button.btn-outline-danger').click(), () => true);
      await page.waitForFunction(() => ![...document.querySelectorAll('#unitsRows tr')].some((tr) => tr.cells[1]?.textContent === '0001007'));
    }],
    ...[
      ['status_rules', 'rulesForm', { ruleStatus: 'AGENDADO' }, 'rulesRows', 'status_text', 0],
      ['agenda_units', 'unitsForm', { unitCnes: '7654321', unitName: 'UBS da Lista' }, 'unitsRows', 'nu_cnes', 1],
      ['agenda_professionals', 'profForm', { profDocumento: '898001160660006', profNome: 'Profissional da Lista' }, 'profRows', 'documento', 1],
      ['unit_maps', 'mapsForm', { mapCnes: '7654321', mapUnitName: 'UBS da Lista', mapLink: 'https://maps.example.invalid/ubs',
        mapCity: 'Recife', mapUf: 'PE' }, 'mapsRows', 'nu_cnes', 0],
    ].map(([route, form, fields, rows, key, column]) => [`the ${form} adds and removes a row`, async () => {
      for (const [id, value] of Object.entries(fields)) await page.fill(`#${id}`, value);
      const value = Object.values(fields)[0];
      const added = await sent(page, `${REMINDER}${route}`, () => page.click(`#${form} button[type="submit"]`),
        () => true);
      await page.waitForFunction(([t, c, v]) => [...document.querySelectorAll(`#${t} tr`)].some((tr) => tr.cells[c]?.textContent === v),
        [rows, column, value]);
      check(`${name}: ${form} sends its fields and lists the row`, added.form.get('action') === 'save' && added.form.get(key) === value,
        JSON.stringify(Object.fromEntries(added.form)));
      const row = page.locator(`#${rows} tr`, { hasText: value });
      const removed = await sent(page, `${REMINDER}${route}`, () => row.locator('button.btn-outline-danger').click(), () => true);
      await page.waitForFunction(([t, c, v]) => ![...document.querySelectorAll(`#${t} tr`)].some((tr) => tr.cells[c]?.textContent === v),
        [rows, column, value]);
      check(`${name}: the row's button removes it`, removed.form.get('action') === 'delete', JSON.stringify(Object.fromEntries(removed.form)));
    }]),
  ]);
}

// ---- Agenda+ ------------------------------------------------------------------

const AGENDA = '/painel/agenda/';
const agMessage = (page, re) => page.waitForFunction((src) => new RegExp(src).test(document.getElementById('agMessage').textContent), re.source);
const agCells = (page, table) => page.$$eval(`#${table} tbody tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));

async function agendaPage(page, base, own) {
  const name = 'Agenda+';
  const service = 'Consulta do teste de controles';
  let vagas;
  let serviceId;
  let pedido;
  await runCases(page, name, [
    ['the slot ranges of the PEC are listed', async () => {
      vagas = await sent(page, `${AGENDA}vagas`, () => open(page, base, 'agenda'));
      await page.waitForFunction(() => document.querySelector('#agResumo [data-key="faixas"]'));
      await sleep(200);
      const faixas = await page.$$eval('#agFaixas tbody tr', (trs) => trs.length);
      const card = await page.textContent('#agResumo [data-key="faixas"] strong');
      check(`${name}: the ranges and their card are the answer's`, faixas === vagas.body.faixas.length && card === String(vagas.body.resumo.faixas),
        JSON.stringify([faixas, card]));
    }],
    ['Sincronizar reads the PEC agenda again', async () => {
      const r = await sent(page, `${AGENDA}sincronizar`, () => page.click('#agSync'));
      await agMessage(page, /^Agenda sincronizada: /);
      await page.waitForFunction(() => document.querySelectorAll('#agFaixas tbody tr').length > 0);
      check(`${name}: after the sync the PEC's ranges are listed`, (await page.$$('#agFaixas tbody tr')).length > 0);
      check(`${name}: the sync is answered and said`, r.status === 200
        && (await page.textContent('#agMessage')).startsWith(`Agenda sincronizada: ${r.body.inseridas} faixa(s) nova(s)`), await page.textContent('#agMessage'));
    }],
    ['the slot ranges are filtered and edited together', async () => {
      await page.waitForFunction(() => document.getElementById('agFiltroUnidade').options.length > 1);
      const all = (await page.$$('#agFaixas tbody tr')).length;
      const unit = await page.$eval('#agFiltroUnidade', (s) => s.options[1].value);
      const f = await sent(page, `${AGENDA}vagas`, () => page.selectOption('#agFiltroUnidade', unit));
      await page.waitForFunction((n) => document.querySelectorAll('#agFaixas tbody tr').length === n, f.body.faixas.length);
      const unitName = f.body.unidades.find((u) => String(u.id) === unit).nome;
      check(`${name}: the unit filter is sent and narrows the ranges`, f.url.searchParams.get('unidade') === unit && f.body.faixas.length > 0
        && f.body.faixas.length <= all && (await agCells(page, 'agFaixas')).every((c) => c[1] === unitName),
        `${f.url.search} ${f.body.faixas.length}`);
      const ids = f.body.faixas.slice(0, 2).map((x) => String(x.id));
      for (const id of ids) await page.check(`#agFaixas tr[data-faixa="${id}"] input`);
      await page.fill('#agLoteVagas', '4');
      await page.selectOption('#agLoteTipo', 'consulta');
      await page.fill('#agLoteEspecialidade', 'Clínica do teste');
      await page.fill('#agLoteObservacao', 'Ajuste em lote');
      await page.selectOption('#agLoteAtivo', '1');
      const until = isoDay(new Date(Date.now() + 90 * 86400000));
      await page.fill('#agLoteFim', until);
      const r = await sent(page, `${AGENDA}salvar`, () => page.click('#agLoteSalvar'));
      await agMessage(page, /faixa\(s\) alterada\(s\)\.$/);
      await page.waitForFunction(() => document.getElementById('agFaixasMarcadas').textContent.startsWith('Nenhuma'));
      const p = r.payload;
      check(`${name}: the marked ranges and the filled fields are sent`, JSON.stringify(p.ids.map(String)) === JSON.stringify(ids)
        && p.vagas === '4' && p.tipo === 'consulta' && p.especialidade === 'Clínica do teste' && p.observacao === 'Ajuste em lote'
        && p.ativo === '1' && p.vigencia_fim === until && !('vigencia_inicio' in p), JSON.stringify(p));
      const rows = (await agCells(page, 'agFaixas')).filter((c, i) => i < 2);
      check(`${name}: the change is said and shown on the ranges`, r.body.status === true && r.body.alteradas === ids.length
        && (await page.textContent('#agMessage')) === `${ids.length} faixa(s) alterada(s).`
        && rows.every((c) => c[7] === '4' && c[8] === 'Consulta' && c[9] === 'Clínica do teste' && c[10] === 'Sim'
          && c[14] === 'Ajuste em lote'), JSON.stringify(rows));
      await snap(page, 'agenda-faixas-lote');
      // Limpar clears the specialty, the note and both validity dates of the marked ranges.
      for (const id of ids) await page.check(`#agFaixas tr[data-faixa="${id}"] input`);
      for (const box of ['#agLoteLimparEspecialidade', '#agLoteLimparObservacao', '#agLoteLimparInicio', '#agLoteLimparFim']) {
        await page.check(box);
      }
      const c = await sent(page, `${AGENDA}salvar`, () => page.click('#agLoteSalvar'));
      await agMessage(page, /faixa\(s\) alterada\(s\)\.$/);
      await page.waitForFunction(() => document.getElementById('agFaixasMarcadas').textContent.startsWith('Nenhuma'));
      const q = c.payload;
      check(`${name}: Limpar sends the cleared fields empty and nothing else`, JSON.stringify(Object.keys(q).sort())
        === JSON.stringify(['base', 'especialidade', 'ids', 'observacao', 'vigencia_fim', 'vigencia_inicio'])
        && q.especialidade === '' && q.observacao === '' && q.vigencia_inicio === '' && q.vigencia_fim === '', JSON.stringify(q));
      const stored = own.sql(`SELECT string_agg(especialidade || '|' || observacao || '|' || (vigencia_inicio IS NULL) || '|'
        || (vigencia_fim IS NULL) || '|' || vagas, ',' ORDER BY id) FROM public.agenda_vaga WHERE id IN (${ids.map(Number).join(',')})`);
      check(`${name}: the cleared fields are empty in the ranges, the rest kept`, c.body.alteradas === ids.length
        && stored === ids.map(() => '||true|true|4').join(','), stored);
      const cleared = (await agCells(page, 'agFaixas')).filter((r, i) => i < 2);
      check(`${name}: the ranges show no specialty and no note`, cleared.every((r) => r[9] === '' && r[14] === '' && r[7] === '4'),
        JSON.stringify(cleared));
      check(`${name}: the form is ready for the next edit`, !(await page.isChecked('#agLoteLimparEspecialidade'))
        && !(await page.isDisabled('#agLoteEspecialidade')));
      // The request filters below offer the ranges' specialties: the specialty goes back.
      for (const id of ids) await page.check(`#agFaixas tr[data-faixa="${id}"] input`);
      await page.fill('#agLoteEspecialidade', 'Clínica do teste');
      await sent(page, `${AGENDA}salvar`, () => page.click('#agLoteSalvar'));
      await page.waitForFunction(() => document.getElementById('agFaixasMarcadas').textContent.startsWith('Nenhuma'));
      await sent(page, `${AGENDA}vagas`, () => page.selectOption('#agFiltroUnidade', ''));
      await page.waitForFunction((n) => document.querySelectorAll('#agFaixas tbody tr').length === n, all);
    }],
    ['the catalogue form adds a service', async () => {
      await page.click('#tabCatalogo');
      await page.fill('#agServicoNome', service);
      await page.selectOption('#agServicoSexo', 'feminino');
      await page.fill('#agServicoDescricao', 'Para quem precisa de uma consulta de rotina.');
      await page.fill('#agServicoOrdem', '3');
      await page.fill('#agServicoCboCodigo', '225142');
      await page.fill('#agServicoCboNome', 'Médico da estratégia de saúde da família');
      const r = await sent(page, `${AGENDA}servicos/salvar`, () => page.click('#agServicoSalvar'));
      await agMessage(page, /incluído no catálogo/);
      await page.waitForFunction((n) => document.getElementById('agServicos').textContent.includes(n), service);
      serviceId = r.body.servico.id;
      const row = (await agCells(page, 'agServicos')).find((c) => c[1] === service);
      check(`${name}: the service is sent and listed`, r.payload.nome === service && r.payload.sexo === 'feminino'
        && r.payload.descricao === 'Para quem precisa de uma consulta de rotina.' && r.payload.ordem === '3' && r.payload.cbo_codigo === '225142'
        && r.payload.ativo === 'true' && r.body.servico.descricao === r.payload.descricao && r.body.servico.ordem === 3
        && row && row[2] === '225142' && row[4] === '3', JSON.stringify([r.payload, row]));
    }],
    ['a professional gets a period of slots', async () => {
      await page.click('#tabProfissional');
      const prof = await page.$eval('#agProf', (s) => [...s.options].map((o) => o.value).find((v) => v));
      const loaded = await sent(page, `${AGENDA}profissional`, () => page.selectOption('#agProf', prof));
      await page.waitForFunction(() => document.querySelectorAll('#agProfFaixas input').length > 0);
      check(`${name}: the professional's ranges are listed`, loaded.url.searchParams.get('profissional') === prof
        && (await page.$$('#agProfFaixas input')).length === loaded.body.faixas.length, loaded.url.search);
      const from = isoDay(new Date(Date.now() + 2 * 86400000));
      const to = isoDay(new Date(Date.now() + 30 * 86400000));
      await page.check('#agProfFaixas input >> nth=0');
      await page.fill('#agBlocoInicio', from);
      await page.fill('#agBlocoFim', to);
      await page.fill('#agBlocoVagas', '3');
      await page.locator('#agBlocoServicos label', { hasText: service }).locator('input').check();
      await page.click('#agBlocoAdicionar');
      const blocks = await page.$$eval('#agBlocos li', (lis) => lis.length);
      const saved = await sent(page, `${AGENDA}configurar`, () => page.click('#agConfigurar'));
      await agMessage(page, /^Configuração salva: /);
      const last = saved.payload.blocos.at(-1);
      check(`${name}: the period is sent with its ranges, dates, slots and service`, blocks >= 1 && saved.status === 200
        && last.inicio === from && last.fim === to && String(last.vagas) === '3' && last.faixas.length === 1 && last.servicos.includes(serviceId),
        JSON.stringify([saved.status, saved.payload.blocos, saved.body]));
      await page.click('#tabVagas');
      await page.waitForFunction((n) => document.getElementById('agOferta').textContent.includes(n), service);
      check(`${name}: the published offer lists the period's service`, (await page.textContent('#agOferta')).includes(service));
    }],
    ['a service is edited, switched off and on again', async () => {
      await page.click('#tabCatalogo');
      const row = () => page.locator(`#agServicos tr[data-servico="${serviceId}"]`);
      await row().waitFor();
      await row().getByRole('button', { name: 'Editar' }).click();
      check(`${name}: Editar puts the service in the form`, (await page.inputValue('#agServicoNome')) === service
        && (await page.inputValue('#agServicoCboCodigo')) === '225142' && (await page.textContent('#agServicoSalvar')) === 'Salvar alterações');
      await page.fill('#agServicoDescricao', 'Consulta de rotina, com hora marcada.');
      const e = await sent(page, `${AGENDA}servicos/salvar`, () => page.click('#agServicoSalvar'));
      await agMessage(page, /atualizado no catálogo/);
      check(`${name}: the edit is sent for that service and stored`, String(e.payload.id) === String(serviceId)
        && e.body.servico.id === serviceId && e.body.servico.descricao === 'Consulta de rotina, com hora marcada.'
        && (await page.inputValue('#agServicoNome')) === '', JSON.stringify(e.payload));
      const off = await sent(page, `${AGENDA}servicos/salvar`, () => row().getByRole('button', { name: 'Desligar' }).click());
      await agMessage(page, /desligado/);
      await row().getByRole('button', { name: 'Religar' }).waitFor();
      check(`${name}: Desligar switches the service off`, off.payload.ativo === 'false' && String(off.payload.id) === String(serviceId)
        && off.body.servico.ativo === false && off.payload.nome === service && (await agCells(page, 'agServicos')).find((c) => c[1] === service)[7] === 'Não',
        JSON.stringify(off.payload));
      const on = await sent(page, `${AGENDA}servicos/salvar`, () => row().getByRole('button', { name: 'Religar' }).click());
      await agMessage(page, /religado/);
      check(`${name}: Religar switches it on again`, on.payload.ativo === 'true' && on.body.servico.ativo === true);
      const t = await sent(page, `${AGENDA}servicos`, () => page.selectOption('#agServicosTipo', 'procedimento'));
      await page.waitForFunction(() => document.getElementById('agServicosTipo').value === 'procedimento');
      await sleep(200);
      check(`${name}: the type filter lists that type only`, t.url.searchParams.get('tipo') === 'procedimento'
        && t.body.servicos.every((x) => x.tipo === 'procedimento') && !(await page.textContent('#agServicos')).includes(service), t.url.search);
      await sent(page, `${AGENDA}servicos`, () => page.selectOption('#agServicosTipo', ''));
    }],
    ['the SIGTAP search fills a procedure service', async () => {
      await page.fill('#agSigtapTermo', 'colo uterino');
      await page.selectOption('#agSigtapTipo', 'exame');
      const r = await sent(page, `${AGENDA}sigtap`, () => page.click('#agSigtapBuscar'));
      await agMessage(page, /procedimento\(s\) encontrado\(s\) no SIGTAP/);
      const proc = r.body.procedimentos.find((x) => x.codigo === '0201020033');
      check(`${name}: the term and use are sent and the procedures listed`, r.url.searchParams.get('q') === 'colo uterino'
        && r.url.searchParams.get('tipo') === 'exame' && proc && (await page.$$('#agSigtap tbody tr')).length === r.body.procedimentos.length,
        `${r.url.search} ${JSON.stringify(r.body.procedimentos).slice(0, 200)}`);
      await page.locator('#agSigtap tr[data-codigo="0201020033"]').getByRole('button', { name: 'Usar' }).click();
      check(`${name}: Usar fills the procedure and its limits`, (await page.inputValue('#agServicoTipo')) === 'procedimento'
        && (await page.inputValue('#agServicoSigtapCodigo')) === '0201020033' && (await page.inputValue('#agServicoNome')) === proc.nome
        && (await page.inputValue('#agServicoIdadeMin')) === String(proc.idade_minima) && (await page.inputValue('#agServicoIdadeMax')) === String(proc.idade_maxima)
        && (await page.inputValue('#agServicoSexo')) === proc.sexo && proc.sexo === 'feminino' && proc.idade_minima === 25);
      const saved = await sent(page, `${AGENDA}servicos/salvar`, () => page.click('#agServicoSalvar'));
      await agMessage(page, /incluído no catálogo/);
      check(`${name}: the procedure service is stored with its SIGTAP code`, saved.body.servico.sigtap_codigo === '0201020033'
        && saved.body.servico.tipo === 'procedimento' && saved.body.servico.idade_minima === 25
        && (await page.locator(`#agServicos tr[data-servico="${saved.body.servico.id}"]`).textContent()).includes('0201020033'), JSON.stringify(saved.body.servico));
    }],
    ['the CBOs with an agenda seed their consultations', async () => {
      await page.waitForFunction(() => document.querySelectorAll('#agCbos tbody input').length > 0);
      const cbo = await page.$eval('#agCbos tbody input', (i) => i.value);
      await page.check('#agCbos tbody input >> nth=0');
      const r = await sent(page, `${AGENDA}servicos/semear`, () => page.click('#agSemear'));
      await agMessage(page, /consulta\(s\) criada\(s\)/);
      check(`${name}: the marked CBO is sent and the seeding said`, JSON.stringify(r.payload.cbos) === JSON.stringify([cbo]) && r.body.status === true
        && r.body.criados + r.body.ja_existiam === 1
        && (await page.textContent('#agMessage')) === `${r.body.criados} consulta(s) criada(s) no catálogo; ${r.body.ja_existiam} já existia(m).`,
        JSON.stringify(r.body));
    }],
    ['the requests are filtered, refused and show their history', async () => {
      const [id, day, unit] = own.sql(`WITH c AS (INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento, sexo)
        VALUES ('_exemplo', 'hash-controles', '***.456.789-**', 'JOANA DO TESTE', DATE '1990-05-20', 'feminino') RETURNING id)
        INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, data_atendimento, hora_inicio, hora_fim, tipo,
        servico_nome, especialidade) SELECT '_exemplo', 'AG-CTRL-1', v.id, c.id, CURRENT_DATE + 7, v.hora_inicio, v.hora_fim, 'consulta',
        'Consulta do teste', 'Clínica do teste' FROM public.agenda_vaga v, c WHERE v.base = '_exemplo' AND v.pec_unidade_id IS NOT NULL
        ORDER BY v.id LIMIT 1
        RETURNING id || '|' || data_atendimento || '|' || (SELECT pec_unidade_id FROM public.agenda_vaga WHERE id = id_vaga)`).split('|');
      await sent(page, `${AGENDA}solicitacoes`, () => page.click('#tabPedidos'));
      await page.waitForFunction(() => document.getElementById('agPedEspecialidade').options.length > 1);
      await page.fill('#agPedInicio', day);
      await page.fill('#agPedFim', day);
      await page.selectOption('#agPedTipo', 'consulta');
      await page.selectOption('#agPedSituacao', 'solicitada');
      await page.selectOption('#agPedEspecialidade', 'Clínica do teste');
      await page.selectOption('#agPedUnidade', unit);
      const f = await sent(page, `${AGENDA}solicitacoes`, () => page.click('#agPedFiltrar'));
      await page.waitForFunction((n) => document.querySelectorAll('#agPedidos tbody tr').length === n, f.body.solicitacoes.length);
      const q = f.url.searchParams;
      check(`${name}: the period, type, state, unit and specialty are sent`, q.get('inicio') === day && q.get('fim') === day
        && q.get('tipo') === 'consulta' && q.get('situacao') === 'solicitada' && q.get('unidade') === unit
        && q.get('especialidade') === 'Clínica do teste', f.url.search);
      pedido = f.body.solicitacoes.find((x) => String(x.id) === id);
      check(`${name}: the filtered list holds the request`, pedido && f.body.solicitacoes.every((x) => x.situacao === 'solicitada' && x.tipo === 'consulta')
        && (await page.textContent('#agPedidos')).includes('AG-CTRL-1'), JSON.stringify(f.body.solicitacoes.map((x) => x.protocolo)));
      const row = page.locator(`#agPedidos tr[data-pedido="${id}"]`);
      await row.getByRole('button', { name: 'Recusar' }).click();
      await page.fill('#agRecusaTexto', 'Não há vaga nesta data; procure a unidade.');
      await sent(page, `${AGENDA}solicitacoes/recusar`, () => page.click('#agRecusaEnviar'));
      await agMessage(page, /^Pedido AG-CTRL-1 recusado\.$/);
      await page.waitForFunction((n) => !document.querySelector(`#agPedidos tr[data-pedido="${n}"]`), id);
      await page.selectOption('#agPedSituacao', 'recusada');
      const refused = await sent(page, `${AGENDA}solicitacoes`, () => page.click('#agPedFiltrar'));
      await page.locator(`#agPedidos tr[data-pedido="${id}"]`).waitFor();
      check(`${name}: the refused request leaves the pending list and shows among the refused`, refused.url.searchParams.get('situacao') === 'recusada'
        && refused.body.solicitacoes.every((x) => x.situacao === 'recusada') && refused.body.solicitacoes.some((x) => String(x.id) === id));
      const h = await sent(page, `${AGENDA}historico`, () => page.locator(`#agPedidos tr[data-pedido="${id}"]`).getByRole('button', { name: 'Histórico' }).click());
      await page.waitForFunction(() => !document.getElementById('agPedidoHistorico').hidden);
      const events = await page.$$eval('#agPedidoEventos > li strong', (ss) => ss.map((x) => x.textContent));
      check(`${name}: Histórico asks for the request's timeline and shows it`, h.url.searchParams.get('solicitacao') === id
        && h.body.eventos.length >= 2 && events.length === h.body.eventos.length
        && (await page.textContent('#agPedidoHistTitulo')) === 'Histórico do pedido AG-CTRL-1', JSON.stringify([h.url.search, events]));
      await snap(page, 'agenda-pedidos');
    }],
    ['the history lists the change and narrows by professional', async () => {
      const all = await sent(page, `${AGENDA}historico`, () => page.click('#tabHistorico'));
      await page.waitForFunction(() => document.querySelectorAll('#agHistorico > li').length > 0);
      check(`${name}: the history lists the changes`, (await page.$$('#agHistorico > li')).length === all.body.itens.length, String(all.body.itens.length));
      const prof = await page.$eval('#agHistProf', (s) => [...s.options].map((o) => o.value).find((v) => v));
      const one = await sent(page, `${AGENDA}historico`, () => page.selectOption('#agHistProf', prof));
      await sleep(200);
      check(`${name}: the professional's history is asked and shown`, one.url.searchParams.get('profissional') === prof
        && (await page.$$('#agHistorico > li')).length === one.body.itens.length, one.url.search);
      await sent(page, `${AGENDA}historico`, () => page.selectOption('#agHistProf', ''));
      const kind = await sent(page, `${AGENDA}historico`, () => page.selectOption('#agHistEntidade', 'servico'));
      await page.waitForFunction((n) => document.querySelectorAll('#agHistorico > li').length === n, kind.body.itens.length);
      check(`${name}: the kind of change narrows the history`, kind.url.searchParams.get('entidade') === 'servico' && kind.body.itens.length > 0
        && kind.body.itens.every((e) => e.entidade === 'servico') && kind.body.itens.length < all.body.itens.length + 1, kind.url.search);
      await sent(page, `${AGENDA}historico`, () => page.selectOption('#agHistEntidade', ''));
    }],
    ['the rule and the link are stored', async () => {
      await page.click('#tabRegras');
      await page.waitForFunction(() => document.getElementById('agLimite').value !== '');
      const limit = String(Number(await page.getAttribute('#agLimite', 'min')) + 1);
      await page.fill('#agLimite', limit);
      const r = await sent(page, `${AGENDA}regras/salvar`, () => page.click('#agRegrasSalvar'));
      await agMessage(page, /^Regra salva/);
      check(`${name}: the rule is sent and said`, String(r.payload.limite_pedidos_abertos) === limit
        && (await page.textContent('#agMessage')) === `Regra salva: até ${limit} pedido(s) em aberto por paciente.`, await page.textContent('#agMessage'));
      const made = await sent(page, `${AGENDA}link/gerar`, () => page.click('#agLinkGerar'));
      await agMessage(page, /^Link novo gerado/);
      check(`${name}: Gerar link novo shows the link`, made.status === 200 && (await page.textContent('#agLink')).endsWith(made.body.url),
        await page.textContent('#agLink'));
      await sent(page, `${AGENDA}link/revogar`, () => page.click('#agLinkRevogar'));
      await agMessage(page, /link\(s\) revogado\(s\)/);
      check(`${name}: Revogar link takes it away`, (await page.textContent('#agLink')) === 'Nenhum link ativo.');
    }],
    ['the catalogue deletes a service', async () => {
      await page.click('#tabCatalogo');
      await page.waitForFunction((n) => document.getElementById('agServicos').textContent.includes(n), service);
      const row = page.locator(`#agServicos tr[data-servico="${serviceId}"]`);
      const r = await sent(page, `${AGENDA}servicos/excluir`, () => row.getByRole('button', { name: 'Excluir' }).click());
      await agMessage(page, /excluído do catálogo|Não|não/);
      check(`${name}: Excluir is sent for the service and answered`, r.payload.id !== undefined && r.status < 500, JSON.stringify([r.status, r.body]));
    }],
  ]);
}

// ---- Usuários -----------------------------------------------------------------

const USERS = '/painel/users/list';
const userRows = (page) => page.$$eval('#usersListPanel tbody tr', (trs) => trs.filter((tr) => tr.cells.length > 1)
  .map((tr) => tr.cells[3].textContent));

async function usersPage(page, base) {
  const name = 'Usuários';
  const login = `controles${process.pid % 10000}`;
  let first;
  await runCases(page, name, [
    ['the page lists the client\'s users', async () => {
      first = await sent(page, USERS, () => open(page, base, 'users'));
      await sleep(200);
      const rows = await userRows(page);
      check(`${name}: the list is the answer's`, rows.length === first.body.data.length && rows.includes('gestora'), JSON.stringify(rows));
    }],
    ['the form registers a user', async () => {
      await page.fill('#new_nome', 'Usuária dos Controles');
      await page.fill('#new_cpf', '52998224725');
      await page.fill('#new_login', login);
      await page.fill('#new_senha', 'Senha-dos-controles-1');
      const perfil = page.locator('#usersNewForm select[name="id_perfil"]');
      if (await perfil.count()) await perfil.selectOption({ index: (await perfil.locator('option').count()) - 1 });
      // The manager's own client's pages are offered; one is granted on creation.
      const box = page.locator('#usersNewPages input.page-checkbox').first();
      await box.waitFor();
      const field = await box.getAttribute('name');
      await box.check();
      check(`${name}: the pages of the client are offered and counted`, /_\d+$/.test(field)
        && /^1 de \d+ páginas?$/.test(await page.textContent('#usersNewPages [data-page-count]')), field);
      const [post, listed] = await Promise.all([page.waitForRequest((r) => new URL(r.url()).pathname.endsWith('/api/new_user')),
        sent(page, USERS, () => page.click('#usersCreate'))]);
      check(`${name}: the page chosen is posted with the new user`, new URLSearchParams(post.postData() ?? '').has(field), field);
      await sleep(200);
      check(`${name}: the new user is listed`, (await userRows(page)).includes(login) && listed.body.recordsFiltered === first.body.recordsFiltered + 1,
        JSON.stringify([await userRows(page), (await page.textContent('body')).match(/(Usuário|CPF|Login)[^\n]{0,80}/)?.[0]]));
    }],
    ['the search box narrows the list', async () => {
      await page.fill('#usersSearch', login);
      const r = await sent(page, USERS, () => page.click('#usersFilters button[type="submit"]'));
      await sleep(200);
      check(`${name}: the search is sent and finds the user alone`, r.url.searchParams.get('search[value]') === login
        && JSON.stringify(await userRows(page)) === JSON.stringify([login]), JSON.stringify(await userRows(page)));
      const all = await sent(page, USERS, () => page.click('#usersClear'));
      await sleep(200);
      check(`${name}: Limpar lists everyone again`, all.url.searchParams.get('search[value]') === ''
        && (await userRows(page)).length === first.body.data.length + 1, String((await userRows(page)).length));
    }],
    ['a header orders the users', async () => {
      const r = await sent(page, USERS, () => page.click('#tabela_filtro th[data-order="4"]'));
      await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="4"]').getAttribute('aria-sort') === 'ascending');
      const logins = await userRows(page);
      check(`${name}: Login orders by login`, r.url.searchParams.get('order[0][column]') === '4' && r.url.searchParams.get('order[0][dir]') === 'asc'
        && JSON.stringify(logins) === JSON.stringify(r.body.data.map((u) => u.login_usuario)) && logins.includes(login), JSON.stringify(logins));
      const d = await sent(page, USERS, () => page.click('#tabela_filtro th[data-order="4"]'));
      await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="4"]').getAttribute('aria-sort') === 'descending');
      const back = await userRows(page);
      check(`${name}: a second click turns the order`, d.url.searchParams.get('order[0][dir]') === 'desc'
        && (r.body.recordsFiltered > 25 || JSON.stringify(back) === JSON.stringify([...logins].reverse())), JSON.stringify(back));
      await snap(page, 'usuarios-ordem');
    }],
    ['the row\'s delete button removes the user', async () => {
      const row = page.locator('#usersListPanel tbody tr', { hasText: login });
      page.once('dialog', (d) => d.accept());
      const listed = await sent(page, USERS, () => row.locator('button[data-user-action="delete"]').click());
      await sleep(200);
      check(`${name}: the user is gone`, !(await userRows(page)).includes(login) && listed.body.recordsFiltered === first.body.recordsFiltered,
        JSON.stringify(await userRows(page)));
    }],
  ]);
}

// ---- Auditoria ------------------------------------------------------------------

const auditRows = (page) => page.$$eval('#ulogEvents tbody tr', (trs) => trs.filter((tr) => tr.cells.length > 2)
  .map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
const auditTotal = async (page) => Number((await page.textContent('#ulogEvents .rp-delta')).split(' de ').pop().replace(/\D/g, ''));

async function auditPage(page, base) {
  const name = 'Auditoria';
  const apply = async () => {
    await Promise.all([page.waitForNavigation(), page.click('#ulogFilters button[type="submit"]')]);
  };
  let total;
  await runCases(page, name, [
    ['the page lists the events', async () => {
      await open(page, base, 'log_users');
      total = await auditTotal(page);
      check(`${name}: events are listed`, total > 0 && (await auditRows(page)).length > 0, String(total));
    }],
    ['the action select narrows the events', async () => {
      const [value, label] = await page.$eval('#ulogFilters select[name="acao"]', (s) => {
        const o = [...s.options].find((x) => x.value && x.value === 'login_sucesso') ?? [...s.options].find((x) => x.value);
        return [o.value, o.textContent.trim()];
      });
      await page.selectOption('#ulogFilters select[name="acao"]', value);
      await apply();
      const rows = await auditRows(page);
      check(`${name}: the action is in the address and every event is of it`, new URL(page.url()).searchParams.get('acao') === value
        && rows.length > 0 && rows.every((r) => r[1].includes(label)) && (await auditTotal(page)) < total,
        JSON.stringify([label, rows.slice(0, 2).map((r) => r[1])]));
      await page.selectOption('#ulogFilters select[name="acao"]', '');
    }],
    ['the user select narrows the events', async () => {
      const value = await page.$eval('#ulogFilters select[name="usuario"]', (s) => [...s.options].find((o) => /gestora/.test(o.textContent + o.value))?.value);
      await page.selectOption('#ulogFilters select[name="usuario"]', value);
      await apply();
      const rows = await auditRows(page);
      check(`${name}: every event is of the user chosen`, new URL(page.url()).searchParams.get('usuario') === value
        && rows.length > 0 && rows.every((r) => /gestora|Gestora/.test(r[2])), JSON.stringify(rows.slice(0, 2).map((r) => r[2])));
      await page.selectOption('#ulogFilters select[name="usuario"]', '');
    }],
    ['the search box narrows the events', async () => {
      const before = await auditRows(page);
      // The module column shows the page key with spaces; the search matches the key as recorded.
      const term = (before.map((r) => r[4]).find((m) => m && m !== '—' && m !== '-') ?? 'gestora').replace(/ /g, '_');
      await page.fill('#ulogFilters input[name="q"]', term);
      await apply();
      const rows = await auditRows(page);
      check(`${name}: the term is in the address and in every event`, new URL(page.url()).searchParams.get('q') === term
        && rows.length > 0 && rows.every((r) => r.join(' ').replace(/ /g, '_').toLowerCase().includes(term.toLowerCase())),
        JSON.stringify([term, before.slice(0, 3), rows.slice(0, 2)]));
      await page.fill('#ulogFilters input[name="q"]', '');
    }],
    ['the page size and the pager', async () => {
      const size = await page.$eval('#ulogFilters select[name="por_pagina"]', (s) => s.options[0].value);
      await page.selectOption('#ulogFilters select[name="por_pagina"]', size);
      await apply();
      const rows = await auditRows(page);
      check(`${name}: the page holds the size chosen`, rows.length === Math.min(Number(size), await auditTotal(page)), `${rows.length} of ${size}`);
      const next = page.locator('#ulogEvents a[aria-label="Próxima página"]');
      if (!(await next.count())) return;
      await Promise.all([page.waitForNavigation(), next.click()]);
      check(`${name}: Próxima página opens page 2 with the same filters`, new URL(page.url()).searchParams.get('pagina') === '2'
        && new URL(page.url()).searchParams.get('por_pagina') === size && (await page.textContent('.rp-pager-status')).includes('Página 2'),
        page.url());
    }],
  ]);
}

// ---- Acompanhamento de cargas (global administrator) ----------------------------

const BOARD = '/painel/quorvel_cargas/';

async function loadBoardPage(page, base) {
  const name = 'Acompanhamento de cargas';
  await runCases(page, name, [
    ['the board lists the clients and their runs', async () => {
      const r = await sent(page, `${BOARD}index`, () => open(page, base, 'quorvel_cargas'));
      await page.waitForFunction(() => document.getElementById('quorvelCargas').dataset.quorvelState === 'ready');
      const rows = await page.$$eval('#quorvelClientRows tr[data-quorvel-task]', (trs) => trs.length);
      const clients = await page.$$eval('#quorvelClientRows tr[data-quorvel-task]',
        (trs) => new Set(trs.map((tr) => tr.dataset.quorvelClient)).size);
      check(`${name}: the clients of the answer are listed and counted`, rows > 0 && rows === r.body.client_count
        && (await page.textContent('#quorvelClientCount')) === String(clients)
        && (await page.textContent('#quorvelRowCount')) === String(rows), `${rows} ${clients} ${Object.keys(r.body)}`);
    }],
    ['the current period form stores a period and the old one back', async () => {
      const original = await page.inputValue('#quorvelConfigQuad');
      const other = await page.$eval('#quorvelConfigQuad', (s) => [...s.options].map((o) => o.value).find((v) => v !== s.value));
      await page.selectOption('#quorvelConfigQuad', other);
      const r = await sent(page, `${BOARD}config`, () => page.click('#quorvelConfigSave'));
      await page.waitForFunction(() => document.getElementById('quorvelConfigResult').textContent !== '');
      check(`${name}: the period is sent and stored`, r.payload.key === 'current_quad' && r.payload.value === other && r.status === 200
        && (await page.textContent('#quorvelConfigResult')) === (r.body.message || 'Salvo.'), JSON.stringify([r.payload, r.body]));
      await page.selectOption('#quorvelConfigQuad', original);
      const back = await sent(page, `${BOARD}config`, () => page.click('#quorvelConfigSave'));
      check(`${name}: the former period is back`, back.payload.value === original && back.status === 200, JSON.stringify(back.body));
      await page.selectOption('#quorvelConfigKey', 'current_vigencia');
      check(`${name}: the setting select shows the PBF period's field`, await page.isVisible('#quorvelConfigVigencia')
        && await page.isHidden('#quorvelConfigQuad'));
      const vig = await sent(page, `${BOARD}config`, () => page.click('#quorvelConfigSave'));
      check(`${name}: the PBF period is sent from its own field`, vig.payload.key === 'current_vigencia'
        && vig.payload.value === (await page.inputValue('#quorvelConfigVigencia')) && vig.status === 200, JSON.stringify(vig.payload));
      await page.selectOption('#quorvelConfigKey', 'current_quad');
    }],
    ['Disparar sends the chosen load and says the answer', async () => {
      const task = await page.$eval('#manualTask', (s) => [...s.options].map((o) => o.value).find((v) => v === 'lotacoes_ativas') ?? s.value);
      await page.selectOption('#manualTask', task);
      const client = await page.$eval('#manualBase', (s) => [...s.options].map((o) => o.value).find((v) => /exemplo/.test(v)) ?? s.value);
      await page.selectOption('#manualBase', client);
      const r = await sent(page, `${BOARD}manual`, () => page.click('#manualGenerationButton'));
      await page.waitForFunction(() => document.getElementById('quorvelManualResult').textContent !== 'Enviando...');
      const said = await page.textContent('#quorvelManualResult');
      check(`${name}: the task and client are sent`, r.payload.task === task && r.payload.base === client, JSON.stringify(r.payload));
      check(`${name}: the answer is said`, said.startsWith(r.body.message || (r.status < 400 ? 'Disparo enviado.' : 'Disparo recusado.')),
        JSON.stringify([r.status, r.body, said]));
    }],
    ['Disparar sends the whole quadrimestre, the page size and the timeout of an indicator load', async () => {
      await page.selectOption('#manualTask', 'orvalis360');
      await page.check('#manualForceFullQuad');
      await page.fill('#manualLimit', '250');
      await page.fill('#manualTimeout', '90');
      const r = await sent(page, `${BOARD}manual`, () => page.click('#manualGenerationButton'));
      await page.waitForFunction(() => document.getElementById('quorvelManualResult').textContent !== 'Enviando...');
      check(`${name}: the load options are sent`, r.payload.task === 'orvalis360' && r.payload.force_full_quad === true
        && r.payload.limit === 250 && r.payload.timeout === 90 && /^Q[1-3]\.\d{4}$/.test(r.payload.quad), JSON.stringify(r.payload));
      check(`${name}: the answer is said`, (await page.textContent('#quorvelManualResult'))
        .startsWith(r.body.message || (r.status < 400 ? 'Disparo enviado.' : 'Disparo recusado.')), JSON.stringify([r.status, r.body]));
      await page.selectOption('#manualTask', 'lotacoes_ativas');
      check(`${name}: a load without quadrimestre leaves the options off`, await page.isDisabled('#manualForceFullQuad')
        && await page.isDisabled('#manualTimeout') && await page.isDisabled('#manualLimit') && !(await page.isChecked('#manualForceFullQuad')));
      await snap(page, 'cargas-opcoes');
    }],
    ['Truncar of an indicator quadrimestre says how its closed months come back', async () => {
      await page.selectOption('#truncateTask', 'orvalis360');
      let question = '';
      page.once('dialog', (d) => { question = d.message(); d.dismiss(); });
      await page.click('#truncateButton');
      check(`${name}: the confirmation says the closed months come back only with the whole quadrimestre`,
        question.includes('Os meses já fechados do quadrimestre só voltam com um disparo manual que marque "Recarregar o quadrimestre inteiro"'),
        question);
    }],
    ['Truncar asks first and sends nothing when refused', async () => {
      await page.selectOption('#truncateBase', 'Todos');
      await page.selectOption('#truncateTask', 'producao');
      const year = await page.inputValue('#truncatePeriod');
      let asked = false;
      let question = '';
      const watch = (r) => { if (new URL(r.url()).pathname === `${BOARD}truncate`) asked = true; };
      page.on('request', watch);
      page.once('dialog', (d) => { question = d.message(); d.dismiss(); });
      await page.click('#truncateButton');
      await sleep(300);
      page.off('request', watch);
      check(`${name}: the confirmation names the task, the year and every client`, question.includes('Produção de ' + year)
        && question.includes('todos os clientes aptos'), question);
      check(`${name}: a refused confirmation truncates nothing`, !asked && (await page.textContent('#quorvelTruncateResult')) === '');
    }],
    ['Truncar sends the task, the period and the client and says the answer', async () => {
      const client = await page.$eval('#truncateBase', (s) => [...s.options].map((o) => o.value).find((v) => /exemplo/.test(v)) ?? s.options[0].value);
      await page.selectOption('#truncateBase', client);
      await page.selectOption('#truncateTask', 'pbf_saude');
      const vigencia = await page.inputValue('#truncatePeriod');
      check(`${name}: the PBF task offers the periods of PBF`, (await page.textContent('#truncatePeriodLabel')) === 'Vigência'
        && /^\d{6}$/.test(vigencia) && await page.isDisabled('#truncateReport'), vigencia);
      let question = '';
      page.once('dialog', (d) => { question = d.message(); d.accept(); });
      const r = await sent(page, `${BOARD}truncate`, () => page.click('#truncateButton'));
      await page.waitForFunction(() => !['', 'Truncando...'].includes(document.getElementById('quorvelTruncateResult').textContent));
      const said = await page.textContent('#quorvelTruncateResult');
      check(`${name}: the confirmation names the one client`, question.includes('do cliente ') && question.includes(client), question);
      check(`${name}: the truncation carries the form's values`, r.payload.task === 'pbf_saude' && r.payload.base === client
        && r.payload.vigencia === vigencia && !('quad' in r.payload) && !('report' in r.payload), JSON.stringify(r.payload));
      check(`${name}: the truncation is done and said`, r.status === 200 && r.body.status === true && said.startsWith(r.body.message)
        && r.body.message.startsWith('Truncagem PBF concluída para 1 cliente(s). '), JSON.stringify([r.status, r.body, said]));
    }],
  ]);
}

// ---- Clientes (global administrator) -------------------------------------------

const CLIENT_USERS = '/painel/clientes/client_users';
const clientUserRows = (page) => page.$$eval('#clientUsersTable tbody tr', (trs) => trs.filter((tr) => tr.cells.length > 1)
  .map((tr) => [...tr.cells].map((c) => c.textContent.trim())));

async function clientsPage(page, base) {
  const name = 'Clientes';
  let first;
  await runCases(page, name, [
    ['Usuários opens the table of the client\'s users', async () => {
      await open(page, base, 'clientes');
      const row = page.locator('#tabela_filtro tbody tr', { hasText: 'exemplo' }).first();
      await row.waitFor();
      first = await sent(page, CLIENT_USERS, () => row.locator('[data-client-action=users]').click());
      await page.waitForFunction(() => document.querySelector('#clientUsersTable tbody tr') !== null);
      const rows = await clientUserRows(page);
      check(`${name}: the client's id is asked for`, Number(first.url.searchParams.get('id_cliente')) > 0
        && first.url.searchParams.get('order[0][column]') === '0' && first.status === 200, first.url.search);
      check(`${name}: the table shows the client's users`, rows.length === first.body.data.length && rows.some((r) => r[3] === 'gestora')
        && (await page.textContent('#clientUsersCount')).endsWith(`de ${first.body.recordsFiltered} usuários`)
        && await page.isVisible('#clientUsersPanel'), JSON.stringify(rows.slice(0, 3)));
      check(`${name}: each user shows the masked CPF, the profile and the state`, rows.every((r) => r[1] === '' || /^\*\*\*\.\d{3}\.\d{3}-\*\*$/.test(r[1]))
        && rows.every((r) => ['Ativo', 'Inativo'].includes(r[5])) && first.body.data.every((u, i) => rows[i][2] === u.perfil),
      JSON.stringify(rows.slice(0, 3)));
    }],
    ['the search box narrows the client\'s users', async () => {
      await page.fill('#clientUsersSearch', 'gestora');
      const r = await sent(page, CLIENT_USERS, () => page.click('#clientUsersSearchForm button[type="submit"]'));
      await page.waitForFunction((n) => document.querySelectorAll('#clientUsersTable tbody tr').length === n, Math.max(1, r.body.data.length));
      const rows = await clientUserRows(page);
      check(`${name}: the search is sent and the list narrows to it`, r.url.searchParams.get('search[value]') === 'gestora'
        && rows.length >= 1 && rows.length <= first.body.data.length && rows.some((x) => x[3] === 'gestora')
        && rows.every((x) => x.join(' ').toLowerCase().includes('gestora')), JSON.stringify(rows));
      await page.fill('#clientUsersSearch', '');
      await sent(page, CLIENT_USERS, () => page.click('#clientUsersSearchForm button[type="submit"]'));
    }],
    ['a header orders the client\'s users', async () => {
      const r = await sent(page, CLIENT_USERS, () => page.click('#clientUsersTable th[data-order="3"]'));
      await page.waitForFunction(() => document.querySelector('#clientUsersTable th[data-order="3"]').getAttribute('aria-sort') === 'ascending');
      const logins = (await clientUserRows(page)).map((x) => x[3]);
      check(`${name}: Login orders by login`, r.url.searchParams.get('order[0][column]') === '3' && r.url.searchParams.get('order[0][dir]') === 'asc'
        && JSON.stringify(logins) === JSON.stringify(r.body.data.map((u) => u.login_usuario)), JSON.stringify(logins));
      const d = await sent(page, CLIENT_USERS, () => page.click('#clientUsersTable th[data-order="3"]'));
      await page.waitForFunction(() => document.querySelector('#clientUsersTable th[data-order="3"]').getAttribute('aria-sort') === 'descending');
      const back = (await clientUserRows(page)).map((x) => x[3]);
      // One page holds them all: the descending list is the ascending one turned round.
      check(`${name}: a second click turns the order`, d.url.searchParams.get('order[0][dir]') === 'desc'
        && (r.body.recordsFiltered > 10 || JSON.stringify(back) === JSON.stringify([...logins].reverse())), JSON.stringify(back));
      await snap(page, 'clientes-usuarios');
    }],
    ['a header orders the clients', async () => {
      const r = await sent(page, '/painel/clientes/list', () => page.click('#tabela_filtro th[data-order="1"]'));
      await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="1"]').getAttribute('aria-sort') === 'ascending');
      const bases = () => page.$$eval('#tabela_filtro tbody tr td:nth-child(2) code', (cs) => cs.map((c) => c.textContent));
      const up = await bases();
      check(`${name}: Base orders the clients by base`, r.url.searchParams.get('order[0][column]') === '1'
        && r.url.searchParams.get('order[0][dir]') === 'asc' && JSON.stringify(up) === JSON.stringify(r.body.data.map((c) => c.base))
        && up.length > 1, JSON.stringify(up));
      const d = await sent(page, '/painel/clientes/list', () => page.click('#tabela_filtro th[data-order="1"]'));
      await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="1"]').getAttribute('aria-sort') === 'descending');
      check(`${name}: a second click turns the order`, d.url.searchParams.get('order[0][dir]') === 'desc'
        && (r.body.recordsFiltered > 20 || JSON.stringify(await bases()) === JSON.stringify([...up].reverse())), JSON.stringify(await bases()));
      await snap(page, 'clientes-ordem');
    }],
    ['Testar configuração checks the typed Power BI values', async () => {
      const row = page.locator('#tabela_filtro tbody tr', { hasText: 'exemplo' }).first();
      await row.locator('[data-client-action=powerbi]').click();
      await page.waitForFunction(() => document.getElementById('powerbiState').textContent !== 'Lendo as configurações…');
      await page.fill('#powerbiTenant', 'tenant-controles');
      await page.fill('#powerbiClientId', 'aplicativo-controles');
      await page.fill('#powerbiGroup', 'workspace-controles');
      if (!(await page.locator('#powerbiReports tbody tr').count())) await page.click('#powerbiAddReport');
      await page.fill('#powerbiReports tbody tr:first-child input[name="report_ids[]"]', 'relatorio-controles');
      // No secret typed: the test stops before any outside call and says what is missing.
      const r = await sent(page, '/api/powerbi/test-config', () => page.click('#powerbiTest'));
      await page.waitForFunction(() => document.getElementById('powerbiTestAzure').textContent !== 'Testando…');
      check(`${name}: the typed values go to the test`, r.form.get('locatario_id') === 'tenant-controles'
        && r.form.get('client_id') === 'aplicativo-controles' && r.form.get('group_id') === 'workspace-controles'
        && r.form.get('report_id') === 'relatorio-controles' && r.form.get('client_secret') === '' && r.form.get('base') !== '', r.raw);
      check(`${name}: the test's two messages are shown`, r.status === 200 && r.body.status === false
        && (await page.textContent('#powerbiTestAzure')) === 'Preencha as credenciais Azure.'
        && (await page.textContent('#powerbiTestEmbed')) === r.body.embed_message
        && (await page.getAttribute('#powerbiTestResult', 'data-ok')) === 'false', JSON.stringify(r.body));
      await snap(page, 'clientes-powerbi-teste');
    }],
    ['Regenerar token do webhook gives and shows a new token', async () => {
      const row = page.locator('#tabela_filtro tbody tr', { hasText: 'exemplo' }).first();
      await row.locator('[data-client-action=connections]').click();
      await page.waitForFunction(() => ['ready', 'error'].includes(document.getElementById('clientConnections').dataset.state));
      const before = await page.inputValue('#connWebhookToken');
      let question = '';
      page.once('dialog', (d) => { question = d.message(); d.accept(); });
      const [req] = await Promise.all([
        page.waitForRequest((q) => new URL(q.url()).pathname === '/painel/clientes/webhook_config/regenerate'),
        page.click('#connWebhookRegenerate'),
      ]);
      const body = await (await req.response()).json();
      await page.waitForFunction((t) => document.getElementById('connWebhookToken').value !== t, before);
      check(`${name}: the regeneration is confirmed and carries the form token`, question.startsWith('Regenerar o token')
        && (req.headers()['x-csrf-token'] ?? '') !== '', JSON.stringify(req.headers()));
      check(`${name}: the new token is shown with its message`, body.status === true && /^[A-Za-z0-9_-]{43}$/.test(body.verify_token)
        && body.verify_token !== before && (await page.inputValue('#connWebhookToken')) === body.verify_token
        && (await page.textContent('#connResult')) === body.message, JSON.stringify(body));
    }],
  ]);
}

// ---- BPA-I and RAAS ---------------------------------------------------------------

// A field of a multipart form body as the page sent it.
const multipartField = (raw, name) => (new RegExp(`name="${name}"\r\n\r\n([^\r]*)\r\n`).exec(raw) ?? [])[1];

const SIA_PAGES = [
  { name: 'BPA-I', config: 'bpai', route: '/painel/bpai/save_config', prefix: 'bpai', ano: 'bpaAno', mes: 'bpaMes', unit: 'bpaiUnidade',
    fields: { nome_orgao_origem: 'Secretaria de Saúde', sigla_orgao_origem: 'SMS', cgccpf: '11222333000181', nome_orgao_destino: 'Secretaria Estadual',
      versao_sistema: 'Q1' } },
  { name: 'RAAS', config: 'raas', route: '/gerar-raas', prefix: 'raas', ano: 'raasAno', mes: 'raasMes', unit: 'raasUnidade',
    fields: { nome_orgao_origem: 'Secretaria de Saúde', sigla_orgao_origem: 'SMS', cgccpf: '11222333000181', nome_orgao_destino: 'Secretaria Estadual',
      uf_codigo: 'PE', versao_sistema: 'Q1', cobertura_esf: 'S', cnes_esf: '1234567', uso_drogas: 'S', tipo_droga: 'A1' } },
];

// The request of a page action (the multipart `action` field) and its answer.
async function siaSent(page, route, action, act) {
  const matches = (r) => new URL(r.url()).pathname === route && multipartField(r.postData() ?? '', 'action') === action;
  const [req] = await Promise.all([page.waitForRequest(matches, { timeout: 60000 }), act()]);
  const resp = await req.response();
  let body = null;
  try { body = await resp.json(); } catch { body = null; }
  return { raw: req.postData() ?? '', status: resp.status(), body };
}

const datalist = (page, id) => page.$$eval(`#${id}Opcoes option`, (os) => os.map((o) => o.value)).catch(() => []);
const waitDatalist = (page, id) => page.waitForFunction((i) => document.querySelectorAll(`#${i}Opcoes option`).length > 0, id, { timeout: 60000 });
// The procedure codes of the BPA-I lines of a file (columns 50-59 of each line after the header).
const bpaLineCodes = (b64) => Buffer.from(b64 || '', 'base64').toString('latin1').split('\r\n').slice(1).filter(Boolean)
  .map((l) => l.slice(49, 59));
const psqlRows = (uri, sql) => execFileSync('psql', [uri, '-X', '-q', '-t', '-A', '-F', '\t', '-c', sql], { encoding: 'utf8' })
  .split('\n').filter(Boolean).map((l) => l.split('\t'));

// What the BPA-I cases leave for the RAAS ones: the month, the unit and one attendance of it.
const siaShared = {};

// A complete month (the synthetic history ends yesterday) and a unit of the municipality with
// production in it, and the catalogue package of that month.
async function siaPrepare(page, sia, env) {
  if (!siaShared.cmp) {
    // Of the last three complete months, the unit and month with the most patients that have two
    // RAAS actions or more (so a RAAS sheet holds several actions), then the most production.
    const d = new Date();
    d.setDate(1);
    const meses = [];
    for (let i = 0; i < 3; i++) {
      d.setMonth(d.getMonth() - 1);
      meses.push(`${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}`);
    }
    const cnes = await page.$eval(`#${sia.unit}`, (s) => [...s.options].map((o) => o.textContent.split(' - ')[0]).filter((c) => /^\d+$/.test(c)));
    const [unit] = psqlRows(env.pecUri, `SELECT nu_cnes, id, cmp FROM (
        SELECT du.nu_cnes, du.co_seq_dim_unidade_saude AS id, (p.co_dim_tempo / 100)::TEXT AS cmp, p.co_fat_cidadao_pec,
               COUNT(DISTINCT pr.co_proced || ':' || p.co_dim_tempo) FILTER (WHERE pr.co_proced IN ('0301010072', '0301080014')) AS raas,
               COUNT(*) AS linhas
        FROM tb_fat_proced_atend_proced p
        JOIN tb_dim_unidade_saude du ON du.co_seq_dim_unidade_saude = p.co_dim_unidade_saude
        JOIN tb_dim_procedimento pr ON pr.co_seq_dim_procedimento = p.co_dim_procedimento
        WHERE p.co_dim_tempo BETWEEN ${meses[2]}01 AND ${meses[0]}31 AND p.co_fat_cidadao_pec IS NOT NULL
          AND pr.co_proced IN ('0301010072', '0301010048', '0301080014') AND du.nu_cnes IN (${cnes.map((c) => `'${c}'`).join(', ') || "''"})
        GROUP BY 1, 2, 3, 4) x
      GROUP BY 1, 2, 3 ORDER BY COUNT(*) FILTER (WHERE raas >= 2) DESC, SUM(linhas) DESC, 1, 3 LIMIT 1`);
    const cmp = unit[2];
    const ano = cmp.slice(0, 4);
    const mes = String(Number(cmp.slice(4)));
    const pacote = path.join(env.work, `BDSIA${cmp}a.exe`);
    execFileSync(env.seed, ['--bdsia', pacote, cmp]);
    Object.assign(siaShared, { ano, mes, cmp, cnes: unit[0], unidadeId: unit[1], pacote });
  }
  return siaShared;
}

// The cases both pages share: the typed unit search and the month's catalogue, sent through the page.
function siaCommonCases(page, sia, env) {
  const { name, prefix } = sia;
  return [
    ['the unit search narrows the unit list to the typed CNES', async () => {
      const { cnes } = await siaPrepare(page, sia, env);
      const r = await siaSent(page, sia.route, 'search_unidades', () => page.fill(`#${prefix}UnidadeBusca`, cnes));
      await page.waitForFunction(([id, c]) => { const o = document.getElementById(id).options; return o.length === 1 && o[0].textContent.startsWith(c); },
        [sia.unit, cnes], { timeout: 60000 });
      check(`${name}: the typed text is sent`, multipartField(r.raw, 'q') === cnes && r.body.status === true, JSON.stringify(r.body).slice(0, 300));
      check(`${name}: the list holds the unit found`, r.body.unidades.length === 1 && r.body.unidades[0].cnes === cnes
        && (await page.inputValue(`#${sia.unit}`)) === String(r.body.unidades[0].id), JSON.stringify(r.body.unidades));
    }],
    ['the month\'s catalogue is uploaded', async () => {
      const { ano, mes, pacote } = await siaPrepare(page, sia, env);
      await page.fill(`#${sia.ano}`, ano);
      await page.selectOption(`#${sia.mes}`, mes);
      await page.setInputFiles(`#${prefix}Pacote`, pacote);
      await page.click(`#${prefix}CatalogoEnviar`);
      await page.waitForFunction((id) => document.getElementById(id).textContent.startsWith('Catalogo do SIA atualizado'), `${prefix}CatalogoMsg`,
        { timeout: 60000 });
      check(`${name}: the catalogue of the month is published`, true);
    }],
  ];
}

async function bpaiCases(page, sia, env) {
  const name = sia.name;
  const R = sia.route;
  const gerar = async () => {
    const r = await siaSent(page, R, 'gerar_bpa', () => page.click('#bpaiGerar'));
    await page.waitForFunction(() => !/^Gerando/.test(document.getElementById('bpaiGeracaoMsg').textContent));
    return r;
  };
  const shownCodes = () => page.$$eval('#bpaiLinhas tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  let first;
  return [
    ['the service and classification searches offer what is typed', async () => {
      psqlRows(env.ownUri, `INSERT INTO public.bpai_servicos (co_servico, ds_servico) VALUES ('135', 'ATENÇÃO PSICOSSOCIAL')
        ON CONFLICT DO NOTHING; INSERT INTO public.bpai_classificacoes (co_servico, co_classificacao, co_cdn_it, ds_classificacao)
        VALUES ('135', '001', '135001', 'ATENDIMENTO EM GRUPO') ON CONFLICT DO NOTHING`);
      const s = await siaSent(page, R, 'search_servicos_bpa', () => page.fill('#bpaiSrv', 'psicos'));
      await waitDatalist(page, 'bpaiSrv');
      const offered = await datalist(page, 'bpaiSrv');
      check(`${name}: the service search sends the text and offers the service`, multipartField(s.raw, 'q') === 'psicos'
        && JSON.stringify(offered) === '["135"]', JSON.stringify([multipartField(s.raw, 'q'), offered, s.body]).slice(0, 300));
      await page.fill('#bpaiSrv', '135');
      const c = await siaSent(page, R, 'search_classificacoes_bpa', () => page.fill('#bpaiClf', 'grupo'));
      await waitDatalist(page, 'bpaiClf');
      check(`${name}: the classification search sends the text and the service`, multipartField(c.raw, 'q') === 'grupo'
        && multipartField(c.raw, 'srv') === '135' && JSON.stringify(await datalist(page, 'bpaiClf')) === '["001"]', JSON.stringify(c.body).slice(0, 300));
      await page.fill('#bpaiClf', '001');
    }],
    ['the procedure search fills the lists, saved with Ignorar', async () => {
      const r = await siaSent(page, R, 'search_procedimentos', () => page.fill('#bpaiProcBusca', 'consulta profissionais'));
      await waitDatalist(page, 'bpaiProcBusca');
      const codes = (r.body.results || []).map((x) => x.co_proced);
      check(`${name}: the procedure search sends the text and offers its answer`, multipartField(r.raw, 'q') === 'consulta profissionais'
        && codes.length > 0 && r.body.results.every((x) => /CONSULTA|PROFISSIONAIS/.test(x.text.toUpperCase()))
        && JSON.stringify(await datalist(page, 'bpaiProcBusca')) === JSON.stringify(codes), JSON.stringify(r.body).slice(0, 300));
      for (const [code, button] of [['0301010072', 'bpaiAddConsiderar'], ['0301010048', 'bpaiAddConsiderar'], ['0301010048', 'bpaiAddIgnorar']]) {
        await page.fill('#bpaiProcBusca', code);
        await page.click(`#${button}`);
      }
      const saved = await siaSent(page, R, 'save_procedimentos', () => page.click('#bpaiSalvarListas'));
      check(`${name}: the chosen codes are saved in their lists`, JSON.parse(multipartField(saved.raw, 'procedimentos_ignorar')).join() === '0301010048'
        && JSON.parse(multipartField(saved.raw, 'procedimentos_considerar')).join() === '0301010072,0301010048'
        && saved.body.procedimentos_ignorar.map((x) => x.co_proced).join() === '0301010048', JSON.stringify(saved.body).slice(0, 300));
    }],
    ['Gerar sends the saved lists: the ignored procedure stays out of the file', async () => {
      const r = first = await gerar();
      const linhas = bpaLineCodes(r.body.content_base64);
      check(`${name}: the lists and the service go with the generation`, JSON.parse(multipartField(r.raw, 'procedimentos_ignorar')).join() === '0301010048'
        && JSON.parse(multipartField(r.raw, 'procedimentos_considerar')).join() === '0301010072,0301010048'
        && multipartField(r.raw, 'procedimentos_trocas_json') === '[]' && multipartField(r.raw, 'srv') === '135'
        && multipartField(r.raw, 'unidade_id') === siaShared.unidadeId, r.raw.slice(0, 400));
      check(`${name}: the file holds no line of the ignored procedure`, r.body.arquivo_pronto === true && linhas.length > 0
        && linhas.every((c) => c === '0301010072') && r.body.rows.every((x) => x.pa === '0301010072'), JSON.stringify([r.body.message, linhas.slice(0, 5)]));
      const shown = await shownCodes();
      check(`${name}: the page lists the file's rows`, shown.length === r.body.rows.length + r.body.ignored_rows.length
        && !shown.includes('0301010048'), JSON.stringify(shown.slice(0, 5)));
      const row = r.body.rows.find((x) => x.cpf_pcnte && x.no_profissional);
      if (row) Object.assign(siaShared, { link: { cpf: row.cpf_pcnte, prof: row.no_profissional, pa: row.pa, data: row.dtaten, unidade: r.body.unidade_nome } });
    }],
    ['the row editor offers the editable fields; an edited procedure regenerates', async () => {
      const opcoes = siaSent(page, R, 'catalogo_sia_opcoes', () => page.click('#bpaiLinhas tbody tr:first-child button'));
      const o = await opcoes;
      const editable = await page.$$eval('#bpaiEditor input:not([readonly])', (is) => is.map((i) => i.dataset.campo));
      const readonly = await page.$$eval('#bpaiEditor input[readonly]', (is) => is.map((i) => i.dataset.campo));
      check(`${name}: the editor offers the answer's editable fields`, JSON.stringify(editable) === JSON.stringify(first.body.editable_fields)
        && editable.includes('pa') && editable.includes('cbo') && editable.includes('ine') && editable.includes('end_pcnte'), JSON.stringify(editable));
      check(`${name}: the read-only fields stay read-only`, JSON.stringify(readonly) === JSON.stringify(first.body.readonly_fields.filter((k) => !editable.includes(k))),
        JSON.stringify(readonly));
      check(`${name}: the catalogue's values for the row are asked`, ['servico_classificacao', 'carater'].includes(multipartField(o.raw, 'campo'))
        && multipartField(o.raw, 'competencia') === siaShared.cmp, o.raw.slice(0, 300));
      await page.waitForFunction(() => document.querySelectorAll('#bpaiEditor_srvOpcoes option').length > 0, null, { timeout: 60000 });
      check(`${name}: the catalogue's service of the procedure is offered`, JSON.stringify(await datalist(page, 'bpaiEditor_srv')) === '["135"]'
        && JSON.stringify(await datalist(page, 'bpaiEditor_clf')) === '["001"]');
      const rowId = first.body.rows[0]._row_id;
      const s = await siaSent(page, R, 'search_procedimentos', () => page.fill('#bpaiEditor_pa', '0301010048'));
      check(`${name}: the editor's procedure is looked up`, multipartField(s.raw, 'q') === '0301010048' && s.body.results.some((x) => x.co_proced === '0301010048'),
        JSON.stringify(s.body).slice(0, 200));
      await page.fill('#bpaiEditor_cbo', '225125');
      await snap(page, 'bpa-i-row-editor');
      await page.click('#bpaiEditorFechar');
      check(`${name}: the editor closes and the table keeps the edit`, await page.isHidden('#bpaiEditorBox')
        && (await page.$$('#bpaiLinhas tbody tr.table-active')).length === 0 && (await shownCodes())[0] === '0301010048', JSON.stringify((await shownCodes()).slice(0, 3)));
      const r = await siaSent(page, R, 'regenerate_bpa_rows', () => page.click('#bpaiRegenerar'));
      await page.waitForFunction(() => !/^Regenerando/.test(document.getElementById('bpaiGeracaoMsg').textContent));
      const posted = JSON.parse(multipartField(r.raw, 'rows_json')).find((x) => x._row_id === rowId);
      const back = (r.body.rows || []).find((x) => x._row_id === rowId);
      check(`${name}: the edited row is posted`, posted && posted.pa === '0301010048' && posted.cbo === '225125', JSON.stringify(posted).slice(0, 200));
      check(`${name}: the regenerated file carries the corrected procedure`, r.body.status === true && back && back.pa === '0301010048'
        && bpaLineCodes(r.body.content_base64).filter((c) => c === '0301010048').length === 1
        && r.body.filename.endsWith('_editado.txt'), JSON.stringify([r.body.message, back && back.pa]));
      check(`${name}: the page shows the corrected row`, (await shownCodes()).includes('0301010048'), JSON.stringify(await shownCodes()));
    }],
    ['the swap editor sends its swaps with Gerar', async () => {
      await page.click('#bpaiAddTroca');
      const origem = page.locator('#bpaiTrocas input[data-troca="origem"]').first();
      const destino = page.locator('#bpaiTrocas input[data-troca="destino"]').first();
      const s = await siaSent(page, R, 'search_procedimentos', () => origem.fill('consulta medica'));
      const id = await origem.getAttribute('id');
      await waitDatalist(page, id);
      check(`${name}: the swap's procedure is looked up`, multipartField(s.raw, 'q') === 'consulta medica' && (await datalist(page, id)).length > 0,
        JSON.stringify(s.body).slice(0, 200));
      await origem.fill('0301010072');
      await destino.fill('0301010048');
      const r = await gerar();
      check(`${name}: the swap is sent`, multipartField(r.raw, 'procedimentos_trocas_json') === '[{"origem":"0301010072","destino":"0301010048"}]',
        r.raw.slice(0, 300));
      const codes = bpaLineCodes(r.body.content_base64);
      check(`${name}: the file carries the swapped procedure`, r.body.rows.length > 0 && r.body.rows.every((x) => x.pa === '0301010048' && x.pa_substituido_bpai)
        && codes.length > 0 && codes.every((c) => c === '0301010048') && (await shownCodes()).every((c) => c === '0301010048'),
        JSON.stringify([r.body.message, codes.slice(0, 3)]));
      await page.click('#bpaiTrocas tbody tr button');
      check(`${name}: a removed swap leaves the editor empty`, await page.isHidden('#bpaiTrocas'));
    }],
  ];
}

async function raasCases(page, sia, env) {
  const name = sia.name;
  const R = sia.route;
  let first;
  return [
    ['Gerar gives the unit\'s rows and the editor offers every editable field', async () => {
      first = await siaSent(page, R, 'gerar_raas', () => page.click('#raasGerar'));
      await page.waitForFunction(() => !/^Gerando/.test(document.getElementById('raasGeracaoMsg').textContent));
      check(`${name}: the month's file is generated`, first.body.status === true && first.body.rows.length > 0
        && multipartField(first.raw, 'unidade_id') === siaShared.unidadeId, JSON.stringify(first.body).slice(0, 300));
      const folhas = {};
      const todas = {};
      first.body.rows.forEach((x) => { folhas[x._folha] = (folhas[x._folha] || 0) + 1; });
      first.body.rows.concat(first.body.ignored_rows).forEach((x) => { todas[x._folha] = (todas[x._folha] || 0) + 1; });
      const folha = Object.keys(folhas).sort((a, b) => folhas[b] - folhas[a])[0];
      const index = first.body.rows.concat(first.body.ignored_rows).findIndex((x) => x._folha === folha);
      const o = await siaSent(page, R, 'catalogo_sia_opcoes', () => page.click(`#raasLinhas tbody tr:nth-child(${index + 1}) button`));
      const sheet = await page.$$eval('#raasEditorFolha input', (is) => is.map((i) => i.dataset.campo));
      const action = await page.$$eval('#raasEditorAcao input', (is) => is.map((i) => i.dataset.campo));
      const f = first.body.folha_fields;
      check(`${name}: the editor offers the sheet and the action fields`, JSON.stringify(sheet.concat(action).sort()) === JSON.stringify([...first.body.editable_fields].sort())
        && sheet.every((k) => f.includes(k)) && action.every((k) => !f.includes(k)) && sheet.includes('data_atendimento') && action.includes('servico')
        && sheet.includes('cns_paciente'), JSON.stringify([sheet, action]));
      check(`${name}: the catalogue's values are asked for the competence`, multipartField(o.raw, 'competencia') === siaShared.cmp && o.body.status === true,
        JSON.stringify(o.body).slice(0, 200));
      // The catalogue allows service 135, classification 001 for 0301010072 only.
      const acao = first.body.rows.concat(first.body.ignored_rows)[index];
      await page.waitForSelector('#raasEditorAcao_servicoOpcoes', { state: 'attached', timeout: 60000 });
      const esperado = acao.procedimento_codigo === '0301010072' ? '["135"]' : '[]';
      check(`${name}: the service the catalogue allows for the action's procedure is offered`,
        JSON.stringify(await datalist(page, 'raasEditorAcao_servico')) === esperado
        && JSON.stringify(await datalist(page, 'raasEditorAcao_classificacao')) === esperado.replace('135', '001'),
        JSON.stringify([acao.procedimento_codigo, await datalist(page, 'raasEditorAcao_servico')]));
      // A sheet field edited on one action changes every action of its sheet.
      await page.fill('#raasEditorFolha_no_responsavel', 'MARIA RESPONSAVEL');
      await page.fill('#raasEditorAcao_cbo_codigo', '225125');
      await snap(page, 'raas-row-editor');
      await page.click('#raasEditorFechar');
      check(`${name}: the editor closes`, await page.isHidden('#raasEditorBox') && (await page.$$('#raasLinhas tbody tr.table-active')).length === 0);
      const r = await siaSent(page, R, 'regenerate_raas_rows', () => page.click('#raasRegenerar'));
      await page.waitForFunction(() => !/^Regenerando/.test(document.getElementById('raasGeracaoMsg').textContent));
      const posted = JSON.parse(multipartField(r.raw, 'rows_json')).filter((x) => x._folha === folha);
      check(`${name}: every action of the sheet is posted with the sheet field`, posted.length === todas[folha] && folhas[folha] > 1
        && posted.every((x) => x.no_responsavel === 'MARIA RESPONSAVEL') && posted.filter((x) => x.cbo_codigo === '225125').length >= 1,
        JSON.stringify(posted.map((x) => [x.no_responsavel, x.cbo_codigo])));
      const back = (r.body.rows || []).filter((x) => x.no_responsavel === 'MARIA RESPONSAVEL');
      check(`${name}: the rebuilt file keeps the sheet whole`, r.body.status === true && back.length === folhas[folha]
        && new Set(back.map((x) => x._folha)).size === 1 && r.body.total_pacientes === first.body.total_pacientes
        && Buffer.from(r.body.content_base64, 'base64').toString('latin1').includes('MARIA RESPONSAVEL'),
        JSON.stringify([r.body.message, back.length, folhas[folha], r.body.total_pacientes, first.body.total_pacientes]));
    }],
    ['the CID-10 card lists the month\'s links and corrects one', async () => {
      const l = siaShared.link;
      const nome = l.unidade.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toUpperCase().replace(/[^A-Z0-9@._\-/]+/g, ' ').trim();
      psqlRows(env.ownUri, `INSERT INTO public.bpai_cid10_vinculos (base, cliente, cpf, cns, profissional, profissional_norm, procedimento,
        cid10, cid10_normalizado, data_atendimento) VALUES ('_exemplo', '${nome.replace(/'/g, "''")}', '${l.cpf}', '', '${l.prof.replace(/'/g, "''")}',
        '${l.prof.toUpperCase().replace(/'/g, "''")}', '${l.pa}', 'F20.0', 'F200', '${String(l.data).slice(0, 10)}')`);
      const r = await siaSent(page, R, 'list_cid10_competencia', () => page.click('#raasCid10Listar'));
      await page.waitForFunction(() => !/^Carregando/.test(document.getElementById('raasCid10Msg').textContent));
      const linhas = page.locator('#raasCid10 tbody tr');
      check(`${name}: the unit and month are sent and the link listed`, multipartField(r.raw, 'unidade_id') === siaShared.unidadeId
        && multipartField(r.raw, 'mes') === siaShared.mes && r.body.status === true && r.body.items.length === 1 && (await linhas.count()) === 1
        && (await linhas.first().locator('input').inputValue()) === 'F20.0', JSON.stringify(r.body).slice(0, 300));
      await linhas.first().locator('input').fill('f32.1');
      const u = await siaSent(page, R, 'update_cid10', () => linhas.first().locator('button').click());
      await page.waitForFunction(() => /CID-10 atualizado/.test(document.getElementById('raasCid10Msg').textContent), null, { timeout: 60000 });
      check(`${name}: the corrected code is sent and stored`, multipartField(u.raw, 'cid10') === 'f32.1' && u.body.item.cid10 === 'F32.1'
        && (await linhas.first().locator('input').inputValue()) === 'F32.1', JSON.stringify(u.body).slice(0, 300));
    }],
  ];
}

async function siaPage(page, base, sia, env) {
  const { name, prefix } = sia;
  const fillField = async (id, value) => {
    if ((await page.$eval(`#${id}`, (e) => e.tagName)) === 'SELECT') await page.selectOption(`#${id}`, value);
    else await page.fill(`#${id}`, value);
  };
  await runCases(page, name, [
    ['the entity form stores its fields', async () => {
      await sent(page, sia.route, () => open(page, base, sia.config));
      await page.waitForFunction((id) => document.getElementById(id).options.length > 0, sia.unit);
      for (const [id, value] of Object.entries(sia.fields)) await fillField(id, value);
      await page.check('#active');
      const r = await sent(page, sia.route, () => page.click(`#${prefix}ConfigForm button[type="submit"]`));
      await page.waitForFunction((id) => document.getElementById(id).textContent !== '', `${prefix}ConfigMsg`);
      check(`${name}: the fields are sent`, multipartField(r.raw, 'action') === 'save_config'
        && Object.entries(sia.fields).every(([k, v]) => multipartField(r.raw, k) === v) && multipartField(r.raw, 'active') === '1',
        r.raw.slice(0, 300));
      check(`${name}: the entity is stored`, r.body.status === true && (await page.textContent(`#${prefix}ConfigMsg`)) === r.body.message,
        JSON.stringify(r.body).slice(0, 300));
      await page.reload();
      await page.waitForFunction(([id, v]) => document.getElementById(id).value === v, ['nome_orgao_origem', sia.fields.nome_orgao_origem]);
      const kept = await page.evaluate((ks) => ks.map((k) => document.getElementById(k).value), Object.keys(sia.fields));
      check(`${name}: the page opened again shows the stored entity`, JSON.stringify(kept) === JSON.stringify(Object.values(sia.fields))
        && await page.isChecked('#active'), JSON.stringify(kept));
    }],
    ['Verificar catálogo tells the month\'s catalogue', async () => {
      const month = await page.$eval(`#${sia.mes}`, (s) => [...s.options].map((o) => o.value).filter(Boolean).at(-1));
      await page.selectOption(`#${sia.mes}`, month);
      const r = await sent(page, sia.route, () => page.click(`#${prefix}CatalogoStatus`));
      await page.waitForFunction((id) => document.getElementById(id).textContent !== '', `${prefix}CatalogoMsg`);
      check(`${name}: the competence is sent and the answer shown`, multipartField(r.raw, 'mes') === month
        && multipartField(r.raw, 'ano') === (await page.inputValue(`#${sia.ano}`)) && (await page.textContent(`#${prefix}CatalogoMsg`)) === (r.body.message ?? ''),
        JSON.stringify([multipartField(r.raw, 'mes'), r.body]).slice(0, 300));
    }],
    ['Gerar asks for the unit\'s file and says the answer', async () => {
      const unit = await page.$eval(`#${sia.unit}`, (s) => s.options[0].value);
      const r = await sent(page, sia.route, () => page.click(`#${prefix}Gerar`));
      await page.waitForFunction((id) => document.getElementById(id).textContent !== 'Gerando...', `${prefix}GeracaoMsg`);
      check(`${name}: the unit and competence are sent`, multipartField(r.raw, 'unidade_id') === unit && multipartField(r.raw, 'mes') !== undefined,
        r.raw.slice(0, 300));
      check(`${name}: the answer is said`, (await page.textContent(`#${prefix}GeracaoMsg`)) === (r.body.message ?? ''), JSON.stringify(r.body).slice(0, 300));
    }],
    ...siaCommonCases(page, sia, env),
    ...await (prefix === 'bpai' ? bpaiCases : raasCases)(page, sia, env),
  ]);
}

// ---- Console WhatsApp (global administrator) -------------------------------------

const WPP = '/painel/whatsapp_api/wpp_integrations';
const wppReady = (page) => page.waitForFunction(() => document.getElementById('wppConsole').dataset.state === 'ready');

async function messagingPage(page, base) {
  const name = 'Console WhatsApp';
  await runCases(page, name, [
    ['the console lists the clients', async () => {
      await open(page, base, 'whatsapp_api');
      await wppReady(page);
      check(`${name}: the clients are listed`, (await page.$$('#wppClients tr')).length > 0);
    }],
    ['the filters go with every read', async () => {
      await page.fill('#cliente', 'exemplo');
      await page.fill('#data_inicio', '2026-01-01');
      const reads = [];
      const seen = (r) => { if (r.url().includes(WPP) && r.method() === 'GET') reads.push(new URL(r.url()).searchParams); };
      page.on('request', seen);
      await page.click('#wppRefresh');
      await page.waitForFunction(() => document.getElementById('wppConsole').dataset.state !== 'ready').catch(() => {});
      await wppReady(page);
      page.off('request', seen);
      check(`${name}: every read carries the client and the start`, reads.length >= 4
        && reads.every((q) => q.get('cliente') === 'exemplo' && q.get('data_inicio') === '2026-01-01'),
        JSON.stringify(reads.map((q) => [q.get('ajax_action'), q.get('cliente')])));
      check(`${name}: the narrowed client list is shown`, (await page.$$('#wppClients tr')).length > 0
        && (await page.textContent('#wppClients')).includes('xemplo'), await page.textContent('#wppClients'));
    }],
    ['a client\'s send switch is stored and switched back', async () => {
      const box = page.locator('#wppClients input.wpp-toggle').first();
      const [field, before] = [await box.getAttribute('data-field'), await box.isChecked()];
      const r = await sent(page, WPP, () => box.click());
      await page.waitForFunction(() => !document.querySelector('#wppClients input.wpp-toggle').disabled);
      check(`${name}: the switch is sent with its field and value`, r.form.get('ajax_action') === 'toggle_connection'
        && r.form.get('field') === field && r.form.get('value') === (before ? '0' : '1') && (await page.textContent('#wppStatus')) === (r.body.message ?? ''),
        JSON.stringify([Object.fromEntries(r.form), r.body]));
      check(`${name}: the switch shows what was stored`, (await box.isChecked()) === (r.body.success === false ? before : !before),
        JSON.stringify(r.body));
      if ((await box.isChecked()) !== before) await sent(page, WPP, () => box.click());
    }],
  ]);
}

// ---- Personalizar -------------------------------------------------------------------

async function brandingPage(page, base) {
  const name = 'Personalizar';
  await runCases(page, name, [
    ['the form stores the client\'s titles', async () => {
      await open(page, base, 'personalizar');
      const original = await page.inputValue('#titulo_site');
      const title = 'Saúde de Exemplo (controles)';
      await page.fill('#titulo_site', title);
      await Promise.all([page.waitForNavigation(), page.click('#personalizarSave')]);
      check(`${name}: the stored title is shown again`, (await page.inputValue('#titulo_site')) === title,
        await page.inputValue('#titulo_site'));
      const said = await page.locator('#personalizarPage .alert').allTextContents();
      check(`${name}: the save is said`, said.some((t) => t.trim() !== ''), `${page.url()} ${JSON.stringify(said)}`);
      await page.fill('#titulo_site', original || 'Quorvel APS');
      await Promise.all([page.waitForNavigation(), page.click('#personalizarSave')]);
      check(`${name}: the former title is back`, (await page.inputValue('#titulo_site')) === (original || 'Quorvel APS'));
    }],
  ]);
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const env = (work) => ({ RAAS_CATALOG_DIR: path.join(work, 'catalogo'), BPA_OUTPUT_DIR: path.join(work, 'bpai'),
    RAAS_OUTPUT_DIR: path.join(work, 'raas') });
  await onTourMunicipality({ program, seed, tourSeed, root, artifacts, args: [PESSOAS, 'completo'], seedLog: path.join(artifacts, 'seed.log'), env },
    async ({ browser, base, loaded, seeded, work }) => {
      const ownUri = new URL(process.env.QUORVEL_TEST_PG_URI);
      ownUri.pathname = `/${seeded.dbname}`;
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR', acceptDownloads: true });
      const page = await context.newPage();
      const errors = watchConsole(page);
      await page.goto(`${base}/login?cliente=exemplo`);
      await page.fill('#login', 'gestora');
      await page.fill('#senha', 'gestora123');
      await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
      await pbfPage(page, base, loaded.vigencia, { sql: ownSql(ownUri.href) });
      await iapsPage(page, base, { uri: ownUri.href, dbname: seeded.dbname });
      await vaccinationCard(page);
      await tarnelPage(page, base, loaded.quad);
      await realTimePage(page, base);
      await orvalisPage(page, base, loaded.quad);
      await orvalisListFilters(page, base);
      await orvalisListViews(page, base);
      await fundingPage(page, base, loaded.quad);
      await surveyPage(page, base);
      await reminderPage(page, base, { sql: ownSql(ownUri.href) });
      await agendaPage(page, base, { sql: ownSql(ownUri.href) });
      await usersPage(page, base);
      await auditPage(page, base);
      const pecUri = new URL(process.env.QUORVEL_TEST_PG_URI);
      pecUri.pathname = `/${loaded.pec}`;
      for (const sia of SIA_PAGES) await siaPage(page, base, sia, { seed, work, ownUri: ownUri.href, pecUri: pecUri.href });
      await brandingPage(page, base);
      // The refusals the cases ask for (a period of two months, a time sheet already running, a file
      // without the month's catalogue) are logged by the browser as failed loads; nothing else may be.
      check('no console error on the pages used', errors.filter((e) => !/status of 4(00|22|29)/.test(e)).length === 0, errors.join(' | '));
      await context.close();
      // The global administrator's pages.
      const admin = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR', acceptDownloads: true });
      const adminPage = await admin.newPage();
      await adminPage.goto(`${base}/login`);
      await adminPage.fill('#login', 'admin');
      await adminPage.fill('#senha', 'segredo1');
      await Promise.all([adminPage.waitForURL(/\/home\?page=home$/), adminPage.click('#login-submit')]);
      await loadBoardPage(adminPage, base);
      await clientsPage(adminPage, base);
      await messagingPage(adminPage, base);
      await admin.close();
    });
}

main().then(() => finish(), finish);
