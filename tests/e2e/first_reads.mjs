// Browser test of the pages caught at their first reading by the own
// database stopped: on an own database of the test's own (a cluster that the
// test stops and starts again) with the page tour's synthetic municipality,
// each page that reads on opening (Usuários and its new-user box's pages, Clientes, Assistente SOAP,
// BPA-I, Pesquisa de Satisfação, Agenda e-SUS SISREG, Inteligência APS,
// Agenda+) and each box a page fills by itself (the PBF page's professional
// link, Real Time's TV link, the RAAS settings, the administrator's two
// client fields of Usuários and client choice of Agenda e-SUS SISREG,
// Orvalis 360's nominal list, the PSE schools of Inteligência APS, the
// connections, Power BI and PEC panels of a client, the Power BI report's
// opening, the rule and link tab of Agenda+) is opened with its first readings held at the browser; the
// database is stopped and the readings let go, so they find it away. Each
// page says the cause and that it will read again, and when; the database
// comes back and, with no click, each page draws what it reads, and what it
// then sends carries what it read (a choice, a save, a new link). The
// administrator's Auditoria, opened while the database is stopped, asks again
// by itself and shows the trail once it is back. Then the
// Inteligência APS report that the e-SUS APS did not answer says the cause
// and the retry (no other view offered) and draws the report by itself when
// it answers, while a view this PEC cannot answer still offers another view
// and is not read again. Screenshots at 1280 and 390 px are kept in the
// artifacts folder.
//
//   node tests/e2e/first_reads.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --tour-seed build/tests/web_e2e_tour_seed --root . --artifacts build/e2e-artifacts/first_reads
import fs from 'node:fs';
import path from 'node:path';
import {
  check, commandLine, EMBED_PAGE, finish, onTourMunicipalityOfItsOwnCluster, openFromMenu as open, powerbiFake, signIn, snapBothWidths,
  textOnce, within,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--tour-seed');
const tourSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));

const GESTORA = ['exemplo', 'gestora', 'gestora123'];
const ADMIN = ['', 'admin', 'segredo1'];
// The user of the seed's Power BI reports ("Relatório Geral").
const MARIA = ['exemplo', 'maria', 'maria123'];
// The page's own words for a reading it will make again.
const RETRY = /Nova tentativa em (\d+) s\./;
// What a person reads while the own database is away.
const OUTAGE = 'Não foi possível conectar ao banco de dados do Quorvel APS';
const INTERVAL_MS = 15000;
// How long past its interval a page may take to be drawn again (the database's first answers, a second round).
const SLACK_MS = 20000;

const snap = (page, name) => snapBothWidths(page, artifacts, name);

