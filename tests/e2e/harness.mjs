// What the browser tests share: the check counter, a free loopback port, the
// Chromium on PATH, starting and stopping a program and waiting for its
// health route, an installation folder's web program and load service, the
// page tour's synthetic municipality with the web program on it, a page's
// console errors and its requests to other hosts, and stand-ins of the Power
// BI services and of its embedded report.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The options every browser test takes: --program, --seed, --root and --artifacts, as absolute paths.
export function commandLine(argv) {
  const args = Object.fromEntries(
    argv.reduce((pairs, v, i, all) => (i % 2 === 0 ? [...pairs, [v.replace(/^--/, ''), all[i + 1]]] : pairs), []),
  );
  return {
    program: path.resolve(args.program),
    seed: path.resolve(args.seed),
    root: path.resolve(args.root ?? '.'),
    artifacts: path.resolve(args.artifacts ?? 'e2e-artifacts'),
  };
}

export const results = { passed: 0, failed: 0 };
export function check(name, ok, detail = '') {
  if (ok) {
    results.passed += 1;
    console.log(`ok - ${name}`);
  } else {
    results.failed += 1;
    console.log(`not ok - ${name}${detail ? `: ${detail}` : ''}`);
  }
}

export function freePort() {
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

export function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('which', [name], { encoding: 'utf8' });
    if (found.status === 0 && found.stdout.trim()) return found.stdout.trim();
  }
  throw new Error('chromium not found on PATH (scripts/install-deps installs it)');
}

export function launchArgs() {
  return process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
}

