// Browser test of the demonstration municipality: on an own database made by
// web_e2e_seed, the web program and the load service run from an
// installation folder of their own; quorvel-demo makes a small synthetic PEC
// on the test server, registers the client "demo" with its read-only PEC
// connection and its user, and runs the first loads through the load service.
// The demo user then logs in and opens every module page of her menu: each
// must show its data (the survey page, whose data only the WhatsApp Cloud API
// brings, that its sending is off), without an error text, a console error or
// an answer of 400 or more; a full-page screenshot of each is kept.
//
//   node tests/e2e/demo.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --demo build/bin/quorvel-demo --root . --artifacts build/e2e-artifacts/demo
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, launchArgs, commandLine, startInstallation, stopProgram, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--demo');
const demo = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const PESSOAS = '1500';

// What each module page shows once its data is there (evaluated in the page):
// a text saying what was found, or '' while nothing is.
const DATA = {
  financiamento_aps: () => {
    const n = [...document.querySelectorAll('#finEquipes tbody tr')].filter((tr) => tr.cells.length > 1).length;
    return n ? `${n} equipe(s) no financiamento` : '';
  },
  orvalis_360: () => {
    const n = [...document.querySelectorAll('#ovTabelaEquipes tbody tr')].filter((tr) => tr.cells.length > 1).length;
    return document.getElementById('ovPage')?.dataset.state === 'ready' && n ? `${n} equipe(s) na nota geral` : '';
  },
  tarnel_360: () => {
    const n = [...document.querySelectorAll('#tnUnidades tbody tr')].filter((tr) => tr.cells.length > 1).length;
    return n ? `produção de ${n} unidade(s)` : '';
  },
  pbf_saude: () => {
    const first = document.querySelector('#pbfCards .pbf-card-value');
    const v = Number((first?.textContent ?? '0').replace(/\D/g, ''));
    return v > 0 ? `${v} beneficiário(s)` : '';
  },
  inteligencia_aps: () => {
    const n = [...document.querySelectorAll('#iapsTabela tbody tr')].filter((tr) => tr.cells.length > 1).length + document.querySelectorAll('#iapsTotais dd').length;
    return n ? `${n} linha(s) e totais da análise` : '';
  },
  agenda: () => {
    const n = [...document.querySelectorAll('#agFaixas tbody tr, #agOferta tbody tr')].filter((tr) => tr.cells.length > 1).length;
    return n ? `${n} faixa(s) e período(s) da agenda` : '';
  },
  real_time: () => {
    const v = Number((document.getElementById('rtTotal')?.textContent ?? '').replace(/\D/g, ''));
    return v > 0 ? `${v} atendimento(s) no dia` : '';
  },
  esus_sisreg: () => {
    if (document.getElementById('reminderPanel')?.dataset.report !== 'ready') return '';
    const n = [...document.querySelectorAll('#reportRows tr')].filter((tr) => tr.cells.length > 1).length;
    return n ? `${n} consulta(s) no período` : '';
  },
  // Surveys exist only once the WhatsApp Cloud API sends them, which a demo
  // never reaches: the page must say that sending is off and count nothing.
  pesquisa_satisfacao: () => {
    const first = document.querySelector('#surveyCards .survey-card-value');
    const off = document.getElementById('surveyActive')?.textContent === 'Envio desativado';
    return off && first?.textContent === '0' ? 'envio desativado, nenhuma pesquisa' : '';
  },
  bpai: () => {
    const n = document.querySelectorAll('#bpaiUnidade option').length;
    return n ? `${n} unidade(s) do PEC` : '';
  },
  raas: () => {
    const n = document.querySelectorAll('#raasUnidade option').length;
    return n ? `${n} unidade(s) do PEC` : '';
  },
};
// What a person does first on a page that shows nothing until asked: the
// appointment report reads the PEC's agenda of the month.
const FIRST_STEP = {
  esus_sisreg: async (page) => {
    await page.selectOption('#reportSource', 'esus');
    await page.click('#reportRun');
  },
};
// Texts a page shows when something failed.
const ERROR_TEXT = /Erro ao |erro interno|Falha (ao|na|no) |não tem a tabela|Não foi possível|indisponível|Acesso não autorizado/;

function run(file, args, env) {
  const r = spawnSync(file, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 480000 });
  return { status: r.status, out: r.stdout ?? '', err: r.stderr ?? '' };
}

function dropDemo() {
  const uri = process.env.QUORVEL_TEST_PG_URI;
  for (const sql of ['DROP DATABASE IF EXISTS quorvel_demo_pec WITH (FORCE)',
    'DROP DATABASE IF EXISTS quorvel_demo_pec_novo WITH (FORCE)', 'DROP ROLE IF EXISTS quorvel_demo_leitor']) {
    spawnSync('psql', [uri, '-X', '-q', '-c', sql], { stdio: 'ignore' });
  }
}