// Each page: who opens it, the readings it makes on opening (held until the
// database is stopped), where it says it will read again, and how it looks
// once read.
const PAGES = [
  { name: 'Usuários', user: GESTORA, config: 'users', reads: (u) => u.pathname === '/painel/users/list',
    notice: '#tabela_filtro tbody td.q-falha',
    fresh: () => [...document.querySelectorAll('#tabela_filtro tbody tr')].some((tr) => tr.textContent.includes('gestora'))
      && !document.querySelector('#tabela_filtro .q-falha') && document.getElementById('usersCount').textContent !== '' },
  // The new-user box's pages of the manager's own municipality ("Páginas do município").
  { name: 'Usuários, páginas do novo usuário', user: GESTORA, config: 'users', reads: (u) => u.pathname === '/api/getPages',
    notice: '#usersNewPages .q-falha',
    fresh: () => document.querySelectorAll('#usersNewPages input.page-checkbox').length > 0
      && !document.querySelector('#usersNewPages .q-falha')
      && /^\d+ de \d+/.test(document.querySelector('#usersNewPages [data-page-count]').textContent),
    // Its two buttons over the pages read again.
    afterBack: async (page) => {
      const group = page.locator('#usersNewPages [data-page-client-group]');
      const boxes = await group.locator('input.page-checkbox').count();
      const plural = boxes === 1 ? 'página' : 'páginas';
      await group.locator('button[data-page-action=all]').click();
      const all = (await group.locator('[data-page-count]').textContent()).trim();
      check('Usuários, páginas do novo usuário: "Marcar todas" ticks every page read again', all === `${boxes} de ${boxes} ${plural}`, all);
      await group.locator('button[data-page-action=none]').click();
      const none = (await group.locator('[data-page-count]').textContent()).trim();
      check('Usuários, páginas do novo usuário: "Limpar" leaves none ticked', none === `0 de ${boxes} ${plural}`, none);
    } },
  { name: 'Clientes', user: ADMIN, config: 'clientes', reads: (u) => u.pathname === '/painel/clientes/list',
    notice: '#tabela_filtro tbody td.q-falha',
    fresh: () => [...document.querySelectorAll('#tabela_filtro tbody tr')].some((tr) => tr.textContent.includes('exemplo'))
      && !document.querySelector('#tabela_filtro .q-falha') },
  // The SOAP assistant's professionals, read as a client's PEC panel opens.
  { name: 'Assistente SOAP', user: ADMIN, config: 'clientes',
    then: async (page) => page.locator('#tabela_filtro tbody tr', { hasText: 'exemplo' }).first()
      .locator('[data-client-action=pec]').click(),
    reads: (u) => u.pathname === '/painel/clientes/pec_assistente/profissionais',
    notice: '#pecActivations tbody td.q-falha',
    fresh: () => document.getElementById('pecActivations').dataset.state === 'ready'
      && document.querySelectorAll('#pecActivations tbody tr').length > 0 && !document.querySelector('#pecActivations .q-falha') },
  { name: 'Assistente SOAP (página)', user: GESTORA, config: 'assistente_soap',
    reads: (u) => u.pathname === '/painel/clientes/pec_assistente/profissionais',
    notice: '#soapActivations tbody td.q-falha',
    fresh: () => document.getElementById('soapActivations').dataset.state === 'ready'
      && document.querySelectorAll('#soapActivations tbody tr').length > 0 && !document.querySelector('#soapActivations .q-falha') },
  { name: 'BPA-I', user: GESTORA, config: 'bpai', reads: (u) => u.pathname === '/painel/bpai/save_config',
    notice: '#bpaiConfigMsg',
    fresh: () => !document.getElementById('bpaiSalvar').disabled && !document.getElementById('bpaiSalvarListas').disabled
      && document.getElementById('bpaiUnidade').options.length > 0 && !document.querySelector('#bpaiUnidade option.q-falha')
      && !/Falha na leitura/.test(document.getElementById('bpaiListasMsg').textContent + document.getElementById('bpaiGeracaoMsg').textContent
        + document.getElementById('bpaiConfigMsg').textContent) },
  { name: 'Pesquisa de Satisfação', user: GESTORA, config: 'pesquisa_satisfacao',
    reads: (u) => u.pathname.startsWith('/painel/pesquisa_satisfacao/'),
    notice: '#surveyMessage',
    fresh: () => document.getElementById('surveyPage').dataset.surveyState === 'ready'
      && document.querySelectorAll('#surveyCards .survey-card').length > 0 && !document.querySelector('#surveyPage .q-falha')
      && document.getElementById('surveyMessage').textContent === '' },
  { name: 'Agenda e-SUS SISREG', user: GESTORA, config: 'esus_sisreg',
    reads: (u) => /^\/painel\/esus_sisreg\/(status_rules|agenda_units|agenda_professionals|unit_maps)$/.test(u.pathname),
    notice: '#rulesRows td.q-falha',
    fresh: () => ['rulesRows', 'unitsRows', 'profRows', 'mapsRows'].every((id) => document.getElementById(id).rows.length > 0
      && !document.querySelector(`#${id} .q-falha`)) },
  { name: 'Inteligência APS', user: GESTORA, config: 'inteligencia_aps',
    reads: (u) => u.pathname === '/painel/inteligencia/relatorio' || u.pathname === '/painel/inteligencia/campanhas',
    notice: '#iapsMsg',
    fresh: () => !document.querySelector('#iapsTabela .q-falha') && !document.querySelector('#iapsCampanha option.q-falha')
      && document.getElementById('iapsMsg').classList.contains('iaps-ok') && document.getElementById('iapsMsg').textContent !== 'Consultando...'
      && document.querySelectorAll('#iapsTotais *').length > 0 },
  { name: 'Agenda+', user: GESTORA, config: 'agenda',
    reads: (u) => u.pathname === '/painel/agenda/vagas' || u.pathname === '/painel/agenda/servicos',
    notice: '#agMessage',
    fresh: () => Boolean(document.querySelector('#agResumo [data-key="faixas"]')) && !document.querySelector('#agResumo .q-falha')
      && !document.querySelector('#agFaixas .q-falha') && !document.querySelector('#agServicos .q-falha')
      && document.getElementById('agMessage').textContent === '' },
];