export async function waitForHealth(base, child, deadlineMs) {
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

// The program on 127.0.0.1:port with a session secret of its own, its output in `logFile`.
export function startProgram(program, port, env, logFile) {
  const log = fs.openSync(logFile, 'w');
  return spawn(program, ['--host', '127.0.0.1', '--port', String(port)], {
    env: { ...process.env, QUORVEL_V2_SECRET_KEY: `e2e-${process.pid}-${Date.now()}`, QUORVEL_V2_COOKIE_SECURE: '0', ...env },
    stdio: ['ignore', log, log],
  });
}

// The web program and the load service of one installation folder made in
// `work` (links to the tree's `folders`, a runtime of its own) on the own
// database of `dbConfig`, on free loopback ports and sharing one environment
// (`extra` added to it; the session secret names `tag`), their output in
// web.log and carga.log of `artifacts`. Answers {base, env, web, carga} once
// both answer; if either does not, both are stopped and the error thrown.
export async function startInstallation({ program, root, work, dbConfig, artifacts, tag, folders, extra = {} }) {
  const installation = path.join(work, 'instalacao');
  fs.mkdirSync(installation);
  for (const d of folders) fs.symlinkSync(path.join(root, d), path.join(installation, d));
  const webPort = await freePort();
  const cargaPort = await freePort();
  const env = {
    ...process.env,
    QUORVEL_V2_APP_BASE_DIR: installation,
    QUORVEL_V2_DB_CONFIG: dbConfig,
    QUORVEL_V2_SECRET_KEY: `e2e-${tag}-${process.pid}-${Date.now()}`,
    QUORVEL_V2_COOKIE_SECURE: '0',
    QUORVEL_V2_CARGA_HOST: '127.0.0.1',
    QUORVEL_V2_CARGA_PORT: String(cargaPort),
    QUORVEL_BUILD_AUTOSTART_CARGA_SCHEDULERS: '0',
    ...extra,
  };
  const launch = (file, port, log) => {
    const fd = fs.openSync(path.join(artifacts, log), 'w');
    return spawn(file, ['--host', '127.0.0.1', '--port', String(port)], { env, stdio: ['ignore', fd, fd] });
  };
  const carga = launch(path.join(path.dirname(program), 'quorvel-carga'), cargaPort, 'carga.log');
  const web = launch(program, webPort, 'web.log');
  const base = `http://127.0.0.1:${webPort}`;
  try {
    await waitForHealth(base, web, 60000);
    const until = Date.now() + 60000;
    for (;;) {
      if (carga.exitCode !== null) throw new Error(`the load service exited with ${carga.exitCode}`);
      if (Date.now() > until) throw new Error('the load service did not answer in time');
      try {
        await fetch(`http://127.0.0.1:${cargaPort}/health`);
        break;
      } catch {
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  } catch (e) {
    await stopProgram(web);
    await stopProgram(carga);
    throw e;
  }
  return { base, env, web, carga };
}

// The page tour's synthetic municipality on an own database of its own: the
// database made by `seed`, the municipality by `tourSeed` with `args` after
// "create" (its standard error in `seedLog`, or dropped), the web program of
// `program` on it (the tree at `root`, `env(work)` added to its environment)
// and headless Chromium. Runs `use({ browser, base, loaded, seeded, work })`,
// then stops and drops everything.
export async function onTourMunicipality({ program, seed, tourSeed, root, artifacts, args = [], seedLog = null, env = () => ({}) }, use) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-tour-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  let loaded;
  let child;
  let browser;
  try {
    const t0 = Date.now();
    loaded = JSON.parse(execFileSync(tourSeed, [seeded.config, 'create', ...args],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', seedLog ? fs.openSync(seedLog, 'w') : 'ignore'] }).trim().split('\n').pop());
    console.log(`# synthetic municipality (${args.join(' ') || 'default'}) loaded in ${Math.round((Date.now() - t0) / 1000)} s`);
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    child = startProgram(program, port, { QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config, ...env(work) },
      path.join(artifacts, 'server.log'));
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    await use({ browser, base, loaded, seeded, work });
  } finally {
    if (browser) await browser.close();
    if (child) await stopProgram(child);
    if (loaded) spawnSync(tourSeed, [seeded.config, 'drop', loaded.pec]);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

// The page tour's synthetic municipality (onTourMunicipality) on a cluster
// of the test's own, which the test may stop and start: the seeds of this
// process make their databases there. `use` gets what onTourMunicipality
// gives, the cluster, the address of the municipality's database (`uri`)
// and `sql`, which runs a statement there and answers its unaligned rows.
export async function onTourMunicipalityOfItsOwnCluster(options, use) {
  const cluster = await ownCluster();
  const shared = process.env.QUORVEL_TEST_PG_URI;
  process.env.QUORVEL_TEST_PG_URI = cluster.uri;
  try {
    await onTourMunicipality(options, async (given) => {
      const uri = new URL(cluster.uri);
      uri.pathname = `/${given.seeded.dbname}`;
      const sql = (statement) => execFileSync('psql', [uri.href, '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-c', statement],
        { encoding: 'utf8' });
      await use({ ...given, cluster, uri: uri.href, sql });
    });
  } finally {
    if (shared === undefined) delete process.env.QUORVEL_TEST_PG_URI;
    else process.env.QUORVEL_TEST_PG_URI = shared;
    cluster.remove();
  }
}

// Signs `login` in through the sign-in form (of client `cliente`, or the
// default form without one) and waits for the home page.
export async function signIn(page, base, cliente, login, senha) {
  await page.goto(`${base}/login${cliente ? `?cliente=${cliente}` : ''}`);
  await page.fill('#login', login);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
}

// Opens the module page of the shell's menu whose link names `config` (or,
// without a config, the page `config`), `query` added to its address; answers the link.
export async function openFromMenu(page, base, config, query = '') {
  const href = await page.$$eval('.q-nav a', (as, c) => {
    const a = as.find((x) => new URL(x.href).searchParams.get('config') === c)
      ?? as.find((x) => !new URL(x.href).searchParams.get('config') && new URL(x.href).searchParams.get('page') === c);
    return a ? a.getAttribute('href') : null;
  }, config);
  if (!href) throw new Error(`the menu has no link to ${config}`);
  await page.goto(new URL(href + query, `${base}/home`).href);
  return href;
}

export async function stopProgram(child) {
  child.kill('SIGTERM');
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
}

// Screenshots of the page at its own width (named "-1280") and at 390 px,
// from its top, into `artifacts` under a file name made of `name`.
export async function snapBothWidths(page, artifacts, name) {
  const file = name.normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/\W+/g, '-').toLowerCase();
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, `${file}-1280.png`), fullPage: true });
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(artifacts, `${file}-390.png`), fullPage: true });
  await page.setViewportSize(size);
}

