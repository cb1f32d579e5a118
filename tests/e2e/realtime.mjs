// Browser test of the Real Time panel and its reception TV, driven by
// headless Chromium with the page clock under control: the staff page shows
// a synthetic municipality's queue and issues the TV link; on the TV a
// health professional signs in (the challenge solved in the page), the panel
// follows a new attendance, reopens itself with the device credential after
// its session ends (401), shows the offline notice, ends its access, and
// stops working when staff renew and then revoke the link. Screenshots go to
// the artifacts folder.
//
//   node tests/e2e/realtime.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --realtime-seed build/tests/web_e2e_realtime_seed --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const realtimeSeed = path.resolve(argv[argv.indexOf('--realtime-seed') + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== argv.indexOf('--realtime-seed') && i !== argv.indexOf('--realtime-seed') + 1));
const shot = (name) => path.join(artifacts, name);
const INDISPONIVEL = 'Link da TV indisponível ou revogado.';

const number = async (page, sel) => Number((await page.locator(sel).textContent())?.trim());
// The next poll of the TV: move its clock past the longest jittered interval (15 s + 20%).
async function nextPoll(page, route = '/dados') {
  const answer = page.waitForResponse((r) => r.url().endsWith(route), { timeout: 60000 });
  await page.clock.fastForward(18500);
  return answer;
}

async function staffPage(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  page.on('dialog', (d) => d.accept());
  const errors = watchConsole(page);
  await page.goto(`${base}/login?cliente=exemplo`);
  await page.fill('#login', 'maria');
  await page.fill('#senha', 'maria123');
  await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
  const data = page.waitForResponse((r) => r.url().endsWith('/painel/real_time/realtime_data'), { timeout: 60000 });
  await page.goto(`${base}/home?page=Real_Time&config=real_time`);
  const payload = await (await data).json();
  await page.waitForFunction(() => document.getElementById('rtAtualizado')?.textContent.trim() !== '—', null, { timeout: 60000 });
  // Each waiting entry shows its own status: the synthetic queue waits either
  // for its attendance or in the first listening without a professional.
  const statuses = await page.$$eval('#rtFila td.rt-status', (tds) => tds.map((td) => td.textContent));
  const heads = await page.$$eval('.rt-fila thead th', (ths) => ths.map((th) => th.textContent));
  check('the waiting queue shows each entry\'s status', heads[5] === 'Situação' && statuses.length > 0
    && JSON.stringify(statuses) === JSON.stringify(payload.grupos.fila_espera.map((e) => e.status))
    && statuses.every((s) => s === 'Aguardando atendimento' || s === 'Em escuta inicial'), `${heads} / ${statuses}`);
  const answer = payload;
  check('the head names the municipality by its IBGE code', (await page.textContent('#rtIbge')).trim() === 'IBGE 2611606',
    await page.textContent('#rtIbge'));
  const waiting = answer.grupos.fila_espera;
  const statusCells = await page.locator('#rtFila td.rt-status').allTextContents();
  check('each waiting row shows its PEC status', waiting.length > 0 && statusCells.length === waiting.length &&
    waiting.every((e, i) => statusCells[i] === e.status && e.status !== ''), JSON.stringify(statusCells));
  // Every group line splits its day by status, and the three parts add up to its total.
  const units = await page.$$eval('#rtUnidades li', (lis) => lis.map((li) => [
    li.querySelector('.rt-lista-detalhe').textContent, Number(li.querySelector('strong').textContent)]));
  const split = units.map(([t, n]) => { const m = /^(\d+) aguardando · (\d+) em atendimento · (\d+) atendidos$/.exec(t); return m && (+m[1] + +m[2] + +m[3] === n); });
  check('each unit shows waiting, attending and attended adding up to its total',
    units.length === 3 && split.every(Boolean) && units.reduce((a, [, n]) => a + n, 0) === 40, JSON.stringify(units));
  check('the risk classes split their day too', (await page.locator('#rtRiscos li .rt-lista-detalhe').count()) > 0);
  check('the staff page shows the day\'s attendances', (await number(page, '#rtTotal')) === 40, await page.locator('#rtTotal').textContent());
  check('the staff page lists the waiting queue with tickets', (await page.locator('#rtFila td.rt-senha').count()) > 0);
  // The units split the day's 40 attendances by stage: their waiting counts
  // add up to the waiting card and their attended counts to the attended card.
  const stages = await page.$$eval('#rtUnidades li', (lis) => lis.map((li) =>
    `${li.querySelector('.rt-etapas').textContent} · ${li.querySelector('strong').textContent}`));
  const parts = stages.map((u) => /^(\d+) aguardando · (\d+) em atendimento · (\d+) atendidos · (\d+)$/.exec(u));
  const sum = (k) => parts.reduce((n, m) => n + Number(m[k]), 0);
  check('each unit shows its stages and total', parts.length > 0 && parts.every((m) => m && Number(m[1]) + Number(m[2]) + Number(m[3]) === Number(m[4]))
    && sum(4) === 40 && sum(1) === await number(page, '#rtEspera') && sum(3) === await number(page, '#rtAtendidos'), JSON.stringify(stages));
  await page.locator('#rtLinkTv').waitFor();
  await page.click('#rtLinkTv button[data-acao="gerar"]');
  await page.waitForFunction(() => /\/tv\/[a-z2-9]{8}$/.test(document.getElementById('rtLinkUrl').textContent));
  const url = (await page.locator('#rtLinkUrl').textContent()).trim();
  check('staff issue the TV link', /^http:\/\/127\.0\.0\.1:\d+\/tv\/[a-z2-9]{8}$/.test(url), url);
  await page.screenshot({ path: shot('41-realtime-staff.png'), fullPage: true });
  check('the staff page logs no console error', errors.length === 0, errors.join(' | '));
  return { context, page, url };
}