// Each box a page fills by itself, in a round of its own (its pages' own
// readings of the e-SUS APS before the stop leave the other round's pages as
// they were): as PAGES.
const BOXES = [
  // The PBF page's professional link: read again, it is the link of the
  // page's own, and "Gerar link" answers a new one in its place.
  { name: 'VUR id Ovave, link profissional', user: GESTORA, config: 'pbf_saude',
    reads: (u) => u.pathname === '/painel/pbf_saude/link_profissional',
    notice: '#pbfLinkMsg',
    fresh: () => !document.getElementById('pbfLinkMsg').classList.contains('is-erro')
      && (document.getElementById('pbfLinkUrl').value !== ''
        || document.getElementById('pbfLinkMsg').textContent === 'Nenhum link ativo: gere um para os profissionais.'),
    afterBack: async (page) => {
      const asked = requested(page, (r) => r.method() === 'POST' && r.url().includes('/painel/pbf_saude/link_profissional'));
      page.once('dialog', (d) => d.accept());
      await page.click(await page.isVisible('#pbfLinkGerar') ? '#pbfLinkGerar' : '#pbfLinkRenovar');
      const sent = new URL((await asked).url()).searchParams.get('acao');
      const shown = await within(page, () => /^https?:\/\//.test(document.getElementById('pbfLinkUrl').value)
        && /Link profissional (gerado|renovado)\./.test(document.getElementById('pbfLinkMsg').textContent), null, SLACK_MS);
      check('VUR id Ovave, link profissional: read again, its buttons change the link and show it', shown
        && ['gerar', 'renovar'].includes(sent), `${sent} ${await page.inputValue('#pbfLinkUrl')}`);
    } },
  // Real Time's TV link, where the link is shown.
  { name: 'Real Time, link da TV', user: GESTORA, config: 'real_time',
    reads: (u) => u.pathname === '/painel/real_time/link_tv',
    notice: '#rtLinkUrl',
    fresh: () => !document.getElementById('rtLinkUrl').classList.contains('q-falha')
      && /^(https?:\/\/|\/|Nenhum link gerado\.$)/.test(document.getElementById('rtLinkUrl').textContent),
    afterBack: async (page) => {
      const asked = requested(page, (r) => r.method() === 'POST' && r.url().endsWith('/painel/real_time/link_tv'));
      page.once('dialog', (d) => d.accept());
      const nenhum = (await page.textContent('#rtLinkUrl')) === 'Nenhum link gerado.';
      await page.click(`#rtLinkTv button[data-acao=${nenhum ? 'gerar' : 'renovar'}]`);
      const sent = JSON.parse((await asked).postData() || '{}').acao;
      const shown = await textOnce(page, '#rtLinkMsg', /Link atualizado\./, SLACK_MS);
      const url = await page.textContent('#rtLinkUrl');
      check('Real Time, link da TV: read again, its buttons change the link and show it', shown === 'Link atualizado.'
        && sent === (nenhum ? 'gerar' : 'renovar') && url !== 'Nenhum link gerado.' && !/Falha/.test(url), `${sent} ${url}`);
    } },
  // The RAAS entity settings: read again, "Salvar configuração" is enabled and saves what was read.
  { name: 'RAAS', user: GESTORA, config: 'raas', reads: (u) => u.pathname === '/gerar-raas',
    notice: '#raasConfigMsg',
    fresh: () => !document.getElementById('raasSalvar').disabled && !/Falha na leitura/.test(document.getElementById('raasConfigMsg').textContent)
      && document.getElementById('raasUnidade').options.length > 0 && !document.querySelector('#raasUnidade option.q-falha'),
    afterBack: async (page) => {
      const read = await page.inputValue('#versao_sistema');
      const asked = requested(page, (r) => r.url().endsWith('/gerar-raas') && (r.postData() || '').includes('save_config'));
      await page.$eval('#raasConfigMsg', (m) => { m.textContent = ''; });
      await page.click('#raasSalvar');
      const body = (await asked).postData() || '';
      // The settings sent are those read; the answer is the save's own (its check of the entity's data).
      const said = await textOnce(page, '#raasConfigMsg', /./, SLACK_MS);
      check('RAAS: read again, "Salvar configuração" sends the settings read', read !== ''
        && body.includes(`name="versao_sistema"\r\n\r\n${read}\r\n`) && said !== '' && !RETRY.test(said), `${read} ${said}`);
    } },
  // The administrator's two client fields of Usuários: the list's filter and the new user's clients.
  { name: 'Usuários, cliente do filtro', user: ADMIN, config: 'users', reads: (u) => u.pathname === '/painel/users/client_options',
    notice: '#usersClienteField .client-picker-status',
    fresh: () => [...document.getElementById('usersCliente').options].some((o) => o.value)
      && !document.querySelector('#usersClienteField .client-picker-status').textContent,
    afterBack: async (page) => {
      const id = await page.$eval('#usersCliente', (s) => [...s.options].find((o) => o.value && o.dataset.base === '_exemplo')?.value);
      const asked = requested(page, (r) => new URL(r.url()).pathname === '/painel/users/list');
      await page.selectOption('#usersCliente', id);
      const sent = new URL((await asked).url()).searchParams.get('id_cliente');
      check('Usuários, cliente do filtro: a client chosen after the reading again narrows the list to it', id && sent === id, `${id} ${sent}`);
    } },
  { name: 'Usuários, clientes do novo usuário', user: ADMIN, config: 'users', reads: (u) => u.pathname === '/painel/users/client_options',
    notice: '#usersNewForm .client-picker-status',
    fresh: () => [...document.querySelector('#usersNewForm select[data-ajax-clients]').options].some((o) => o.value)
      && !document.querySelector('#usersNewForm .client-picker-status').textContent,
    afterBack: async (page) => {
      const select = '#usersNewForm select[data-ajax-clients]';
      const id = await page.$eval(select, (s) => [...s.options].find((o) => o.value && o.dataset.base === '_exemplo')?.value);
      const asked = requested(page, (r) => new URL(r.url()).pathname === '/api/getPages');
      await page.selectOption(select, id);
      const sent = new URL((await asked).url()).searchParams.get('base');
      const drawn = await within(page, (c) => document.querySelectorAll(`#usersNewPages [data-client-id="${c}"] input.page-checkbox`).length > 0,
        id, SLACK_MS);
      check('Usuários, clientes do novo usuário: a client chosen after the reading again gets its pages', sent === '_exemplo' && drawn,
        `${sent} ${drawn}`);
    } },
  // The global administrator's client choice of Agenda e-SUS SISREG.
  { name: 'Agenda e-SUS SISREG, cliente', user: ADMIN, linkOf: GESTORA, config: 'esus_sisreg', reads: (u) => u.pathname === '/painel/users/client_options',
    notice: '#panelCliente option.q-falha',
    fresh: () => [...document.getElementById('panelCliente').options].some((o) => o.value === '_exemplo')
      && !document.querySelector('#panelCliente option.q-falha'),
    afterBack: async (page) => {
      const asked = requested(page, (r) => r.url().endsWith('/painel/esus_sisreg/status_rules'));
      await page.selectOption('#panelCliente', '_exemplo');
      const sent = new URLSearchParams((await asked).postData() || '').get('cliente');
      check('Agenda e-SUS SISREG, cliente: a client chosen after the reading again gets its lists', sent === '_exemplo', sent);
    } },
  // Orvalis 360's nominal list, read after its dashboard was drawn.
  { name: 'Orvalis 360, lista nominal', user: GESTORA, config: 'orvalis_360', query: '&relatorio=c1_mais_acesso',
    reads: (u) => u.pathname === '/orvalis360',
    holds: (r) => JSON.parse(r.postData() || '{}').origem === 'nominal',
    notice: '#ovListaMsg',
    fresh: () => document.querySelectorAll('#ovTabelaLista tbody tr').length > 0 && !document.querySelector('#ovTabelaLista .q-falha')
      && document.getElementById('ovListaMsg').textContent === '' && document.getElementById('ovListaInfo').textContent !== '' },
  // Inteligência APS's schools of the PSE view.
  { name: 'Inteligência APS, escolas do PSE', user: GESTORA, config: 'inteligencia_aps',
    then: async (page) => {
      await page.waitForFunction(() => document.querySelector('#iapsVisao option[value="pse"]'));
      await page.selectOption('#iapsVisao', 'pse');
    },
    reads: (u) => u.pathname === '/painel/inteligencia/pse/escolas',
    notice: '#iapsPseMsg',
    fresh: () => !document.querySelector('#iapsPseTabela .q-falha') && /escola\(s\) marcada\(s\)$/.test(document.getElementById('iapsPseContagem').textContent)
      && !/Falha|Carregando/.test(document.getElementById('iapsPseMsg').textContent) },
  // The client panels of Clientes: its connections, its Power BI settings and its PEC settings.
  ...[['Clientes, conexões', 'connections', '/painel/clientes/connections', '#connResult',
    () => document.getElementById('clientConnections').dataset.state === 'ready' && document.getElementById('connResult').textContent === ''
      && document.getElementById('connEsusHost').value !== ''],
  ['Clientes, Power BI', 'powerbi', '/api/getReports', '#powerbiState',
    () => document.getElementById('powerbiState').dataset.ok === 'true' && document.getElementById('powerbiState').textContent === ''
      && !document.querySelector('#powerbiReports .q-falha')],
  ['Clientes, PEC e assistente', 'pec', '/painel/clientes/connections', '#pecState',
    () => document.getElementById('pecState').dataset.ok === 'true' && document.getElementById('pecState').textContent === '']]
    .map(([name, action, route, notice, fresh]) => ({ name, user: ADMIN, config: 'clientes',
      then: async (page) => page.locator('#tabela_filtro tbody tr', { hasText: 'exemplo' }).first()
        .locator(`[data-client-action=${action}]`).click(),
      reads: (u) => u.pathname === route, notice, fresh })),
  // The Power BI report's opening: its token checked (the services' stand-ins
  // answer), its embed data read then; read again after a failure, the
  // report opens in its frame.
  { name: 'Power BI, abertura do relatório', user: MARIA, config: 'powerbi_embed',
    then: async (page) => {
      await page.context().route('https://app.powerbi.com/**',
        (route) => route.fulfill({ status: 200, contentType: 'text/html', body: EMBED_PAGE }));
      await Promise.all([page.waitForURL(/embed_id=/), page.locator('.powerbi-choice-item button').first().click()]);
    },
    reads: (u) => u.pathname === '/api/get_data_report',
    notice: '#powerbiLoadingMessage',
    fresh: () => Boolean(document.querySelector('#reportContainer iframe')) && document.getElementById('powerbiLoading').hidden },
  // Agenda+'s rule and link, read as its tab opens.
  { name: 'Agenda+, regras e link', user: GESTORA, config: 'agenda',
    then: async (page) => {
      await page.waitForFunction(() => document.getElementById('agMessage').textContent === ''
        && Boolean(document.querySelector('#agResumo [data-key="faixas"]')));
      await page.click('#tabRegras');
    },
    reads: (u) => u.pathname === '/painel/agenda/regras' || u.pathname === '/painel/agenda/link',
    notice: '#agMessage',
    fresh: () => document.getElementById('agLimite').value !== '' && !document.querySelector('#agLink .q-falha')
      && document.getElementById('agMessage').textContent === '' },
];