// The text of `sel` once it matches `pattern`, or what it holds when `ms` have passed.
export async function textOnce(page, sel, pattern, ms) {
  await page.waitForFunction(([s, p]) => new RegExp(p).test(document.querySelector(s)?.textContent ?? ''),
    [sel, pattern.source], { timeout: ms }).catch(() => {});
  return (await page.locator(sel).first().textContent().catch(() => null))?.trim() ?? '';
}

// Whether `predicate` holds in the page within `ms`, with no click.
export const within = (page, predicate, arg, ms) => page.waitForFunction(predicate, arg, { timeout: ms }).then(() => true, () => false);

// Console errors and uncaught exceptions of a page, from now on.
export function watchConsole(page) {
  const errors = [];
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(String(err)));
  return errors;
}

// The requests of a page to any host other than `base`, from now on.
export function foreignRequests(page, base) {
  const foreign = [];
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(base) && !u.startsWith('blob:') && !u.startsWith('data:')) foreign.push(u);
  });
  return foreign;
}

export function finish(error) {
  if (error) {
    results.failed += 1;
    console.log(`not ok - browser test: ${error.stack ?? error}`);
  }
  console.log(`${results.passed} passed, ${results.failed} failed`);
  process.exitCode = results.failed ? 1 : 0;
}

// A PostgreSQL server of one test's own, for a test that takes the own
// database away and brings it back (the suite's shared server is never
// stopped): a new cluster in a temporary folder on a free loopback port,
// local users trusted. Answers {uri, stop(), start(), remove()}; remove()
// stops it if it runs and deletes the folder.
export async function ownCluster() {
  const bin = (name) => path.join(process.env.QUORVEL_PG_BIN || '/usr/lib/postgresql/15/bin', name);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qcluster-e2e-'));
  fs.chmodSync(dir, 0o755);
  const root = process.getuid && process.getuid() === 0;
  if (root) execFileSync('chown', ['postgres:postgres', dir]);
  // The server refuses to run as root: its programs run as its user then.
  const run = (file, args) => (root ? execFileSync('runuser', ['-u', 'postgres', '--', file, ...args], { stdio: 'pipe' })
    : execFileSync(file, args, { stdio: 'pipe' }));
  const data = path.join(dir, 'data');
  const port = await freePort();
  const cluster = {
    uri: `postgresql://postgres@127.0.0.1:${port}/postgres`,
    start: () => run(bin('pg_ctl'), ['-D', data, '-l', path.join(dir, 'server.log'), '-w', '-t', '60', '-o',
      `-p ${port} -k ${dir} -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200`, 'start']),
    // Stopped as a maintenance restart stops it: every session ended, the data checkpointed.
    stop: () => run(bin('pg_ctl'), ['-D', data, '-m', 'fast', '-w', 'stop']),
    remove: () => {
      try { cluster.stop(); } catch { /* not running */ }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    run(bin('initdb'), ['-D', data, '-U', 'postgres', '--auth=trust', '-E', 'UTF8', '--locale=C.UTF-8']);
    cluster.start();
  } catch (e) {
    cluster.remove();
    throw e;
  }
  return cluster;
}

// The Microsoft identity token endpoint and the Power BI REST API on loopback.
export function powerbiFake() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    let body = '{"value":[{"id":"r1","datasetId":"d1","name":"R1"}]}';
    if (req.url.includes('/oauth2/v2.0/token')) body = '{"token_type":"Bearer","access_token":"aad-token","expires_in":3599}';
    else if (req.url.includes('/GenerateToken')) body = '{"token":"embed-token","tokenId":"tid-1","expiration":"2099-03-05T17:07:00Z"}';
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, url: `http://127.0.0.1:${server.address().port}` })));
}

// The embedded report: a stand-in page that shows the token it was handed.
export const EMBED_PAGE = `<!doctype html><html><body><p id="fake">Aguardando</p><script>
window.addEventListener('message', (e) => {
  const b = (e.data && e.data.body) || {};
  document.body.dataset.token = b.accessToken || '';
  document.getElementById('fake').textContent = 'Relatório ' + (b.id || '') + ' carregado';
});</script></body></html>`;