async function linkAction(staff, acao) {
  const before = (await staff.locator('#rtLinkUrl').textContent()).trim();
  await staff.click(`#rtLinkTv button[data-acao="${acao}"]`);
  await staff.waitForFunction((b) => document.getElementById('rtLinkUrl').textContent.trim() !== b, before);
  return (await staff.locator('#rtLinkUrl').textContent()).trim();
}

// With the page clock installed, time is moved on while the page solves the
// challenge and waits out its minimum delay.
async function signIn(page, url, clock = false) {
  await page.goto(url);
  await page.fill('#tvCpf', '123.456.789-09');
  await page.fill('#tvNome', 'José da Silva');
  const panel = page.waitForSelector('#rtPanel', { timeout: 60000 });
  await page.click('#tvEntrarBotao');
  if (clock) {
    let shown = false;
    panel.then(() => { shown = true; }, () => {});
    // The server counts the challenge's minimum delay on its own clock: let it pass for real first.
    await new Promise((r) => setTimeout(r, 1500));
    for (let i = 0; i < 100 && !shown; i += 1) {
      await page.clock.fastForward(1500).catch(() => {});
      await new Promise((r) => setTimeout(r, 300));
    }
  }
  try {
    await panel;
  } catch (e) {
    const said = await page.locator('#tvEntrarResultado').textContent().catch(() => '');
    await page.screenshot({ path: shot('40-realtime-sign-in-failed.png'), fullPage: true }).catch(() => {});
    throw new Error(`the sign-in did not open the panel: ${said}`);
  }
}