// The next request of `page` that `which` takes, or null if none comes
// within SLACK_MS (a promise that never rejects).
const requested = (page, which) => page.waitForRequest(which, { timeout: SLACK_MS }).catch(() => null);

// The address of the module page `config` in the menu of `user` (for a
// page another user reaches by its address alone).
async function menuLink(browser, base, user, config) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await signIn(page, base, ...user);
    return await open(page, base, config);
  } finally {
    await context.close();
  }
}

// Every page opened at once, its first readings held; the database stopped,
// the readings let go; each page's retry notice; the database back, each
// page drawn by itself.
async function caughtAtTheFirstReading(browser, base, cluster, pages) {
  const opened = [];
  let letGo;
  const released = new Promise((r) => { letGo = r; });
  let stopped = false;
  try {
    for (const p of pages) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
      const page = await context.newPage();
      const seen = { held: 0, asked: 0 };
      await signIn(page, base, ...p.user);
      await page.route((u) => p.reads(u), async (route) => {
        if (p.holds && !p.holds(route.request())) return route.continue().catch(() => {});
        seen.asked += 1;
        if (!stopped) {
          seen.held += 1;
          await released;
        }
        return route.continue().catch(() => {});
      });
      if (p.linkOf) await page.goto(new URL(await menuLink(browser, base, p.linkOf, p.config), `${base}/home`).href);
      else await open(page, base, p.config, p.query);
      if (p.then) await p.then(page);
      opened.push({ p, page, context, seen });
    }
    for (const { p, seen } of opened) {
      const until = Date.now() + 30000;
      while (seen.held === 0 && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
      const reached = seen.held > 0;
      check(`${p.name}: its first reading is under way when the database stops`, reached, String(seen.held));
    }

    cluster.stop();
    stopped = true;
    letGo();
    for (const { p, page, seen } of opened) {
      const said = await textOnce(page, p.notice, RETRY, SLACK_MS);
      const seconds = Number(RETRY.exec(said)?.[1]);
      check(`${p.name}: a first reading that found the database away says the cause, that the page reads again and when`,
        said.startsWith(`Falha na leitura: ${OUTAGE}`) && seconds * 1000 === INTERVAL_MS, said);
      seen.failedAt = seen.asked;
      await snap(page, `${p.name} falha`);
    }

    cluster.start();
    stopped = false;
    await Promise.all(opened.map(async ({ p, page, seen }) => {
      const back = await within(page, p.fresh, null, 2 * INTERVAL_MS + SLACK_MS);
      check(`${p.name}: the database back, the page reads again by itself and draws what it read`, back,
        back ? '' : await page.locator(p.notice).first().textContent().catch(() => ''));
      check(`${p.name}: it read again with no click`, seen.asked > seen.failedAt, `${seen.failedAt} -> ${seen.asked}`);
      seen.back = back;
    }));
    for (const { p, page, seen } of opened) {
      await snap(page, `${p.name} de volta`);
      // What a page sends once read again, asked only of a page that was.
      if (!p.afterBack || !seen.back) continue;
      try {
        await p.afterBack(page);
      } catch (e) {
        check(`${p.name}: its controls once read again`, false, e.message.split('\n')[0]);
      }
    }
  } finally {
    letGo();
    if (stopped) cluster.start();
    for (const { context } of opened) await context.close();
  }
}

