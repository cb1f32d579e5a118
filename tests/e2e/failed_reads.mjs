// Browser test of how the module pages show a read that failed: never as an
// empty list, a zero or a missing choice, always in words in the place of the
// list, count, options or figure. On the synthetic municipality of the page
// tour (web_e2e_tour_seed ... completo) the municipal administrator, and then
// the global administrator, open each page with a list and see it drawn; the
// session is ended in another tab of the same browser, and each list's control
// (Filtrar, Buscar, Consultar, a select, a reload, a search box) then shows
// "Sessão encerrada. Entre novamente." where the list was, and the dashboards'
// controls (Orvalis 360's report and Equipe, the PBF load, the cards of the
// survey, booking, load and WhatsApp pages) leave no card, count or table
// reading zero or "Nenhuma ...". Then every kind of
// failed answer, given to the users list by interception (a refusal of each
// status, a busy answer under 200, 422 and 503, a body that is not JSON, no
// answer at all), is said in its own words or in the page's; the funding page
// opened on a busy summary shows the refusal's words alone in its figures'
// place, the Orvalis 360 team panel shows a busy answer's words alone, and the
// Real Time page opened without network says so instead of its zeros.
// Screenshots at 1280 and 390 px are kept in the artifacts folder.
//
//   node tests/e2e/failed_reads.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --tour-seed build/tests/web_e2e_tour_seed --root . --artifacts build/e2e-artifacts/failed_reads
import fs from 'node:fs';
import path from 'node:path';
import { check, commandLine, finish, onTourMunicipality, openFromMenu as open, signIn as signInAs } from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--tour-seed');
const tourSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const PESSOAS = '60';

const SESSAO = 'Sessão encerrada. Entre novamente.';
const SEM_REDE = 'Não foi possível falar com o servidor. Verifique a conexão e tente novamente.';
const BUSY = 'O servidor está atendendo muitas consultas ao e-SUS agora. Tente de novo em instantes.';
// What an empty read says on these pages: none of it may stand for a failed one.
const EMPTY_WORDS = ['Nenhum usuário encontrado.', '0 usuários', 'Nenhum cliente cadastrado.', 'Nenhum cliente encontrado',
  'Nenhuma pessoa neste recorte.', 'Nenhum beneficiário com estes filtros.', 'Nenhum registro nesta página.', 'Nenhuma consulta.',
  'Nenhuma regra personalizada.', 'Nenhum pedido.', 'Nenhum comentário no período.', 'Nenhuma localização cadastrada.',
  'Ninguém aguardando agora.', 'Nenhuma mensagem.', 'Nenhuma equipe publicada neste recorte.', 'Nenhuma equipe com dados neste recorte.',
  'Sem competências publicadas.'];
// A count of zero that a failed answer must not leave behind: "0 equipe(s)", "0 · 0 atualizados", ...
const ZERO_COUNT = /(^|[^\d.,])0 (equipe|linha|atualizados|sem acompanhamento|registro|pessoa)/;

// The visible figures of `places` (their innermost elements) that read as a
// zero: "0", "0,0%", "R$ 0,000", "0 · ...". A failed answer leaves its
// cards and tables empty, a dash or its words.
async function zeroFigures(page, places) {
  return page.$$eval(places.join(', '), (boxes) => boxes.flatMap((box) => [box, ...box.querySelectorAll('*')])
    .filter((n) => n.children.length === 0 && n.getClientRects().length > 0)
    .map((n) => n.textContent.trim())
    .filter((t) => /^(R\$\s*)?0([.,]0+)?\s*%?$/.test(t) || /^0\s/.test(t)));
}

const USERS = { who: 'gestora', password: 'gestora123', alias: 'exemplo' };
const ADMIN = { who: 'admin', password: 'segredo1', alias: '' };

const signIn = (page, base, user) => signInAs(page, base, user.alias, user.who, user.password);

// The session ends in another tab of the same browser: its cookie is gone for every tab.
const SESSION_COOKIE = 'quorvel_aps_v2_session';
const hasSession = async (page, base) => (await page.context().cookies(base)).some((c) => c.name === SESSION_COOKIE && c.value);
async function signOutElsewhere(page, base, user) {
  if (!(await hasSession(page, base))) throw new Error('no session cookie before signing out');
  const other = await page.context().newPage();
  await other.goto(`${base}/login/logout${user.alias ? `?cliente=${user.alias}` : ''}`);
  await other.close();
  if (await hasSession(page, base)) throw new Error('the session cookie stayed after signing out in another tab');
}

