// Browser test of the web pages, driven by headless Chromium.
//
// First the setup wizard: the built program on a fresh installation folder
// (no configuration file) and the empty test server. A caller from another
// computer sees the installation-code field and is refused with a wrong
// code; the local browser fills the form, has the database created and the
// first administrator installed, and logs in with it.
//
// Then the pages: the program against a migrated test database with one
// seeded user. Checks that the login form, the period selector and the logout
// link carry the shell's styling. Logs in through /login, lands on /home, opens a page outside
// the user's permission (403 page) and an unknown address (HTML error page).
// A screenshot of each step is kept in the artifacts folder.
//
//   node tests/e2e/run.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                          --root . --artifacts build/e2e-artifacts
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, v, i, all) => (i % 2 === 0 ? [...pairs, [v.replace(/^--/, ''), all[i + 1]]] : pairs), []),
);
const program = path.resolve(args.program);
const seed = path.resolve(args.seed);
const root = path.resolve(args.root ?? '.');
const artifacts = path.resolve(args.artifacts ?? 'e2e-artifacts');

let passed = 0;
let failed = 0;
function check(name, ok, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok - ${name}`);
  } else {
    failed += 1;
    console.log(`not ok - ${name}${detail ? `: ${detail}` : ''}`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('which', [name], { encoding: 'utf8' });
    if (found.status === 0 && found.stdout.trim()) return found.stdout.trim();
  }
  throw new Error('chromium not found on PATH (scripts/install-deps installs it)');
}

async function waitForHealth(base, child, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`the program exited with ${child.exitCode}`);
    try {
      const r = await fetch(`${base}/health-selvan`);
      if (r.status === 200) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error('the program did not answer /health-selvan in time');
}

function startProgram(port, env, logName) {
  const log = fs.openSync(path.join(artifacts, logName), 'w');
  return spawn(program, ['--host', '127.0.0.1', '--port', String(port)], {
    env: { ...process.env, QUORVEL_V2_SECRET_KEY: `e2e-${process.pid}-${Date.now()}`, QUORVEL_V2_COOKIE_SECURE: '0', ...env },
    stdio: ['ignore', log, log],
  });
}

async function stopProgram(child) {
  child.kill('SIGTERM');
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
}

// The setup wizard on an installation folder of its own: the repository's
// templates and public files, no configuration yet.
async function wizard(browser) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-setup-'));
  fs.symlinkSync(path.join(root, 'templates'), path.join(base, 'templates'));
  fs.symlinkSync(path.join(root, 'public'), path.join(base, 'public'));
  const server = new URL(process.env.QUORVEL_TEST_PG_URI);
  const dbname = `qe2e_setup_${process.pid}`;
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const child = startProgram(port, {
    QUORVEL_V2_APP_BASE_DIR: base,
    QUORVEL_V2_DB_CONFIG: path.join(base, 'config', 'variaveis.json'),
  }, 'setup-server.log');
  try {
    await waitForHealth(url, child, 60000);
    const codeFile = path.join(base, 'runtime', 'setup-code');
    check('a one-time installation code is written owner-only', fs.existsSync(codeFile) && (fs.statSync(codeFile).mode & 0o777) === 0o600);
    const code = fs.readFileSync(codeFile, 'utf8').trim();
    const printed = fs.readFileSync(path.join(artifacts, 'setup-server.log'), 'utf8');
    check('the code is printed once on standard error', printed.split(code).length === 2);

    // From another computer (behind the local proxy): the code field, and a wrong code refused.
    const far = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR',
      extraHTTPHeaders: { 'X-Forwarded-For': '203.0.113.9' } });
    const farPage = await far.newPage();
    await farPage.goto(`${url}/setup`);
    check('another computer is asked for the installation code', (await farPage.locator('#setup_code').count()) === 1);
    await farPage.fill('#admin_password', 'admin-e2e-1');
    await farPage.fill('#admin_password_confirm', 'admin-e2e-1');
    await farPage.fill('#setup_code', 'AAAA-BBBB-CCCC');
    await farPage.click('#setup-submit');
    await farPage.waitForSelector('#setup-result.alert-danger');
    const refused = (await farPage.locator('#setup-result').textContent())?.trim();
    check('a wrong code is refused', refused === 'Código de instalação inválido.', refused);
    await farPage.screenshot({ path: path.join(artifacts, '00-setup-code-refused.png'), fullPage: true });
    await far.close();

    // This computer: every page leads to the wizard.
    const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
    const page = await context.newPage();
    await page.goto(`${url}/login`);
    check('a fresh installation opens the wizard', new URL(page.url()).pathname === '/setup', page.url());
    check('this computer needs no code', (await page.locator('#setup_code').count()) === 0);
    await page.waitForFunction(() => document.getElementById('setup-status').textContent.length > 0);
    await page.fill('#dbhost', server.hostname);
    await page.fill('#dbport', server.port || '5432');
    await page.fill('#dbuser', decodeURIComponent(server.username || 'postgres'));
    await page.fill('#dbpass', decodeURIComponent(server.password || ''));
    await page.fill('#dbname', dbname);
    await page.selectOption('#sslmode', 'disable');
    await page.check('#create_database');
    await page.fill('#admin_name', 'Administradora E2E');
    await page.fill('#admin_password', 'admin-e2e-1');
    await page.fill('#admin_password_confirm', 'admin-e2e-1');
    await page.screenshot({ path: path.join(artifacts, '01-setup-form.png'), fullPage: true });
    await page.click('#setup-submit');
    await page.waitForSelector('#setup-login-link:not(.d-none)', { timeout: 120000 });
    const done = (await page.locator('#setup-result').textContent())?.trim();
    check('the wizard creates the database and installs', done === 'Banco criado e sistema instalado com sucesso.', done);
    await page.screenshot({ path: path.join(artifacts, '02-setup-done.png'), fullPage: true });
    check('the code is used up', !fs.existsSync(codeFile));
    const cfgMode = fs.statSync(path.join(base, 'config', 'variaveis.json')).mode & 0o777;
    check('the configuration file is owner-only', cfgMode === 0o600, cfgMode.toString(8));

    // The first administrator logs in.
    await Promise.all([page.waitForURL(/\/login\?cliente=admin$/), page.click('#setup-login-link')]);
    await page.fill('#login', 'admin');
    await page.fill('#senha', 'admin-e2e-1');
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
    check('the new administrator lands on /home', new URL(page.url()).pathname === '/home', page.url());
    await page.screenshot({ path: path.join(artifacts, '03-setup-first-login.png'), fullPage: true });
    const res = await page.goto(`${url}/setup`);
    check('once installed the wizard sends to the login page', new URL(page.url()).pathname !== '/setup', `${res.status()} ${page.url()}`);
    await context.close();
  } finally {
    await stopProgram(child);
    spawnSync(seed, ['--drop', dbname]);
    fs.rmSync(base, { recursive: true, force: true });
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(port, { QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config }, 'server.log');
  let browser;
  try {
    const launchArgs = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs });
    await wizard(browser);
    await waitForHealth(base, child, 60000);
    const page = await browser.newPage({ viewport: { width: 1360, height: 820 }, locale: 'pt-BR' });

    // 1. Login page.
    let res = await page.goto(`${base}/login?cliente=exemplo`);
    check('login page opens', res.status() === 200, `status ${res.status()}`);
    check('login page shows the form', (await page.locator('#login-form').count()) === 1);
    // The form's fields and button carry the shell's styling, not the browser's bare controls.
    const looks = async (selector) =>
      page.locator(selector).first().evaluate((el) => {
        const s = getComputedStyle(el);
        return { radius: Math.max(parseFloat(s.borderTopLeftRadius), parseFloat(s.borderTopRightRadius)), padding: parseFloat(s.paddingLeft), background: s.backgroundColor,
          border: s.borderTopColor, height: el.getBoundingClientRect().height };
      });
    const field = await looks('#login');
    check('login fields are styled', field.padding >= 8 && field.height >= 36 && field.radius >= 6, JSON.stringify(field));
    const addon = await looks('.input-group-text');
    check('login field icons sit in their addon', addon.background !== 'rgba(0, 0, 0, 0)' && addon.height === field.height, JSON.stringify(addon));
    const button = await looks('#login-submit');
    check('login button has the primary colour', button.background === 'rgb(15, 118, 110)' && button.radius >= 6, JSON.stringify(button));
    await page.fill('#login', 'maria');
    await page.fill('#senha', 'maria123');
    await page.screenshot({ path: path.join(artifacts, '11-login.png'), fullPage: true });

    // 2. Submit: lands on /home.
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
    check('login lands on /home', new URL(page.url()).pathname === '/home', page.url());
    const title = (await page.locator('#page-title').textContent())?.trim();
    check('home page is titled Centro executivo', title === 'Centro executivo', title);
    const period = await looks('#quad');
    check('period selector is styled', period.radius >= 6 && period.border === 'rgb(203, 213, 225)', JSON.stringify(period));
    const logoutLink = await looks('#logout-link');
    check('logout link is a styled button', logoutLink.radius >= 6 && logoutLink.padding >= 8, JSON.stringify(logoutLink));
    await page.screenshot({ path: path.join(artifacts, '12-home.png'), fullPage: true });
    await page.locator('.q-topbar').screenshot({ path: path.join(artifacts, '12-topbar.png') });

    // 3. A page outside the user's permission.
    res = await page.goto(`${base}/home?page=clientes`);
    check('page outside the permission gives 403', res.status() === 403, `status ${res.status()}`);
    const denied = await page.locator('#erro-403').textContent();
    check('403 page says access is not authorised', (denied ?? '').includes('Acesso não autorizado'), denied);
    check('403 page is shown inside the panel', (await page.locator('.q-sidebar').count()) === 1);
    await page.screenshot({ path: path.join(artifacts, '13-forbidden.png'), fullPage: true });

    // 4. An unknown address.
    res = await page.goto(`${base}/endereco/que/nao/existe`);
    check('unknown address gives 404', res.status() === 404, `status ${res.status()}`);
    const missing = await page.locator('#erro-404').textContent();
    check('404 page says the page was not found', (missing ?? '').includes('Página não encontrada'), missing);
    await page.screenshot({ path: path.join(artifacts, '14-not-found.png'), fullPage: true });

    // 5. Logout, then the standalone error page of a visitor.
    await page.goto(`${base}/login/logout?cliente=exemplo`);
    check('logout returns to the login page', new URL(page.url()).pathname === '/login', page.url());
    res = await page.goto(`${base}/outra/pagina/inexistente`);
    check('visitor gets the standalone 404 page', res.status() === 404 && (await page.locator('.q-sidebar').count()) === 0);
    await page.screenshot({ path: path.join(artifacts, '15-not-found-visitor.png'), fullPage: true });
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main()
  .catch((e) => {
    failed += 1;
    console.log(`not ok - browser test: ${e.stack ?? e}`);
  })
  .finally(() => {
    console.log(`${passed} passed, ${failed} failed`);
    process.exitCode = failed ? 1 : 0;
  });