async function tv(browser, base, staff, url, seeded, config) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const res = await page.goto(url);
  check('the TV opens on the sign-in page', res.status() === 200 && (await page.locator('#tvEntrar').count()) === 1);
  check('the TV page cannot be framed', res.headers()['x-frame-options'] === 'DENY');
  check('the TV page is an installable web app', (await page.locator(`link[rel="manifest"][href="${new URL(url).pathname}/manifest.webmanifest"]`).count()) === 1);
  await page.screenshot({ path: shot('42-realtime-tv-sign-in.png'), fullPage: true });

  await signIn(page, url);
  const key = `quorvel_tv_dispositivo:${new URL(url).pathname}`;
  const device = await page.evaluate((k) => localStorage.getItem(k), key);
  check('the device credential is kept in local storage', typeof device === 'string' && device.length === 43, String(device));
  const cookies = await context.cookies(url);
  const session = cookies.find((c) => c.name.startsWith('quorvel_tv_'));
  check('the TV session lives in an HTTP-only cookie of the link path', session && session.httpOnly && session.path === new URL(url).pathname && session.sameSite === 'Strict', JSON.stringify(session));

  // From here the page clock is ours.
  await context.clock.install();
  await page.reload();
  await page.waitForFunction(() => document.getElementById('rtAtualizado')?.textContent.trim() !== '—', null, { timeout: 60000 });
  const total = await number(page, '#rtTotal');
  check('the TV shows the same day as the staff page', total === 40, String(total));
  check('the TV shows the status of each waiting row and the split of each unit',
    (await page.locator('#rtFila td.rt-status').count()) > 0 && (await page.locator('#rtUnidades li .rt-lista-detalhe').count()) === 3);
  await page.screenshot({ path: shot('43-realtime-tv-panel.png'), fullPage: true });

  // Live update: one more attendance in the PEC shows at the next poll.
  execFileSync(realtimeSeed, [config, 'add', seeded.pec]);
  await new Promise((r) => setTimeout(r, 1200));  // past the one-second snapshot window
  await nextPoll(page);
  await page.waitForFunction(() => Number(document.getElementById('rtTotal').textContent) === 41);
  check('the TV follows the new attendance', (await number(page, '#rtTotal')) === 41);

  // The session ends: the poll answers 401 and the page reopens with the device credential.
  execFileSync(realtimeSeed, [config, 'expire']);
  const expired = page.waitForResponse((r) => r.url().endsWith('/dados') && r.status() === 401, { timeout: 60000 });
  const resumed = page.waitForResponse((r) => r.url().endsWith('/retomar'), { timeout: 60000 });
  await page.clock.fastForward(18500);
  await expired;
  check('the resume after a 401 opens a new session', (await resumed).status() === 200);
  await page.waitForResponse((r) => r.url().endsWith('/dados') && r.status() === 200, { timeout: 60000 });
  check('the panel keeps showing after the resume', (await page.locator('#rtPanel').count()) === 1 && (await page.locator('#rtAviso').isHidden()));

  // Offline: the notice shows and the panel keeps its last figures.
  await context.setOffline(true);
  await page.clock.fastForward(18500);
  await page.waitForSelector('#rtAviso:not([hidden])');
  const notice = (await page.locator('#rtAviso').textContent()).trim();
  check('offline, the panel says so', notice.startsWith('Sem conexão com a internet'), notice);
  check('offline, the last figures stay', (await number(page, '#rtTotal')) === 41);
  await page.screenshot({ path: shot('44-realtime-tv-offline.png'), fullPage: true });
  await context.setOffline(false);
  await page.evaluate(() => window.dispatchEvent(new Event('online')));
  await page.waitForSelector('#rtAviso[hidden]', { state: 'attached' });

  // Exit: the access ends, the credential goes and the sign-in returns.
  await Promise.all([page.waitForSelector('#tvEntrar'), page.click('#tvSair button')]);
  check('the exit removes the device credential', (await page.evaluate((k) => localStorage.getItem(k), key)) === null);
  await page.screenshot({ path: shot('45-realtime-tv-exit.png'), fullPage: true });

  // Renewal: the TV signed in under the old code loses it at once.
  await signIn(page, url, true);
  const renewed = await linkAction(staff, 'renovar');
  check('renewal gives a new link', renewed !== url && /\/tv\/[a-z2-9]{8}$/.test(renewed), renewed);
  await page.waitForFunction(() => document.getElementById('rtAtualizado')?.textContent.trim() !== '—', null, { timeout: 60000 });
  const refused = await nextPoll(page);
  check('after renewal the old code is refused', refused.status() === 404, String(refused.status()));
  await page.waitForSelector('#rtAviso:not([hidden])');
  check('the TV says the link is gone', (await page.locator('#rtAviso').textContent()).trim() === INDISPONIVEL);
  const old = await page.goto(url);
  check('the old address shows the notice page', old.status() === 404 && (await page.locator('main.tv-login p').textContent()).trim() === INDISPONIVEL);
  await page.screenshot({ path: shot('46-realtime-tv-renewed.png'), fullPage: true });

  // Revocation: the new code stops working too.
  const again = await page.goto(renewed);
  check('the new link opens the sign-in', again.status() === 200 && (await page.locator('#tvEntrar').count()) === 1);
  const revoked = await linkAction(staff, 'revogar');
  check('revocation leaves no link', revoked === 'Nenhum link gerado.', revoked);
  const gone = await page.goto(renewed);
  check('a revoked link shows the notice page', gone.status() === 404);
  await page.screenshot({ path: shot('47-realtime-tv-revoked.png'), fullPage: true });
  const unexpected = errors.filter((e) => !/status of (401|404)|ERR_INTERNET_DISCONNECTED|Failed to fetch/.test(e));
  check('the TV logs no unexpected console error', unexpected.length === 0, unexpected.join(' | '));
  await context.close();
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-realtime-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  let pec = null;
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let child;
  let browser;
  try {
    // The CPF pseudonym of the seeded professional depends on the session secret: the seed and the program share one.
    const secret = `e2e-realtime-${process.pid}-${Date.now()}`;
    pec = JSON.parse(execFileSync(realtimeSeed, [seeded.config, 'create'], {
      encoding: 'utf8', env: { ...process.env, QUORVEL_V2_SECRET_KEY: secret },
    }).trim().split('\n').pop());
    child = startProgram(program, port, {
      QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config, QUORVEL_V2_SECRET_KEY: secret,
    }, shot('realtime-server.log'));
    await waitForHealth(base, child, 60000);
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    const staff = await staffPage(browser, base);
    await tv(browser, base, staff.page, staff.url, pec, seeded.config);
    await staff.context.close();
  } finally {
    if (browser) await browser.close();
    if (child) await stopProgram(child);
    if (pec) spawnSync(realtimeSeed, [seeded.config, 'drop', pec.pec]);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