const fileName = (name) => name.normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/\W+/g, '-').toLowerCase();

// A screenshot at the desktop width and, when asked, one at 390 px too.
async function snap(page, name, narrow = false) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, `${fileName(name)}-1280.png`), fullPage: true });
  if (!narrow) return;
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(artifacts, `${fileName(name)}-390.png`), fullPage: true });
  await page.setViewportSize(size);
}

// The text of every place of `selectors`, once each holds a failure (or the
// timeout passes: the place's text as it stands is then what is checked).
async function placesText(page, selectors) {
  const out = [];
  for (const sel of selectors) {
    await page.waitForFunction((s) => {
      const n = document.querySelector(s);
      return n && n.textContent.trim() !== '' && !/Consultando|Carregando|Buscando/.test(n.textContent);
    }, sel, { timeout: 15000 }).catch(() => {});
    out.push([sel, (await page.locator(sel).first().textContent().catch(() => null))?.trim() ?? null]);
  }
  return out;
}

// One page of the signed-out round: `ready` waits until the page drew its
// lists (and says what it drew, as a check's detail); each action of `acts`
// is [label, act, places that must then say `words`].
const SIGNED_OUT = [
  { name: 'Usuários', user: USERS, config: 'users', narrow: true,
    ready: async (page) => {
      await page.waitForFunction(() => [...document.querySelectorAll('#tabela_filtro tbody tr')].some((tr) => tr.textContent.includes('gestora')));
      return true;
    },
    acts: [['Filtrar', async (page) => {
      await page.fill('#usersSearch', 'gestora');
      await page.click('#usersFilters button[type=submit]');
    }, ['#tabela_filtro tbody td.q-falha']]],
    after: async (page) => [['the count says nothing of zero users', (await page.textContent('#usersCount')) === '']] },
  { name: 'VUR id Ovave', user: USERS, config: 'pbf_saude', narrow: true,
    ready: async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#pbfTabela tbody tr').length > 0
        && document.getElementById('pbfListaMsg').textContent !== 'Consultando...');
      return (await page.$$('#pbfTabela tbody tr td.q-falha')).length === 0;
    },
    acts: [['a status select', (page) => page.selectOption('#st_obrigatorio', 'SIM'), ['#pbfTabela tbody td.q-falha', '#pbfListaMsg']],
      ['Executar carga', async (page) => {
        await page.click('#pbfCargaExecutar');
        await page.waitForFunction(() => document.getElementById('pbfCarga').dataset.estado === 'pronto');
      }, ['#pbfCargaMsg']]],
    figures: ['#pbfCargaEtapas tbody'],
    after: async (page) => {
      const stages = await page.$$eval('#pbfCargaEtapas tbody tr', (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[2].textContent]));
      return [['the load\'s stages read as failed and not run, with no count of rows', stages.length === 8
        && stages[0][0] === 'Erro' && stages.slice(1).every(([st, n]) => st === 'Não executada' && n === '—') && stages[0][1] === '—',
        JSON.stringify(stages)]];
    } },
  { name: 'Inteligência APS', user: USERS, config: 'inteligencia_aps',
    ready: async (page) => {
      await page.waitForFunction(() => !document.getElementById('iapsConsultar').disabled
        && document.getElementById('iapsMsg').textContent !== 'Consultando...');
      return !(await page.$('#iapsTabela tbody td.q-falha'));
    },
    acts: [['Consultar', (page) => page.click('#iapsConsultar'), ['#iapsTabela tbody td.q-falha', '#iapsMsg']],
      ['Buscar (busca ativa)', (page) => page.click('#iapsBuscar'), ['#iapsBuscaTabela tbody td.q-falha', '#iapsBuscaMsg']]] },
  { name: 'Tarnel 360', user: USERS, config: 'tarnel_360',
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('tnListaMsg').textContent !== 'Consultando…'
        && document.querySelectorAll('#tnRegistros tbody tr').length > 0);
      return !(await page.$('#tnRegistros tbody td.q-falha'));
    },
    // Said once, in the list's place: nothing under it reads again after an ended session.
    acts: [['Consultar', (page) => page.click('#tnFiltros button[type=submit]'), ['#tnRegistros tbody td.q-falha']]],
    after: async (page) => [['nothing under the list repeats the failure', (await page.textContent('#tnListaMsg')) === '']] },
  { name: 'Orvalis 360', user: USERS, config: 'orvalis_360', query: '&relatorio=c1_mais_acesso', narrow: true,
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
      await page.waitForFunction(() => document.getElementById('ovListaMsg').textContent !== 'Consultando lista...');
      return !(await page.$('#ovTabelaLista tbody td.q-falha'));
    },
    acts: [['Buscar', (page) => page.click('#ovBuscar'), ['#ovTabelaLista tbody td.q-falha', '#ovListaMsg']],
      ['the report select', (page) => page.selectOption('#ovReport', 'c2_cuidado_infantil'), ['#ovAvisoTexto', '#ovCargaTexto']],
      ['Ver equipes', (page) => page.click('#ovPerfisCarregar'), ['#ovPerfisMsg']]] },
  // The report select and the team filter of the dashboard itself: a report
  // whose answer failed is never drawn from the report shown before it.
  { name: 'Orvalis 360 (Vínculo e acompanhamento)', user: USERS, config: 'orvalis_360', query: '&relatorio=c1_mais_acesso', narrow: true,
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('ovPage').dataset.state === 'ready'
        && document.getElementById('ovEquipe').options.length > 1);
      return (await page.$$('#ovResumo .rp-metric-value')).length > 0 && !(await page.isHidden('#ovEquipes'));
    },
    acts: [['the report select (Vínculo e acompanhamento)', async (page) => {
      await page.selectOption('#ovReport', 'cad_acomp');
      await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
    }, ['#ovAvisoTexto']],
    ['an Equipe', async (page) => {
      await page.$eval('#ovEquipe', (s) => {
        s.value = s.options[1].value;
        s.dispatchEvent(new Event('change'));
      });
      await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
    }, ['#ovAvisoTexto']]],
    figures: ['#ovResumo', '#ovEquipesNota', '#ovTabelaEquipes', '#ovMeses', '#ovGraficos'],
    after: async (page) => [['no card, chart or team table of the report is drawn',
      (await page.textContent('#ovResumo')) === '' && await page.isHidden('#ovDashboard') && await page.isHidden('#ovEquipes')
        && await page.isHidden('#ovGraficos') && await page.isHidden('#ovLista')]] },
  { name: 'Pesquisa de Satisfação', user: USERS, config: 'pesquisa_satisfacao',
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('surveyPage').dataset.surveyState === 'ready');
      return (await page.$$('#surveyCards .survey-card')).length > 0;
    },
    acts: [['Atualizar', (page) => page.click('#surveyApply'),
      ['#surveyCards .q-falha', '#surveyDaily tbody td.q-falha', '#surveyComments .q-falha', '#surveyLog tbody td.q-falha', '#surveyMessage']]],
    figures: ['#surveyCards', '#surveyConsumoTotal', '#surveyConsumoValor', '#surveyDaily', '#surveyLogInfo'] },
  { name: 'Agenda e-SUS SISREG', user: USERS, config: 'esus_sisreg',
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.state === 'ready');
      return !(await page.$('#rulesRows td.q-falha'));
    },
    acts: [['Consultar', (page) => page.click('#reportRun'), ['#reportRows td.q-falha', '#reportMessage']],
      ['Recarregar listas', (page) => page.click('#panelReload'),
        ['#rulesRows td.q-falha', '#unitsRows td.q-falha', '#profRows td.q-falha', '#mapsRows td.q-falha']]] },
  { name: 'Agenda+', user: USERS, config: 'agenda',
    ready: async (page) => {
      await page.waitForFunction(() => document.querySelector('#agResumo [data-key="faixas"]')
        && document.getElementById('agProf').options.length > 0);
      return !(await page.$('#agFaixas tbody td.q-falha')) && !(await page.$('#agResumo .q-falha'));
    },
    acts: [['the day select', (page) => page.$eval('#agFiltroDia', (s) => {
      s.value = (s.options[1] || s.options[0]).value;
      s.dispatchEvent(new Event('change'));
    }), ['#agFaixas tbody td.q-falha', '#agOferta tbody td.q-falha', '#agResumo .q-falha', '#agMessage']],
    ['the Pedidos tab', (page) => page.click('#tabPedidos'), ['#agPedidos tbody td.q-falha', '#agPedidosTotais .q-falha']]],
    figures: ['#agResumo', '#agPedidosTotais', '#agPedSeries', '#agPedQuebras', '#agFaixas', '#agOferta'] },
  { name: 'BPA-I', user: USERS, config: 'bpai',
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('bpaiUnidade').options.length > 0);
      return !(await page.$('#bpaiUnidade option.q-falha'));
    },
    acts: [['the unit search', (page) => page.fill('#bpaiUnidadeBusca', 'UBS'), ['#bpaiUnidade option.q-falha', '#bpaiGeracaoMsg']]] },
  { name: 'RAAS', user: USERS, config: 'raas',
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('raasUnidade').options.length > 0);
      return !(await page.$('#raasUnidade option.q-falha'));
    },
    acts: [['the unit search', (page) => page.fill('#raasUnidadeBusca', 'UBS'), ['#raasUnidade option.q-falha', '#raasGeracaoMsg']]] },
  { name: 'Clientes', user: ADMIN, config: 'clientes', narrow: true,
    ready: async (page) => {
      const row = page.locator('#tabela_filtro tbody tr', { hasText: 'exemplo' }).first();
      await row.waitFor();
      await row.locator('[data-client-action=users]').click();
      await page.waitForFunction(() => [...document.querySelectorAll('#clientUsersTable tbody tr')].some((tr) => tr.textContent.includes('gestora')));
      return true;
    },
    acts: [['Buscar (clients)', async (page) => {
      await page.fill('#clientsSearch', 'exemplo');
      await page.click('#clientsSearchForm button[type=submit]');
    }, ['#tabela_filtro tbody td.q-falha']],
    ['Buscar (the client\'s users)', async (page) => {
      await page.fill('#clientUsersSearch', 'gestora');
      await page.click('#clientUsersSearchForm button[type=submit]');
    }, ['#clientUsersTable tbody td.q-falha']]],
    after: async (page) => [['the counts say nothing of zero clients or users',
      (await page.textContent('#clientesCount')) === '' && (await page.textContent('#clientUsersCount')) === '']] },
  { name: 'Usuários (administrador)', user: ADMIN, config: 'users',
    ready: async (page) => {
      await page.waitForFunction(() => document.querySelectorAll('#tabela_filtro tbody tr').length > 0
        && !document.querySelector('.client-picker-status')?.textContent.includes('Buscando'));
      return true;
    },
    acts: [['the client field\'s search', (page) => page.locator('#usersClienteField .client-picker-search').fill('exem'),
      ['#usersClienteField .client-picker-status.q-falha']]] },
  { name: 'Acompanhamento de cargas', user: ADMIN, config: 'quorvel_cargas',
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('quorvelCargas').dataset.quorvelState === 'ready');
      return (await page.$$('#quorvelClientRows tr[data-quorvel-task]')).length > 0;
    },
    acts: [['Atualizar', (page) => page.click('[data-quorvel-refresh]'), ['#quorvelClientRows td.q-falha', '#quorvelTaskCards .q-falha']]],
    figures: ['#quorvelTaskCards', '#quorvelClientRows', '#quorvelClientCount', '#quorvelRowCount'],
    after: async (page) => [['the counts say nothing of zero clients', (await page.textContent('#quorvelClientCount')) === '-']] },
  { name: 'Console WhatsApp', user: ADMIN, config: 'whatsapp_api',
    ready: async (page) => {
      await page.waitForFunction(() => document.getElementById('wppConsole').dataset.state === 'ready');
      return (await page.$$('#wppClients tr')).length > 0;
    },
    acts: [['Atualizar', (page) => page.click('#wppRefresh'),
      ['#wppSummary .q-falha', '#wppQueueCounts td.q-falha', '#wppClients td.q-falha', '#wppDetails td.q-falha', '#wppAudit td.q-falha', '#wppStatus']]],
    figures: ['#wppSummary', '#wppQueueCounts', '#wppClients', '#wppAuditTotal'] },
];

