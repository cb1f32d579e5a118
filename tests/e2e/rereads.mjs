// Browser test of the pages that read by themselves, through a real stop:
// on an own database of the test's own (a cluster that the test stops and
// starts again) with the page tour's synthetic municipality, the web
// program as installed serves the load board (a load under way), the Real
// Time panel, Orvalis 360, the PBF page, Tarnel 360 and the WhatsApp console. With each
// page open the database is stopped; the page's next reading (its own, or
// the one a person's choice asks) fails, and the page says it will try
// again, with nothing of the last reading left as current (the board drops
// the block of the running load); the database comes back (the load has
// ended meanwhile) and, with no click, the page shows the fresh state
// within one of its intervals; Tarnel 360 reads its summary again after a
// reading that found no answer; Financiamento APS reads its summary again
// after one that found the database stopped, and the PBF page clears the
// notice of a load under way once a reading finds it ended. The updates page, on the packaged
// installation's web program, follows an update being applied while that
// program stops and starts again, as the update's helper stops and starts
// it, and shows the installed release once it is back. Screenshots at 1280
// and 390 px are kept in the artifacts folder.
//
//   node tests/e2e/rereads.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --tour-seed build/tests/web_e2e_tour_seed --update-program build/tests/web_e2e_update_page
//        --root . --artifacts build/e2e-artifacts/rereads
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  check, commandLine, finish, freePort, onTourMunicipalityOfItsOwnCluster, openFromMenu as open, signIn, snapBothWidths, startProgram,
  stopProgram, textOnce, waitForHealth, within,
} from './harness.mjs';

const argv = process.argv.slice(2);
const option = (name) => {
  const at = argv.indexOf(name);
  return at < 0 ? null : path.resolve(argv[at + 1]);
};
const tourSeed = option('--tour-seed');
const updateProgram = option('--update-program');
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => {
  const named = (n) => argv.indexOf(n) >= 0 && (i === argv.indexOf(n) || i === argv.indexOf(n) + 1);
  return !named('--tour-seed') && !named('--update-program');
}));
const cargasSeed = path.join(path.dirname(seed), 'web_e2e_cargas_seed');

const GESTORA = ['exemplo', 'gestora', 'gestora123'];
const ADMIN = ['', 'admin', 'segredo1'];
// The page's own words for a reading it will make again: "... Nova tentativa em N s."
const RETRY = /Nova tentativa em (\d+) s\./;
// What a person reads while the own database is away.
const OUTAGE = 'Não foi possível conectar ao banco de dados do Quorvel APS';
// How long past its interval a page may take to be drawn again (the reading itself, the database's first answers).
const SLACK_MS = 8000;

const snap = (page, name) => snapBothWidths(page, artifacts, name);