// The administrator's Auditoria opened while the own database is stopped:
// its page says the cause and when it asks again, and once the database is
// back it shows the trail with no click; its filter then finds her own rows.
async function auditOpenedInAnOutage(browser, base, cluster) {
  let stopped = false;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  try {
    await signIn(page, base, ...ADMIN);
    await open(page, base, 'log_users');
    const address = page.url();
    cluster.stop();
    stopped = true;
    const answer = await page.goto(address);
    const said = await textOnce(page, '#erroReleitura', RETRY, SLACK_MS);
    const cause = (await page.textContent('.q-error').catch(() => '')).replace(/\s+/g, ' ');
    check('Auditoria opened with the database stopped: its 503 says the cause and when the page asks again',
      answer.status() === 503 && cause.includes(OUTAGE) && Number(RETRY.exec(said)?.[1]) * 1000 === INTERVAL_MS, `${answer.status()} ${cause}`);
    await snap(page, 'Auditoria banco fora');
    cluster.start();
    stopped = false;
    const back = await within(page, () => Boolean(document.getElementById('v2Audit'))
      && document.querySelectorAll('#ulogEvents tbody tr[data-concept]').length > 0, null, 2 * INTERVAL_MS + SLACK_MS);
    check('Auditoria: the database back, the page shows the trail by itself', back,
      back ? '' : (await page.textContent('body')).replace(/\s+/g, ' ').slice(0, 300));
    await snap(page, 'Auditoria de volta');
    await page.fill('#ulogFilters input[name=q]', 'admin');
    await Promise.all([page.waitForURL(/[?&]q=admin/), page.click('#ulogFilters button[type=submit]')]);
    const logins = await page.$$eval('#ulogEvents tbody tr[data-concept] small', (s) => s.map((x) => x.textContent.trim()));
    check('Auditoria: "Aplicar" with a search lists the rows it finds', logins.length > 0 && logins.every((l) => l === 'admin'),
      JSON.stringify(logins));
  } finally {
    if (stopped) cluster.start();
    await context.close();
  }
}