async function signedOutRound(browser, base) {
  for (const c of SIGNED_OUT) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
    const page = await context.newPage();
    const thrown = [];
    page.on('pageerror', (e) => thrown.push(String(e)));
    try {
      await signIn(page, base, c.user);
      await open(page, base, c.config, c.query);
      check(`${c.name}: the page draws its lists while signed in`, await c.ready(page));
      await signOutElsewhere(page, base, c.user);
      for (const [i, [label, act, places]] of c.acts.entries()) {
        await act(page);
        const shown = await placesText(page, places);
        check(`${c.name}: after ${label} with the session ended, the list's place says so`, shown.every(([, t]) => t === SESSAO),
          JSON.stringify(shown));
        if (c.acts.length > 1) await snap(page, `sessao-encerrada-${c.name}-${i + 1}`, c.narrow && (i === 0 || i === c.acts.length - 1));
      }
      const body = await page.textContent('#q-module');
      const empty = EMPTY_WORDS.filter((w) => body.includes(w));
      check(`${c.name}: no list reads as empty`, empty.length === 0, empty.join(' | '));
      if (c.figures) {
        const shownText = (await page.$$eval(c.figures.join(', '), (ns) => ns.map((n) => (n.getClientRects().length ? n.innerText : '')))).join('\n');
        const zeros = (shownText.match(ZERO_COUNT) || []).slice(0, 1).map((t) => t.trim()).concat(await zeroFigures(page, c.figures));
        check(`${c.name}: no card, count or table reads as zero`, zeros.length === 0, JSON.stringify(zeros));
        check(`${c.name}: the failure shows in words`, await page.locator('[role=alert]:visible, .q-falha:visible').count() > 0);
      }
      for (const [label, ok, detail] of c.after ? await c.after(page) : []) check(`${c.name}: ${label}`, ok, detail);
      check(`${c.name}: no script error`, thrown.length === 0, thrown.join(' | '));
      if (c.acts.length === 1) await snap(page, `sessao-encerrada-${c.name}`, c.narrow);
    } catch (e) {
      check(`${c.name}: the signed-out round ran`, false, e.message.split('\n')[0]);
    } finally {
      await context.close();
    }
  }
}