// Each page: who opens it, its interval, how it is ready, what asks its
// failing reading (nothing: it reads by itself), where it says it will try
// again, what must not stand meanwhile, and its fresh state.
const PAGES = [
  { name: 'Acompanhamento de cargas', user: ADMIN, config: 'quorvel_cargas', intervalMs: 10000,
    ready: (page) => page.waitForFunction(() => document.getElementById('quorvelCargas').dataset.quorvelState === 'ready'
      && document.querySelector('#quorvelClientRows tr[data-quorvel-status="running"]')),
    before: async (page) => [['the running load blocks a manual load', !(await page.isHidden('#quorvelBlocked'))
      && await page.isDisabled('#manualGenerationButton')]],
    notice: '#quorvelLoadError',
    meanwhile: async (page) => [['no block of the load that was running is left', await page.isHidden('#quorvelBlocked')],
      ['no row of the last reading is left', (await page.$$('#quorvelClientRows tr[data-quorvel-task]')).length === 0]],
    // The load ended while the database was away from the page.
    back: (sql) => {
      sql("UPDATE public.carga_quorvel_clientes SET status = 'success', finished_at = now(), updated_at = now() WHERE status = 'running'");
      sql("UPDATE public.carga_quorvel_execucoes SET status = 'success', finished_at = now(), updated_at = now() WHERE status = 'running'");
    },
    fresh: () => document.getElementById('quorvelCargas').dataset.quorvelState === 'ready'
      && document.getElementById('quorvelLoadError').classList.contains('d-none')
      && document.getElementById('quorvelBlocked').classList.contains('d-none')
      && !document.getElementById('manualGenerationButton').disabled
      && !document.querySelector('#quorvelClientRows tr[data-quorvel-status="running"]')
      && document.querySelectorAll('#quorvelClientRows tr[data-quorvel-task="orvalis360"][data-quorvel-status="success"]').length > 0 },
  { name: 'Real Time', user: GESTORA, config: 'real_time', intervalMs: 18000, // 15 s, up to 20% later
    ready: (page) => page.waitForFunction(() => document.getElementById('rtAtualizado').textContent.trim() !== '—'
      && document.getElementById('rtAviso').hidden),
    notice: '#rtAviso',
    meanwhile: async (page) => {
      const said = (await page.textContent('#rtAviso')) ?? '';
      const drawnAt = ((await page.textContent('#rtAtualizado')) ?? '').trim();
      return [['the figures on the screen are said to be those of the last reading', said.includes(`da leitura de ${drawnAt}.`), said]];
    },
    fresh: () => document.getElementById('rtAviso').hidden && !document.querySelector('#rtPanel .q-falha') },
  { name: 'Orvalis 360', user: GESTORA, config: 'orvalis_360', query: '&relatorio=c1_mais_acesso', intervalMs: 15000,
    ready: (page) => page.waitForFunction(() => document.getElementById('ovPage').dataset.state === 'ready'),
    ask: (page) => page.selectOption('#ovReport', 'c2_cuidado_infantil'),
    notice: '#ovAvisoTexto',
    meanwhile: async (page) => [['no dashboard is drawn', await page.isHidden('#ovDashboard')]],
    fresh: () => document.getElementById('ovPage').dataset.state === 'ready' && document.getElementById('ovAviso').hidden
      && !document.getElementById('ovDashboard').hidden && !/indispon/.test(document.getElementById('ovCargaStatus').textContent) },
  { name: 'VUR id Ovave', user: GESTORA, config: 'pbf_saude', intervalMs: 15000,
    ready: (page) => page.waitForFunction(() => document.querySelectorAll('#pbfTabela tbody tr[data-beneficiario]').length > 0
      && document.getElementById('pbfListaMsg').textContent === ''),
    ask: (page) => page.selectOption('#st_obrigatorio', 'SIM'),
    notice: '#pbfListaMsg',
    meanwhile: async (page) => [['no row or pager of the last page is left', (await page.$$('#pbfTabela tbody tr[data-beneficiario]')).length === 0
      && (await page.textContent('#pbfPagina')) === '']],
    fresh: () => document.querySelectorAll('#pbfTabela tbody tr').length > 0
      && document.getElementById('pbfListaMsg').textContent === '' && !document.querySelector('#pbfTabela td.q-falha') },
  // The list's failure is said once, in its rows' place; under it, when it is read again.
  { name: 'Tarnel 360', user: GESTORA, config: 'tarnel_360', intervalMs: 15000,
    ready: (page) => page.waitForFunction(() => document.getElementById('tnListaMsg').textContent !== 'Consultando…'
      && [...document.querySelectorAll('#tnRegistros tbody tr')].some((tr) => tr.cells.length > 1)
      && !document.querySelector('#tnPage .q-falha')),
    ask: (page) => page.click('#tnFiltros button[type=submit]'),
    notice: '#tnListaMsg',
    meanwhile: async (page) => {
      const failed = await page.$$eval('#tnRegistros tbody tr', (trs) => trs.map((tr) => tr.textContent.trim()));
      const said = (await page.textContent('#tnPage')).split(OUTAGE).length - 1;
      return [['the failure stands alone in the list\'s place', failed.length === 1 && failed[0].startsWith(OUTAGE), JSON.stringify(failed)],
        ['the failure is said once on the page', said === 1, String(said)],
        ['no pager of the last page is left', (await page.textContent('#tnListaPagina')) === ''
          && await page.isDisabled('#tnProxima') && await page.isDisabled('#tnAnterior')]];
    },
    fresh: () => [...document.querySelectorAll('#tnRegistros tbody tr')].some((tr) => tr.cells.length > 1)
      && !document.querySelector('#tnPage .q-falha') && /registro\(s\) publicados nesta página\.$/.test(document.getElementById('tnListaMsg').textContent) },
  { name: 'Console WhatsApp', user: ADMIN, config: 'whatsapp_api', intervalMs: 15000,
    ready: (page) => page.waitForFunction(() => document.getElementById('wppConsole').dataset.state === 'ready'
      && document.querySelectorAll('#wppClients tr').length > 0 && !document.querySelector('#wppConsole .q-falha')),
    ask: (page) => page.click('#wppRefresh'),
    notice: '#wppStatus',
    meanwhile: async (page) => [['no client row of the last reading is left', (await page.$$('#wppClients td.q-falha')).length === 1]],
    fresh: () => document.getElementById('wppConsole').dataset.state === 'ready' && document.getElementById('wppStatus').textContent === ''
      && !document.querySelector('#wppConsole .q-falha') && document.querySelectorAll('#wppClients tr').length > 0 },
];

