// Browser test of the booking agenda's staff page, driven by headless
// Chromium: the built program against a migrated database (web_e2e_seed)
// whose client reads a synthetic PEC with the professionals' agendas
// (booking_e2e_seed). The ordinary user synchronises the agenda, finds the
// consultations seeded from the CBOs, adds a procedure to the catalogue,
// publishes a professional's periods (a later period splitting an earlier
// one), sees the offer published, refuses a citizen's request with a
// justification, sets the open-request rule and generates the citizens' link. A screenshot of each step is kept in the artifacts
// folder, and the page logs no console error.
//
//   node tests/e2e/booking.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --booking-seed build/tests/booking_e2e_seed --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

function option(name) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`--${name} is required`);
  return process.argv[i + 1];
}
const program = option('program');
const seed = option('seed');
const bookingSeed = option('booking-seed');
const root = option('root');
const artifacts = option('artifacts');

function isoDay(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const br = (iso) => iso.split('-').reverse().join('/');

// How many days of weekday `w` (0 = Sunday) fall from today to today + `last` days.
function weekdays(w, last) {
  let n = 0;
  for (let d = 0; d <= last; d += 1) {
    const day = new Date();
    day.setDate(day.getDate() + d);
    if (day.getDay() === w) n += 1;
  }
  return n;
}

// The request panel with the one pending request of JOANA PEREIRA (born
// 1990-05-20, asking a week ahead for Enfermeiro): its twelve figures and the
// refused count, the window, the two day series and the breakdowns.
async function requestPanel(page) {
  await page.waitForFunction(() => document.querySelectorAll('#agPedidosTotais .agenda-card').length === 13);
  const cards = Object.fromEntries(await page.$$eval('#agPedidosTotais .agenda-card', (cs) => cs.map((c) => [c.dataset.key, c.querySelector('strong').textContent])));
  // The window runs from today to today + 56 days. The nurse offers 4 places on
  // Wednesdays and on Mondays, except the Monday of the one-week period, with 2.
  const offered = 4 * weekdays(1, 56) - 2 + 4 * weekdays(3, 56);
  const pct = (Math.round(1000 / offered) / 10).toLocaleString('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const expected = { solicitacoes: '1', aguardando: '1', confirmadas: '0', recusadas: '0', encerradas: '0', cidadaos: '1', consultas: '1',
    exames: '0', nao_conferidas: '1', espera_maxima_dias: '0', vagas_ofertadas: String(offered), vagas_ocupadas: '1', ocupacao_pct: pct };
  check('the request panel shows its twelve figures and the refused count', JSON.stringify(cards) === JSON.stringify(expected),
    `${JSON.stringify(cards)} / ${JSON.stringify(expected)}`);
  const janela = await page.textContent('#agPedJanela');
  check('the occupancy window is drawn', janela === `Vagas e ocupação de ${br(isoDay(0))} a ${br(isoDay(56))}.`, janela);
  const series = await page.$$eval('#agPedSeries .agenda-chart', (bs) => bs.map((b) => [b.dataset.chave,
    [...b.querySelectorAll('.agenda-serie-col')].map((c) => `${c.dataset.data}=${c.dataset.total}`).join(' ')]));
  check('the two day series are drawn', JSON.stringify(series) === JSON.stringify([['pedidos', `${isoDay(0)}=1`], ['demanda', `${isoDay(7)}=1`]]),
    JSON.stringify(series));
  const charts = Object.fromEntries(await page.$$eval('#agPedQuebras .agenda-chart', (bs) => bs.map((b) => [b.dataset.chave,
    [...b.querySelectorAll('tbody tr')].map((tr) => `${tr.cells[0].textContent}=${tr.cells[1].textContent}`).join(' ')])));
  check('the statuses are drawn', charts.situacao === 'Solicitada=1 Confirmada=0 Recusada=0 Cancelada=0', charts.situacao);
  check('the seven breakdowns are drawn', Object.keys(charts).join(' ') === 'situacao servico unidade profissional dia horario faixa_etaria sexo'
    && charts.servico === 'Enfermeiro=1' && charts.faixa_etaria === '30 a 39=1' && charts.sexo === 'feminino=1', JSON.stringify(charts));
}

// The contact column and the request's history: JOANA PEREIRA's own phone
// and masked CPF with no guardian line; then a child's request (seeded
// --minor) names its own phone and CPF and JOANA as the guardian, checked in
// the PEC, in the row and above its history.
async function requestContacts(page, config) {
  const contactOf = (protocolo) => page.$$eval('#agPedidos tbody tr', (trs, p) => {
    const tr = trs.find((r) => r.cells[0].textContent === p);
    if (!tr) return null;
    const c = tr.cells[6];
    const texts = (sel) => [...c.querySelectorAll(sel)].map((n) => n.textContent);
    return { person: texts('.agenda-contato-pessoa > span'), guardian: texts('.agenda-contato-responsavel > span') };
  }, protocolo);
  const header = await page.$$eval('#agPedidos thead th', (ths) => ths.map((th) => th.textContent));
  check('the request table has a Contato column after Idade', header[5] === 'Idade' && header[6] === 'Contato',
    JSON.stringify(header));
  const joana = await contactOf('AG-0001');
  check('an adult\'s row shows her phone and masked CPF, no guardian', JSON.stringify(joana) === JSON.stringify(
    { person: ['(61) 98888-7777', 'CPF ***.456.789-**'], guardian: [] }), JSON.stringify(joana));
  execFileSync(bookingSeed, ['--minor', config]);
  await page.click('#agPedFiltrar');
  await page.waitForFunction(() => document.querySelectorAll('#agPedidos tbody tr').length === 3);
  const pedro = await contactOf('AG-0003');
  const expected = { person: ['(61) 3333-4444', 'CPF ***.111.222-**'],
    guardian: ['Responsável: JOANA PEREIRA', 'CPF ***.456.789-**', '(61) 98888-7777', 'conferido no PEC'] };
  check('a minor\'s row names the guardian to call', JSON.stringify(pedro) === JSON.stringify(expected), JSON.stringify(pedro));
  const id = await page.$$eval('#agPedidos tbody tr',
    (trs) => trs.find((r) => r.cells[0].textContent === 'AG-0003').dataset.pedido);
  const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/painel/agenda/historico'
    && new URL(r.url()).searchParams.has('solicitacao'));
  await page.locator('#agPedidos tbody tr', { hasText: 'AG-0003' }).getByRole('button', { name: 'Histórico' }).click();
  const sent = new URL((await asked).url()).searchParams.get('solicitacao');
  check('Histórico asks for that request', sent === id, `${sent} / ${id}`);
  await page.waitForFunction(() => !document.getElementById('agPedidoHistorico').hidden);
  const detail = await page.$$eval('#agPedidoContato', (ps) => {
    const texts = (sel) => [...ps[0].querySelectorAll(sel)].map((n) => n.textContent);
    return { title: ps[0].querySelector('strong').textContent, person: texts('.agenda-contato-pessoa > span'),
      guardian: texts('.agenda-contato-responsavel > span') };
  });
  check('the request\'s history names the same contact', JSON.stringify(detail) === JSON.stringify(
    { title: 'Contato de PEDRO PEREIRA: ', ...expected }), JSON.stringify(detail));
}