// Every kind of failed answer, given to the users list: [case, answer or 'abort', the words the list's place shows].
// A failure that may pass by itself (no answer, the server or its database away) is read again by the list:
// its words then say so, and when.
const again = (words) => `Falha na leitura: ${words} Nova tentativa em 15 s.`;
const json = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
const ANSWERS = [
  ['401 of an ended session', json(401, { detail: 'Sessao nao autenticada.' }), SESSAO],
  ['403 with its own words', json(403, { detail: 'Página não liberada para este usuário.' }), 'Página não liberada para este usuário.'],
  ['403 without words', { status: 403, contentType: 'text/plain', body: '' }, 'Seu perfil não tem acesso a esta consulta.'],
  ['404 without words', json(404, {}), 'Pedido recusado (HTTP 404).'],
  ['busy under 503', json(503, { status: false, message: BUSY }), again(BUSY)],
  ['busy under 200', json(200, { status: false, message: BUSY }), BUSY],
  ['busy under 422', json(422, { status: false, message: BUSY }), BUSY],
  ['503 without words', { status: 503, contentType: 'text/html', body: '<html><body>Service Unavailable</body></html>' },
    again('O servidor está ocupado agora. Tente de novo em instantes.')],
  ['500 that is a page', { status: 500, contentType: 'text/html', body: '<html><body>Internal error</body></html>' },
    again('O servidor não conseguiu responder (HTTP 500).')],
  ['200 that is not JSON', { status: 200, contentType: 'text/html', body: '<!doctype html><title>Entrar</title>' }, 'Resposta inválida do servidor.'],
  ['200 with an error of its own', json(200, { draw: 1, recordsTotal: 0, recordsFiltered: 0, data: [], error: 'A lista não pôde ser lida.' }),
    'A lista não pôde ser lida.'],
  ['no answer (network down)', 'abort', again(SEM_REDE)],
];

