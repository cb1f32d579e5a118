// Browser test of a minimal public page built on the portal guard, driven by
// headless Chromium: the web program with that page added
// (web_e2e_guard_page) against a seeded database. The page solves the
// proof-of-work challenge in its own script, identifies the seeded
// professional (a refused attempt first), offers the installation (steps
// dialog, the browser's install prompt, dismissal kept across visits) and,
// once its service worker controls it, shows the offline notice when the
// network is gone. Screenshots go to the artifacts folder.
//
//   node tests/e2e/guard.mjs --program build/tests/web_e2e_guard_page --seed build/tests/web_e2e_seed
//                            --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
const shot = (name) => path.join(artifacts, name);

const RECUSA = 'Não foi possível confirmar seus dados e uma lotação ativa neste município. Confira as informações ou procure a gestão para atualizar seu cadastro no CNES/e-SUS.';

async function guardPage(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  try {
    const res = await page.goto(`${base}/publico-teste/`);
    check('the public page opens', res.status() === 200, `status ${res.status()}`);
    check('the head names the manifest', (await page.locator('link[rel="manifest"][href="/publico-teste/manifest.webmanifest"]').count()) === 1);
    check('the head colours the status bar', (await page.locator('meta[name="theme-color"][content="#0e3b31"]').count()) === 1);
    const manifest = await (await fetch(`${base}/publico-teste/manifest.webmanifest`)).json();
    check('the manifest starts inside its scope', manifest.start_url === '/publico-teste/' && manifest.display === 'standalone', JSON.stringify(manifest));

    // The install banner without a prompt from the browser: manual steps.
    await page.waitForFunction(() => window.pwaInstalar !== undefined);
    check('the install banner shows', await page.locator('#pwaInstalar').isVisible());
    const label = (await page.locator('#pwaInstalarBotao').textContent())?.trim();
    check('without an install prompt the button explains how to install', label === 'Como instalar', label);
    check('the footer link shows', await page.locator('[data-pwa-abrir]').isVisible());
    await page.screenshot({ path: shot('31-guard-page.png'), fullPage: true });
    await page.click('#pwaInstalarBotao');
    check('the steps dialog opens', await page.locator('#pwaPassos').isVisible());
    const steps = await page.locator('#pwaPassosLista li').allTextContents();
    check('a desktop browser gets three steps', steps.length === 3 && steps[0] === 'Abra o menu do navegador, ao lado da barra de endereço.', steps.join(' | '));
    await page.screenshot({ path: shot('32-guard-install-steps.png'), fullPage: true });
    await page.click('#pwaPassosFechar');
    check('"Entendi" closes the dialog', await page.locator('#pwaPassos').isHidden());

    // The browser's install prompt: held, offered from the button inside the click.
    await page.evaluate(() => {
      const e = new Event('beforeinstallprompt');
      let choose;
      e.userChoice = new Promise((r) => { choose = r; });
      e.prompt = () => { window.__prompted = (window.__prompted || 0) + 1; setTimeout(() => choose({ outcome: 'dismissed' }), 10); return Promise.resolve(); };
      window.dispatchEvent(e);
    });
    const held = (await page.locator('#pwaInstalarBotao').textContent())?.trim();
    check('a held install prompt turns the button into "Instalar"', held === 'Instalar', held);
    await page.click('#pwaInstalarBotao');
    await page.waitForFunction(() => document.getElementById('pwaInstalarBotao').textContent === 'Como instalar');
    check('the click prompts once and a dismissed choice drops the prompt', (await page.evaluate(() => window.__prompted)) === 1);
    check('the steps dialog stays closed when the prompt answered', await page.locator('#pwaPassos').isHidden());

    // Identification: the challenge is solved in the page.
    await page.fill('#cpf', '123.456.789-09');
    await page.fill('#nome', 'José Silva');
    await page.click('#botaoEntrar');
    await page.waitForSelector('#resultado.erro', { timeout: 60000 });
    const refused = (await page.locator('#resultado').textContent())?.trim();
    check('a name that does not match is refused', refused === RECUSA, refused);
    check('the refusal carries its code', (await page.locator('#resultado').getAttribute('data-codigo')) === 'nao_confere');
    await page.screenshot({ path: shot('33-guard-refused.png'), fullPage: true });

    await page.fill('#nome', 'JOSÉ DA  SILVA');
    await page.click('#botaoEntrar');
    await page.waitForSelector('#resultado.ok', { timeout: 60000 });
    const welcome = (await page.locator('#resultado').textContent())?.trim();
    check('the professional is identified with the masked CPF', welcome === 'Bem-vindo(a), José da Silva (***.456.789-**)', welcome);
    const ms = Number(await page.evaluate(() => document.body.dataset.resolvidoMs));
    check('the page solved the challenge itself', Number.isFinite(ms) && ms >= 0, String(ms));
    console.log(`# challenge solved in the page script in ${ms} ms`);
    const cookies = await context.cookies(`${base}/publico-teste/`);
    const session = cookies.find((c) => c.name === 'publico_teste_sessao');
    check('the session token is kept in an HTTP-only cookie', session && session.httpOnly && session.value.length === 43, JSON.stringify(session));
    await page.screenshot({ path: shot('34-guard-identified.png'), fullPage: true });

    // A dismissed banner stays away on the next visit; the footer link stays.
    await page.click('#pwaInstalarFechar');
    check('the close button hides the banner', await page.locator('#pwaInstalar').isHidden());
    await page.reload();
    await page.waitForFunction(() => window.pwaInstalar !== undefined);
    check('the dismissal lasts across visits', await page.locator('#pwaInstalar').isHidden());
    check('the footer link still offers the installation', await page.locator('[data-pwa-abrir]').isVisible());
    await page.screenshot({ path: shot('35-guard-dismissed.png'), fullPage: true });

    // Offline: the service worker answers navigations with its notice.
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.reload();
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 60000 });
    check('the service worker controls the page', true);
    await context.setOffline(true);
    const offline = await page.reload();
    check('offline, a navigation gets the 503 notice', offline.status() === 503, `status ${offline.status()}`);
    const heading = (await page.locator('h1').textContent())?.trim();
    check('the notice says there is no connection', heading === 'Sem conexão com a internet', heading);
    check('the notice offers to try again', (await page.locator('button', { hasText: 'Tentar de novo' }).count()) === 1);
    await page.screenshot({ path: shot('36-guard-offline.png'), fullPage: true });
    const apiOffline = await page.evaluate(() => fetch('/publico-teste/captcha').then(() => 'answered', () => 'failed'));
    check('offline, other requests fail normally', apiOffline === 'failed', apiOffline);
    await context.setOffline(false);
    check('the page logs no console error', errors.filter((e) => !/ERR_INTERNET_DISCONNECTED|Failed to fetch|status of (422|503)/.test(e)).length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function bodyLimit(base) {
  const big = JSON.stringify({ cpf: '12345678909', nome: 'x'.repeat(70 * 1024) });
  const r = await fetch(`${base}/publico-teste/entrar`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: big });
  check('a public body over 64 KiB is refused', r.status === 413, `status ${r.status}`);
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-guard-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, { QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config }, shot('guard-server.log'));
  let browser;
  try {
    await waitForHealth(base, child, 60000);
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await guardPage(browser, base);
    await bodyLimit(base);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