// The links under "Módulos" of the panel's menu.
const moduleLinks = (page) => page.evaluate(() => {
  const out = [];
  let inModules = false;
  for (const el of document.querySelector('.q-nav').children) {
    if (el.classList.contains('q-nav-title')) { inModules = el.textContent.trim() === 'Módulos'; continue; }
    if (inModules && el.tagName === 'A') out.push({ label: el.textContent.trim(), href: el.getAttribute('href') });
  }
  return out;
});

async function everyPage(browser, base, password) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const failed = [];
  page.on('response', (r) => {
    if (r.url().startsWith(base) && r.status() >= 400) failed.push(`${r.status()} ${r.request().method()} ${r.url().slice(base.length)}`);
  });
  try {
    await page.goto(`${base}/login?cliente=demo`);
    await page.fill('#login', 'demo');
    await page.fill('#senha', password);
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
    await page.waitForLoadState('networkidle').catch(() => {});
    await page.screenshot({ path: path.join(artifacts, '00-home.png'), fullPage: true });
    check('the home page opens without a console error', errors.length === 0, errors.join(' | '));
    const links = await moduleLinks(page);
    const configs = links.map((l) => new URL(l.href, base).searchParams.get('config'));
    check('the demo user\'s menu has every module page of a municipality',
      JSON.stringify(configs) === JSON.stringify(Object.keys(DATA)), configs.join(' '));
    let n = 0;
    for (const link of links) {
      n += 1;
      const config = new URL(link.href, base).searchParams.get('config');
      errors.length = 0;
      failed.length = 0;
      const answer = await page.goto(`${base}${link.href}`);
      await page.waitForLoadState('networkidle').catch(() => {});
      if (FIRST_STEP[config]) await FIRST_STEP[config](page).catch((e) => errors.push(`first step: ${e.message}`));
      const probe = DATA[config];
      let found = '';
      if (probe) {
        found = await page.waitForFunction(probe, null, { timeout: 15000, polling: 250 })
          .then((h) => h.jsonValue()).catch(() => '');
      }
      const shown = await page.evaluate(() => document.querySelector('.q-main')?.innerText ?? document.body.innerText);
      const errorText = shown.split('\n').filter((line) => ERROR_TEXT.test(line));
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(artifacts, `${String(n).padStart(2, '0')}-${config}.png`), fullPage: true });
      check(`${link.label} opens`, answer && answer.status() === 200, String(answer && answer.status()));
      check(`${link.label} shows its data`, found !== '', probe ? 'nothing shown' : 'no data check for this page');
      check(`${link.label} shows no error`, errorText.length === 0, errorText.join(' | '));
      check(`${link.label} has no console error`, errors.length === 0, errors.join(' | '));
      check(`${link.label} gets no answer of 400 or more`, failed.length === 0, failed.join(' | '));
      if (found) console.log(`# ${link.label}: ${found}`);
    }
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.rmSync(artifacts, { recursive: true, force: true });
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-demo-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  let programs;
  let browser;
  dropDemo();
  try {
    // The tree's templates and assets in an installation folder with a runtime of its own.
    programs = await startInstallation({ program, root, work, dbConfig: seeded.config, artifacts, tag: 'demo',
      folders: ['templates', 'public'], extra: { QUORVEL_DEMO_PESSOAS: PESSOAS } });
    const { base, env } = programs;

    const t0 = Date.now();
    const pec = run(demo, ['pec'], env);
    check('quorvel-demo makes the synthetic PEC', pec.status === 0, pec.err);
    const client = run(demo, ['client'], env);
    check('quorvel-demo registers the client, its connection and its user', client.status === 0, client.err);
    const password = (client.out.match(/^senha: (\S{16})$/m) ?? [])[1] ?? '';
    check('the demo user\'s password is printed', password.length === 16, client.out);
    const loads = run(demo, ['loads', '--max-seconds', '420'], env);
    console.log(`# demo (${PESSOAS} pessoas) ready in ${Math.round((Date.now() - t0) / 1000)} s`);
    check('the first loads end well', loads.status === 0, loads.err.split('\n').filter((l) => l).join(' | '));
    const logs = ['web.log', 'carga.log'].map((f) => fs.readFileSync(path.join(artifacts, f), 'utf8')).join('\n');
    check('the password is in no log', password !== '' && !logs.includes(password));

    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await everyPage(browser, base, password);
  } finally {
    if (browser) await browser.close();
    if (programs) {
      await stopProgram(programs.web);
      await stopProgram(programs.carga);
    }
    dropDemo();
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