async function throughAStop(browser, base, cluster, sql) {
  for (const p of PAGES) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
    const page = await context.newPage();
    let stopped = false;
    try {
      await signIn(page, base, ...p.user);
      await open(page, base, p.config, p.query ?? '');
      await p.ready(page).catch(async (e) => {
        await snap(page, `${p.name} nao pronta`);
        throw e;
      });
      for (const [name, ok, detail] of (p.before ? await p.before(page) : [])) check(`${p.name}: ${name}`, ok, detail);

      cluster.stop();
      stopped = true;
      if (p.ask) await p.ask(page);
      const said = await textOnce(page, p.notice, RETRY, p.intervalMs + SLACK_MS);
      const seconds = Number(RETRY.exec(said)?.[1]);
      check(`${p.name}: a failed reading says the page will try again, and when`,
        said.startsWith('Falha na leitura: ') && seconds > 0 && seconds * 1000 <= p.intervalMs, said);
      for (const [name, ok, detail] of await p.meanwhile(page)) check(`${p.name}, the database away: ${name}`, ok, detail);
      await snap(page, `${p.name} falha`);

      cluster.start();
      stopped = false;
      if (p.back) p.back(sql);
      const back = await within(page, p.fresh, null, p.intervalMs + SLACK_MS);
      check(`${p.name}: the database back, the page shows the fresh state by itself within one interval`, back,
        back ? '' : await page.locator(p.notice).first().textContent().catch(() => ''));
      await snap(page, `${p.name} de volta`);
    } finally {
      if (stopped) cluster.start();
      await context.close();
    }
  }
}

// Tarnel 360 whose summary finds no answer when the page opens (the
// network cut for that one request): the page says it will read it again,
// and when, and draws the summary and its list by itself once it answers.
async function tarnelSummary(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  try {
    await signIn(page, base, ...GESTORA);
    let cut = 0;
    await page.route((u) => u.pathname === '/orvalis360', (route) => {
      const body = route.request().postDataJSON();
      if (body && body.report === 'Resumo' && cut++ === 0) return route.abort('internetdisconnected');
      return route.continue();
    });
    await open(page, base, 'tarnel_360');
    const said = await textOnce(page, '#tnAvisos', RETRY, SLACK_MS);
    const seconds = Number(RETRY.exec(said)?.[1]);
    check('Tarnel 360: a summary that found no answer says the page will read it again, and when',
      said.startsWith('Falha na leitura: ') && seconds > 0 && seconds * 1000 <= 15000, said);
    await snap(page, 'Tarnel 360 resumo falha');
    const back = await within(page, () => document.querySelectorAll('#tnCategorias article').length === 8
      && !document.querySelector('#tnPage .q-falha')
      && [...document.querySelectorAll('#tnRegistros tbody tr')].some((tr) => tr.cells.length > 1), null, 15000 + SLACK_MS);
    check('Tarnel 360: the summary and its list are drawn by themselves once the summary answers', back,
      back ? '' : await page.textContent('#tnAvisos'));
    check('Tarnel 360: the summary was asked again once', cut === 2, String(cut));
  } finally {
    await context.close();
  }
}

// The funding page whose summary finds the own database stopped (it stops
// as the page's one reading reaches the server): the page says it will read
// again, and when, every box saying the outage; the database back, it reads
// the summary again by itself and draws its figures.
async function fundingRereads(browser, base, cluster) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  let stopped = false;
  try {
    await signIn(page, base, ...GESTORA);
    let asked = 0;
    await page.route((u) => u.pathname === '/painel/financiamento/financiamento_resumo', (route) => {
      if (asked++ === 0) {
        cluster.stop();
        stopped = true;
      }
      return route.continue();
    });
    await open(page, base, 'financiamento_aps');
    const said = await textOnce(page, '#finAvisos', RETRY, SLACK_MS);
    const seconds = Number(RETRY.exec(said)?.[1]);
    check('Financiamento APS: a summary that found the database away says the page will read it again, and when',
      said.startsWith(`Falha na leitura: ${OUTAGE}`) && seconds > 0 && seconds * 1000 <= 15000, said);
    const boxes = await page.$$eval('#finTotais .q-falha, #finEquipes td.q-falha, #finGrupos td.q-falha', (n) => n.map((x) => x.textContent.trim()));
    check('Financiamento APS, the database away: every box says the outage, no figure of a reading',
      boxes.length === 3 && boxes.every((t) => t.startsWith(OUTAGE)) && (await page.$$('#finTotais article')).length === 0, JSON.stringify(boxes));
    await snap(page, 'Financiamento APS falha');

    cluster.start();
    stopped = false;
    const back = await within(page, () => document.querySelectorAll('#finTotais article').length === 4
      && !document.querySelector('#finAvisos .is-error, .q-falha')
      && [...document.querySelectorAll('#finTotais .rp-metric-value')].every((v) => /^R\$|%$/.test(v.textContent.trim())), null, 15000 + SLACK_MS);
    check('Financiamento APS: the database back, the summary is read again by itself and its figures drawn', back,
      back ? '' : await page.textContent('#finAvisos'));
    check('Financiamento APS: the summary was asked again once', asked === 2, String(asked));
    await snap(page, 'Financiamento APS de volta');
  } finally {
    if (stopped) cluster.start();
    await context.close();
  }
}