const PEC_SEM_RESPOSTA = 'O e-SUS APS deste município não respondeu a tempo e a consulta foi interrompida. Tente de novo em instantes.';
const SEM_TABELA = 'O e-SUS APS deste município não tem a tabela tb_fat_atendimento_individual, usada por esta consulta.';

// The Inteligência APS report answered as the server answers an e-SUS APS
// that did not answer in time (a failure that passes) and as it answers a
// view this PEC cannot answer (a table it lacks).
async function intelligenceView(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  try {
    await signIn(page, base, ...GESTORA);
    const report = (u) => u.pathname === '/painel/inteligencia/relatorio';
    let asked = 0;
    let answer = { status: false, message: PEC_SEM_RESPOSTA, transient: true };
    await page.route(report, (route) => {
      asked += 1;
      if (asked === 1) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
      return route.continue();
    });
    await open(page, base, 'inteligencia_aps');
    const said = await textOnce(page, '#iapsMsg', RETRY, SLACK_MS);
    check('Inteligência APS: an e-SUS APS that did not answer is told with its cause, then when the page reads again',
      said === `Falha na leitura: ${PEC_SEM_RESPOSTA} Nova tentativa em 15 s.`, said);
    const listed = (await page.textContent('#iapsTabela tbody'))?.trim();
    check('Inteligência APS: the list\'s place says the same, with no other view offered', listed === said
      && !(await page.textContent('#iapsPage, body')).includes('Escolha outra visão'), listed);
    await snap(page, 'Inteligencia APS e-SUS sem resposta');
    const back = await within(page, () => document.getElementById('iapsMsg').classList.contains('iaps-ok')
      && !document.querySelector('#iapsTabela .q-falha') && document.querySelectorAll('#iapsTotais *').length > 0,
    null, INTERVAL_MS + SLACK_MS);
    check('Inteligência APS: the report is read again by itself and drawn', back && asked === 2,
      `${asked} ${await page.textContent('#iapsMsg')}`);
    await snap(page, 'Inteligencia APS relatorio de volta');

    // A view this PEC cannot answer: another view is offered, and nothing is read again by itself.
    answer = { status: false, message: SEM_TABELA };
    asked = 0;
    await page.click('#iapsConsultar');
    const told = await textOnce(page, '#iapsMsg', /Escolha outra visão acima\./, SLACK_MS);
    check('Inteligência APS: a view this PEC cannot answer offers another view, with no retry',
      told.startsWith('A visão ') && told.includes(SEM_TABELA) && !RETRY.test(told), told);
    await snap(page, 'Inteligencia APS visao sem tabela');
  } finally {
    await context.close();
  }
}