// The thirteen summary cards of the slot panel, in the answer's order: each
// equals the figure expected and the `resumo` the panel's route answers.
async function summaryCards(page, when, expected) {
  const cards = await page.$$eval('#agResumo .agenda-card', (cs) => cs.map((c) => [c.dataset.key, c.querySelector('strong').textContent]));
  const resumo = await page.evaluate(async () => {
    const q = typeof DEFAULT_BASE === 'string' && DEFAULT_BASE ? `?base=${encodeURIComponent(DEFAULT_BASE)}` : '';
    const res = await fetch(`/painel/agenda/vagas${q}`, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    return (await res.json()).resumo;
  });
  const want = Object.entries(expected).map(([k, v]) => [k, String(v)]);
  check(`the slot summary draws its thirteen figures ${when}`, JSON.stringify(cards) === JSON.stringify(want), JSON.stringify(cards));
  check(`the slot summary cards equal the answer ${when}`, Object.keys(resumo).length === 13
    && cards.every(([k, v]) => String(resumo[k]) === v), JSON.stringify(resumo));
}

async function staffPage(browser, base, config) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const shot = (name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });
  try {
    await page.goto(`${base}/login?cliente=exemplo`);
    await page.fill('#login', 'maria');
    await page.fill('#senha', 'maria123');
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
    await page.goto(`${base}/home?page=Agenda&config=agenda`);
    check('the booking page opens for a user with the Agenda+ page', (await page.locator('#agendaPage').count()) === 1);
    await page.waitForSelector('#agResumo .agenda-card');
    await shot('41-agenda-empty.png');

    // Synchronise with the PEC: four ranges, two consultations seeded from the CBO labels.
    await page.click('#agSync');
    await page.waitForFunction(() => document.getElementById('agMessage').textContent.startsWith('Agenda sincronizada'));
    const synced = await page.locator('#agMessage').textContent();
    check('the synchronisation reads the four PEC ranges', synced.includes('4 faixa(s) nova(s)'), synced);
    await page.waitForFunction(() => document.querySelectorAll('#agFaixas tbody tr').length > 0);
    const ranges = await page.locator('#agFaixas tbody tr').count();
    check('the slot ranges are listed', ranges === 4, String(ranges));
    const faixasCard = (await page.locator('#agResumo [data-key="faixas"] strong').textContent())?.trim();
    check('the summary counts the ranges', faixasCard === '4', faixasCard);
    // Four ranges of three professionals at two units, nothing published yet.
    await summaryCards(page, 'after the synchronisation', { faixas: 4, fora_do_pec: 0, unidades_pec: 2, profissionais_pec: 3,
      periodos: 0, ativas: 0, vagas: 0, unidades: 0, profissionais: 0, servicos: 0, consultas: 0, exames: 0, encerram_30d: 0 });
    await shot('42-agenda-synchronised.png');

    // The catalogue: seeded consultations, then a procedure added by hand.
    await page.click('#tabCatalogo');
    await page.waitForFunction(() => document.querySelectorAll('#agServicos tbody tr').length === 3);
    const names = await page.locator('#agServicos tbody tr td:nth-child(2)').allTextContents();
    check('consultations are seeded by friendly label', names.join('|') === 'Dentista|Enfermeiro|Médico de família', names.join('|'));
    await page.selectOption('#agServicoTipo', 'procedimento');
    await page.fill('#agServicoNome', 'Curativo');
    await page.click('#agServicoSalvar');
    await page.waitForFunction(() => document.querySelectorAll('#agServicos tbody tr').length === 4);
    check('a procedure joins the catalogue', (await page.locator('#agMessage').textContent()).includes('Curativo'));
    await shot('43-agenda-catalogue.png');

    // The nurse's periods: an open period on both mornings, a later one-week period on Monday.
    await page.click('#tabProfissional');
    await page.selectOption('#agProf', { label: 'ANA LIMA' });
    await page.waitForFunction(() => document.querySelectorAll('#agProfFaixas input').length === 2);
    const suggested = await page.locator('#agBlocoServicos input:checked').count();
    check('the consultation of the CBO is suggested', suggested === 1, String(suggested));
    await page.locator('#agProfFaixas input').nth(0).check();
    await page.locator('#agProfFaixas input').nth(1).check();
    await page.fill('#agBlocoInicio', isoDay(-7));
    await page.fill('#agBlocoVagas', '4');
    await page.click('#agBlocoAdicionar');
    await page.locator('#agProfFaixas input').nth(1).uncheck();
    await page.fill('#agBlocoInicio', isoDay(7));
    await page.fill('#agBlocoFim', isoDay(13));
    await page.fill('#agBlocoVagas', '2');
    await page.locator('#agBlocoServicos label', { hasText: 'Curativo' }).locator('input').check();
    await page.click('#agBlocoAdicionar');
    await page.click('#agConfigurar');
    await page.waitForFunction(() => document.getElementById('agMessage').textContent.startsWith('Configuração salva'));
    const saved = await page.locator('#agMessage').textContent();
    check('the offer is saved with the earlier period split', saved.includes('2 faixa(s), 4 período(s)'), saved);
    const adjustment = await page.locator('#agAjustes li').first().textContent();
    check('the split is explained', (adjustment ?? '').includes('dividida'), adjustment);
    await shot('44-agenda-professional.png');

    // The offer: the nurse's periods published.
    await page.click('#tabVagas');
    await page.waitForFunction(() => document.querySelectorAll('#agOferta tbody tr').length === 4);
    const published = await page.locator('#agOferta .agenda-situacao-publicada').count();
    check('the periods in force today are published', published === 2, String(published));
    const vagasCard = (await page.locator('#agResumo [data-key="vagas"] strong').textContent())?.trim();
    check('the summary sums the published positions', vagasCard === '14', vagasCard);
    // ANA LIMA at UBS Centro: Monday split in three periods (the first ends in six
    // days), Wednesday in one; the nurse's consultation and the Curativo offered.
    await summaryCards(page, 'after the publication', { faixas: 4, fora_do_pec: 0, unidades_pec: 2, profissionais_pec: 3,
      periodos: 4, ativas: 2, vagas: 14, unidades: 1, profissionais: 1, servicos: 2, consultas: 1, exames: 1, encerram_30d: 1 });
    await shot('45-agenda-offer.png');

    // A citizen's request, refused with a justification the citizen will read.
    execFileSync(bookingSeed, ['--request', config]);
    await page.click('#tabPedidos');
    await page.waitForFunction(() => document.querySelectorAll('#agPedidos tbody tr').length === 1);
    const waiting = (await page.locator('#agPedidos tbody tr td').nth(8).textContent())?.trim();
    check('the request waits as Solicitada', waiting === 'Solicitada', waiting);
    const age = (await page.locator('#agPedidos tbody tr td').nth(5).textContent())?.trim();
    check('the citizen\'s age on the appointment date is shown', /^\d+$/.test(age ?? ''), age);
    await requestPanel(page);
    await shot('45b-agenda-request-panel.png');
    // The slot page counts the request on its range and day.
    await page.click('#tabVagas');
    await page.waitForFunction(() => document.querySelector('#agDemanda tbody tr[data-data]'));
    const demand = await page.$$eval('#agDemanda tbody tr', (trs) => trs.map((tr) => [tr.dataset.data, ...[...tr.cells].map((c) => c.textContent)]));
    check('the requests per range and day are drawn', demand.length === 1 && demand[0][0] === isoDay(7) && demand[0][6] === '1'
      && demand[0][3] !== '' && demand[0][5] !== '', JSON.stringify(demand));
    await shot('45c-agenda-demand.png');
    await page.click('#tabPedidos');
    await page.waitForFunction(() => document.querySelectorAll('#agPedidos tbody tr').length === 1);
    await page.locator('#agPedidos tbody tr button', { hasText: 'Recusar' }).click();
    await page.fill('#agRecusaTexto', 'curto');
    await page.click('#agRecusaEnviar');
    await page.waitForSelector('#agMessage.is-error');
    const short = await page.locator('#agMessage').textContent();
    check('a short justification is refused', short === 'Escreva a justificativa para o paciente — ele vai ler este texto.', short);
    await page.fill('#agRecusaTexto', 'Não há vaga nesta data; procure a unidade para remarcar.');
    await page.click('#agRecusaEnviar');
    await page.waitForFunction(() => document.getElementById('agMessage').textContent === 'Pedido AG-0001 recusado.');
    await page.waitForFunction(() => (document.querySelector('#agPedidos tbody tr td:nth-child(9)') || {}).textContent === 'Recusada');
    const refusedCount = (await page.locator('#agPedidosTotais [data-key="recusadas"] strong').textContent())?.trim();
    check('the refused request is counted', refusedCount === '1', refusedCount);
    // A request confirmed by a PEC appointment shows that appointment: the
    // stored id and time when the PEC gives nothing fresher.
    execFileSync(bookingSeed, ['--confirmed', config]);
    await page.click('#agPedFiltrar');
    await page.waitForFunction(() => document.querySelectorAll('#agPedidos tbody tr').length === 2);
    const confirmedRow = await page.$$eval('#agPedidos tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))
      .find((c) => c[0] === 'AG-0002'));
    check('a confirmed request shows its PEC appointment', confirmedRow && confirmedRow[8] === 'Confirmada'
      && confirmedRow[9] === `${isoDay(3).split('-').reverse().join('/')} 09:00`, JSON.stringify(confirmedRow));
    const confirmedCount = (await page.locator('#agPedidosTotais [data-key="confirmadas"] strong').textContent())?.trim();
    check('the confirmed request is counted', confirmedCount === '1', confirmedCount);
    await shot('46-agenda-requests.png');
    await requestContacts(page, config);
    await shot('46b-agenda-request-contacts.png');

    // The rule and the citizens' link.
    await page.click('#tabRegras');
    await page.waitForFunction(() => document.getElementById('agLimite').value === '3');
    await page.fill('#agLimite', '60');
    await page.click('#agRegrasSalvar');
    await page.waitForSelector('#agMessage.is-error');
    const refused = await page.locator('#agMessage').textContent();
    check('a limit above 50 is refused', refused === 'O limite precisa ficar entre 1 e 50 pedidos.', refused);
    const forged = await page.evaluate(async () => {
      const res = await fetch('/painel/agenda/regras/salvar', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ limite_pedidos_abertos: 9 }) });
      return { status: res.status, body: await res.text() };
    });
    check('a staff change without the anti-forgery token is refused', forged.status === 403 && forged.body.includes('Sessão inválida'), JSON.stringify(forged));
    await page.fill('#agLimite', '5');
    await page.click('#agRegrasSalvar');
    await page.waitForFunction(() => document.getElementById('agMessage').textContent.startsWith('Regra salva'));
    await page.click('#agLinkGerar');
    await page.waitForFunction(() => /\/a\/[a-z2-9]{10}$/.test(document.getElementById('agLink').textContent));
    check('a citizens\' link is generated', true);
    await shot('47-agenda-rules-link.png');

    // The history: newest first, in sentences.
    await page.click('#tabHistorico');
    await page.waitForFunction(() => document.querySelectorAll('#agHistorico > li').length > 0);
    const newest = await page.locator('#agHistorico > li').first().textContent();
    check('the newest history entry is the new link', newest.includes('Link novo gerado') && newest.includes('endereço /a/'), newest);
    const entries = await page.locator('#agHistorico > li').allTextContents();
    const publish = entries.find((t) => t.includes('Agenda publicada')) ?? '';
    check('the publication reads as sentences', publish.includes('Segunda 08:00 às 12:00: passou a ser publicado') && publish.includes('cruzamento de períodos'), publish);
    check('authors show their names', publish.includes('Maria da Silva'), publish);
    await page.selectOption('#agHistProf', { label: 'ANA LIMA (1)' });
    await page.waitForFunction(() => document.querySelectorAll('#agHistorico > li').length === 1);
    await shot('48-agenda-history.png');
    // Console errors other than the deliberate 422 of the refused rule.
    const unexpected = errors.filter((e) => !e.includes('422') && !e.includes('403'));
    check('the booking page logs no console error', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-agenda-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const pec = JSON.parse(execFileSync(bookingSeed, [seeded.config], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, { QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config },
    path.join(artifacts, 'agenda-server.log'));
  let browser;
  try {
    await waitForHealth(base, child, 60000);
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await staffPage(browser, base, seeded.config);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    spawnSync(bookingSeed, ['--drop', pec.pec]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