// A PBF load of the client under way, as the one judgement of a load's life
// sees it: a session of the own database (`uri`) holds the client's PBF lock
// (its namespace and the signed CRC-32 of the base without its leading
// underscores) until `end` closes it.
async function pbfLoadUnderWay(uri, base) {
  const crc = zlib.crc32(base.replace(/^_+/, ''));
  const key = crc > 0x7fffffff ? crc - 0x100000000 : crc;
  const held = () => execFileSync('psql', [uri, '-X', '-At', '-c', 'SELECT COUNT(*) FROM pg_locks WHERE locktype = \'advisory\' '
    + `AND granted AND classid = 47431 AND objid = ${key}::integer::oid AND objsubid = 2`], { encoding: 'utf8' }).trim() === '1';
  const holder = spawn('psql', [uri, '-X', '-q'], { stdio: ['pipe', 'ignore', 'inherit'] });
  holder.stdin.write(`SELECT pg_advisory_lock(47431, ${key});\n`);
  const until = Date.now() + 30000;
  while (!held() && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  return {
    held: held(),
    end: () => new Promise((done) => {
      if (holder.exitCode !== null) return done();
      holder.once('exit', done);
      holder.stdin.end('\\q\n');
    }),
  };
}

// The PBF page opened while the period's load runs tells it in place of the
// period's figures; the load ends, and the next reading of the list (a
// person's "Buscar", or with no click the page's own, which looks for a live
// load's end) clears the notice and shows the period's cards.
async function pbfLoadEnds(browser, base, sql, uri) {
  const client = execFileSync('psql', [uri, '-X', '-At', '-c', 'SELECT DISTINCT base FROM public.pbf_saude_controle'],
    { encoding: 'utf8' }).trim();
  const ended = "UPDATE public.pbf_saude_controle SET status = 'success', updated_at = now() WHERE etapa = 'ACOMP'";
  const ways = [{ name: 'Buscar', ask: (page) => page.click('#pbfBuscar'), ms: SLACK_MS },
    { name: 'by itself', ask: async () => {}, ms: 15000 + SLACK_MS }];
  for (const way of ways) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
    const page = await context.newPage();
    // written an hour ago: the load lives by what it holds alone
    sql("UPDATE public.pbf_saude_controle SET status = 'running', updated_at = now() - interval '1 hour' WHERE etapa = 'ACOMP'");
    const load = await pbfLoadUnderWay(uri, client);
    try {
      check(`PBF page (${way.name}): the client's load holds its lock`, load.held, client);
      await signIn(page, base, ...GESTORA);
      await open(page, base, 'pbf_saude');
      await page.waitForFunction(() => !document.getElementById('pbfCargaAviso').hidden
        && document.querySelector('#pbfTabela td.q-falha'));
      const notice = (await page.textContent('#pbfCargaAviso')).trim();
      check(`PBF page (${way.name}): the load under way is told in place of the period's figures`,
        /^Carga em andamento \(etapa ACOMP\)/.test(notice) && await page.isHidden('#pbfCards'), notice);
      if (way.name === 'Buscar') await snap(page, 'PBF carga em andamento');

      sql(ended);
      await load.end();
      await way.ask(page);
      const shown = await within(page, () => document.getElementById('pbfCargaAviso').hidden
        && !document.getElementById('pbfCards').hidden && document.querySelectorAll('#pbfCards .pbf-card').length === 4
        && document.querySelectorAll('#pbfTabela tbody tr[data-beneficiario]').length > 0
        && !document.querySelector('#pbfTabela td.q-falha'), null, way.ms);
      check(`PBF page (${way.name}): a reading that finds the load ended clears the notice and shows the period's cards and list`,
        shown, shown ? '' : JSON.stringify({ aviso: await page.textContent('#pbfCargaAviso'), msg: await page.textContent('#pbfListaMsg') }));
      const total = (await page.textContent('#pbfCards .pbf-card-value').catch(() => '')).trim();
      check(`PBF page (${way.name}): the cards hold the period's figures`, Number(total) > 0, total);
      if (way.name === 'Buscar') await snap(page, 'PBF carga terminada');
    } finally {
      await load.end();
      sql(ended);
      await context.close();
    }
  }
}