async function answersRound(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  try {
    await signIn(page, base, USERS);
    await open(page, base, 'users');
    await SIGNED_OUT[0].ready(page);
    const usersList = (u) => u.pathname === '/painel/users/list';
    for (const [label, answer, words] of ANSWERS) {
      await page.route(usersList, (route) => (answer === 'abort' ? route.abort('internetdisconnected') : route.fulfill(answer)));
      // The words of the case before are wiped first: only this answer's are read.
      await page.$eval('#tabela_filtro tbody', (b) => { b.textContent = ''; });
      await page.click('#usersFilters button[type=submit]');
      const [[, shown]] = await placesText(page, ['#tabela_filtro tbody td.q-falha']);
      check(`users list, ${label}: its place says "${words}"`, shown === words && (await page.textContent('#usersCount')) === '', shown);
      await page.unroute(usersList);
    }
    await snap(page, 'resposta-sem-rede-usuarios', true);
    // A good answer again draws the list and no failure.
    await page.click('#usersFilters button[type=submit]');
    await page.waitForFunction(() => [...document.querySelectorAll('#tabela_filtro tbody tr')].some((tr) => tr.textContent.includes('gestora')));
    check('users list: a good answer afterwards draws the rows again', !(await page.$('#tabela_filtro tbody td.q-falha')));

    // The funding page opened on a busy summary: the refusal's words alone, in the figures' and the tables' place,
    // and at the top with the page's next reading (a busy server passes).
    const summary = (u) => u.pathname === '/painel/financiamento/financiamento_resumo';
    await page.route(summary, (route) => route.fulfill(json(503, { status: false, message: BUSY })));
    await open(page, base, 'financiamento_aps');
    const funding = await placesText(page, ['#finTotais .q-falha', '#finEquipes tbody td.q-falha', '#finGrupos tbody td.q-falha',
      '#finTendencia tbody td.q-falha', '#finMensalVazio']);
    check('funding page, busy summary: every figure and table says the refusal\'s words, once', funding.every(([, t]) => t === BUSY),
      JSON.stringify(funding));
    const top = await placesText(page, ['#finAvisos .rp-notice']);
    check('funding page, busy summary: the top says the refusal\'s words and when the page reads again',
      top.length === 1 && top[0][1] === `Falha na leitura: ${BUSY} Nova tentativa em 15 s.`, JSON.stringify(top));
    await snap(page, 'ocupado-financiamento', true);
    await page.unroute(summary);

    // Orvalis 360: a busy answer to the team panel reads as its own words, with no sentence of the page added.
    await open(page, base, 'orvalis_360');
    await page.waitForFunction(() => document.getElementById('ovPage').dataset.state !== 'loading');
    const profiles = (u) => u.pathname === '/painel/orvalis_360/equipes_perfil';
    await page.route(profiles, (route) => route.fulfill(json(503, { status: false, message: BUSY })));
    await page.click('#ovPerfisCarregar');
    const [[, perfis]] = await placesText(page, ['#ovPerfisMsg']);
    check('Orvalis 360, busy team panel: the refusal\'s words alone', perfis === BUSY, perfis);
    await page.unroute(profiles);
    const said = await page.evaluate((b) => [window.Orvalis360.recusa(503, { status: false, message: b }),
      window.Orvalis360.recusa(200, { status: false, message: b }), window.Orvalis360.recusa(401, { detail: 'Sessao nao autenticada.' })], BUSY);
    check('Orvalis 360: a busy save reads as one sentence, an ended session as the pages say it',
      JSON.stringify(said) === JSON.stringify([BUSY, BUSY, SESSAO]), JSON.stringify(said));

    // Real Time opened with no network: words instead of its zeros and its "nobody waiting".
    const realtime = (u) => u.pathname === '/painel/real_time/realtime_data';
    await page.route(realtime, (route) => route.abort('internetdisconnected'));
    await open(page, base, 'real_time');
    const rt = await placesText(page, ['#rtFila td.q-falha', '#rtUnidades .q-falha', '#rtAtendendo .q-falha']);
    const figures = await page.$$eval('#rtEspera, #rtAtendimento, #rtAtendidos', (ns) => ns.map((n) => n.textContent));
    check('Real Time, no network: the lists say so, the figures are not zeros', rt.every(([, t]) => t === SEM_REDE)
      && figures.every((f) => f === '—') && await page.isHidden('#rtFilaVazia'), JSON.stringify([rt, figures]));
    await snap(page, 'sem-rede-real-time', true);
    await page.unroute(realtime);
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  await onTourMunicipality({ program, seed, tourSeed, root, artifacts, args: [PESSOAS, 'completo'], seedLog: path.join(artifacts, 'seed.log') },
    async ({ browser, base }) => {
      await signedOutRound(browser, base);
      await answersRound(browser, base);
    });
}

main().then(() => finish(), finish);