// The last load of Vínculo e acompanhamento and of the complete load of the
// period failed (the load service killed mid-load) over a whole earlier
// load: Financiamento APS and Início keep the figures, say the last load
// failed and give the time of the load the figures are from, with no
// "Resultados parciais" and no "não carregado".
async function failedLastLoad(browser, base, sql) {
  const period = sql("SELECT quadrimestre FROM public.orvalis_360_controle WHERE painel = 'orvalis_360' AND report = 'geral'"
    + " AND status = 'success' ORDER BY quadrimestre DESC LIMIT 1").trim();
  const whole = sql("SELECT to_char(last_success_at AT TIME ZONE current_setting('TimeZone'), 'DD/MM/YYYY HH24:MI')"
    + ` FROM public.orvalis_360_controle WHERE painel = 'orvalis_360' AND report = 'geral' AND quadrimestre = '${period}'`).trim();
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR', timezoneId: 'UTC' });
  const page = await context.newPage();
  try {
    await signIn(page, base, ...GESTORA);
    await open(page, base, 'financiamento_aps');
    await page.waitForFunction(() => document.querySelectorAll('#finTotais article').length === 4);
    const before = await page.$$eval('#finTotais .rp-metric-value', (v) => v.map((x) => x.textContent.trim()));
    sql("UPDATE public.orvalis_360_controle SET status = 'error', message = 'Carga interrompida.', updated_at = now()"
      + ` WHERE painel = 'orvalis_360' AND report IN ('cad_acomp', 'geral') AND quadrimestre = '${period}'`);
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#finTotais article').length === 4);
    const notices = await page.locator('#finAvisos .rp-notice').allTextContents();
    const told = `Erro na última carga de ${period} (Vinculo e acompanhamento): os valores são os da última carga concluída, em ${whole}.`;
    check('Financiamento APS, the last load failed: the notice says so with the time of the whole load', notices.includes(told),
      JSON.stringify(notices));
    const figures = await page.$$eval('#finTotais .rp-metric-value', (v) => v.map((x) => x.textContent.trim()));
    check('Financiamento APS, the last load failed: the figures are those of the whole load', JSON.stringify(figures) === JSON.stringify(before),
      `${before} -> ${figures}`);
    const page_ = await page.textContent('#finPage, main');
    check('Financiamento APS, the last load failed: nothing says partial or not loaded',
      !page_.includes('Resultados parciais') && !page_.includes('não carregado'), page_.slice(0, 300));
    const updated = (await page.textContent('#finAtualizado')).trim();
    check('Financiamento APS, the last load failed: the load time is that of the figures', updated === `Carga de ${period} atualizada em ${whole}`, updated);
    await snap(page, 'Financiamento carga com erro');

    await page.goto(`${base}/home?page=home`);
    const home = (await page.textContent('#v2FinanceErroCarga').catch(() => '')).trim();
    check('Início, the last load failed: the funding line says so with the time of the whole load', home === told, home);
    const homeText = await page.textContent('#v2Executive');
    check('Início, the last load failed: nothing says partial or not loaded',
      !homeText.includes('Resultados parciais') && !homeText.includes('não carregado'), homeText.slice(0, 300));
    await snap(page, 'Inicio carga com erro');
  } finally {
    sql("UPDATE public.orvalis_360_controle SET status = 'success', message = ''"
      + " WHERE painel = 'orvalis_360' AND report IN ('cad_acomp', 'geral') AND status = 'error'");
    await context.close();
  }
}

async function main() {
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const powerbi = await powerbiFake();
  try {
    await onTourMunicipalityOfItsOwnCluster({ program, seed, tourSeed, root, artifacts, args: ['60', 'completo'],
      seedLog: path.join(artifacts, 'seed.log'),
      env: () => ({ QUORVEL_V2_POWERBI_LOGIN_URL: powerbi.url, QUORVEL_V2_POWERBI_API_URL: powerbi.url }) },
    async ({ browser, base, cluster, sql }) => {
      await caughtAtTheFirstReading(browser, base, cluster, PAGES);
      await caughtAtTheFirstReading(browser, base, cluster, BOXES);
      await auditOpenedInAnOutage(browser, base, cluster);
      await intelligenceView(browser, base);
      await failedLastLoad(browser, base, sql);
    });
  } finally {
    powerbi.server.close();
  }
}

main().then(() => finish(), finish);