// The updates page while an update is applied: the web program stops (as
// the update's helper stops the services) and starts again on the same
// port; the page follows by itself and shows the installed release.
async function updatesPage(browser, cluster) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-rereads-upd-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8', env: { ...process.env, QUORVEL_TEST_PG_URI: cluster.uri } })
    .trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = {
    QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config, QUORVEL_E2E_UPDATE_DIR: work,
    ProgramData: path.join(work, 'ProgramData'), QUORVEL_V2_UPDATE_SERVER_URL: 'http://127.0.0.1:9',
    // One secret for both lives of the program: the session outlives the restart.
    QUORVEL_V2_SECRET_KEY: `e2e-rereads-${process.pid}-${Date.now()}`,
  };
  let child = startProgram(updateProgram, port, env, path.join(artifacts, 'updates-server-1.log'));
  let context;
  try {
    await waitForHealth(base, child, 60000);
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
    const page = await context.newPage();
    await signIn(page, base, ...ADMIN);
    // The helper is installing the files.
    const statePath = path.join(work, 'ProgramData', 'eSUSQuorvelUpdates', 'state.json');
    fs.writeFileSync(statePath, JSON.stringify({
      status: 'applying', phase: 'install_files', message: 'Instalando os arquivos da nova versão.', version: '7.2.0',
      started_at: new Date().toISOString(), progress: { completed: 3, total: 10, unit: 'files' },
    }));
    await page.goto(`${base}/home?page=atualizacoes`);
    await page.waitForFunction(() => document.getElementById('updStatus').dataset.status === 'applying');
    check('updates page: the update being applied is followed with its progress', !(await page.isHidden('#updProgressBox')));

    await stopProgram(child);
    const said = await textOnce(page, '#updError', RETRY, 3000 + SLACK_MS);
    check('updates page, the program stopped: the page says it will read again in 3 s',
      said.startsWith('Falha na leitura: ') && said.endsWith('Nova tentativa em 3 s.'), said);
    check('updates page, the program stopped: no progress, message or action of the last reading is left',
      await page.isHidden('#updProgressBox') && (await page.textContent('#updMessage')) === ''
      && await page.isDisabled('#updCheck') && await page.isDisabled('#updApply'));
    await snap(page, 'atualizacoes falha');

    // The helper ends and starts the program again.
    fs.writeFileSync(statePath, JSON.stringify({
      status: 'installed', message: 'Atualização instalada.', version: '7.2.0',
      started_at: '2025-05-12T10:00:00+00:00', finished_at: '2025-05-12T10:20:05.5Z',
    }));
    child = startProgram(updateProgram, port, env, path.join(artifacts, 'updates-server-2.log'));
    await waitForHealth(base, child, 60000);
    const back = await within(page, () => document.getElementById('updStatus').dataset.status === 'installed'
      && document.getElementById('updError').textContent === '', null, 3000 + SLACK_MS);
    check('updates page: the program back, the installed release is shown by itself within one interval', back,
      await page.textContent('#updError'));
    check('updates page: the installed release is named', (await page.textContent('#updVersion')).trim() === 'Versão 7.2.0');
    await snap(page, 'atualizacoes de volta');
  } finally {
    if (context) await context.close();
    if (child.exitCode === null && child.signalCode === null) await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname], { env: { ...process.env, QUORVEL_TEST_PG_URI: cluster.uri } });
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  await onTourMunicipalityOfItsOwnCluster({ program, seed, tourSeed, root, artifacts, args: ['60', 'completo'],
    seedLog: path.join(artifacts, 'seed.log') }, async ({ browser, base, seeded, cluster, uri, sql }) => {
    execFileSync(cargasSeed, [seeded.config, 'running'], { encoding: 'utf8' });
    // The load under way is the board's latest: it started after the municipality's loads.
    sql("UPDATE public.carga_quorvel_execucoes SET started_at = now() WHERE status = 'running'");
    sql("UPDATE public.carga_quorvel_clientes SET started_at = now() WHERE status = 'running'");
    await throughAStop(browser, base, cluster, sql);
    await tarnelSummary(browser, base);
    await fundingRereads(browser, base, cluster);
    await pbfLoadEnds(browser, base, sql, uri);
    await updatesPage(browser, cluster);
  });
}

main().then(() => finish(), finish);
