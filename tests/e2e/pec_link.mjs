// Browser test of the PEC's signed link: a stand-in PEC page on another
// origin frames the patient page through a link it signs with the client's
// key; the frame shows the loading page, then the synthetic citizen's
// indicators. The same link framed by a page of an origin the client did not
// register is blocked by the page's frame-ancestors rule, and a link signed
// with another key shows the refusal. Screenshots of each.
//
//   node tests/e2e/pec_link.mjs --program build/tests/web_e2e_pec_link_page --seed build/tests/web_e2e_seed
//                               --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
const shot = (name) => path.join(artifacts, name);
const KEY = 'chave-compartilhada-do-pec-e2e';

// A page of a PEC (or of a foreign site) that frames `link`.
function framingServer(getLink) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html><head><meta charset="utf-8"><title>PEC</title></head>
<body style="margin:0;font-family:sans-serif"><header style="background:#0b4f8a;color:#fff;padding:8px 12px">e-SUS APS PEC — Atendimento</header>
<iframe id="quorvel" src="${getLink(req.url)}" style="width:100%;height:620px;border:0"></iframe></body></html>`);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function signedLink(base, publicId, key) {
  const p = `/integracao/pec/${publicId}/atendimento`;
  const part = `documento-profissional=11122233344&documento-cidadao=12345678909&cnes=1234567&pec_timestamp=${Math.floor(Date.now() / 1000)}`;
  const sign = crypto.createHmac('sha256', key).update(`${base}${p}?${part}`).digest('hex');
  return `${base}${p}?${part}&pec_sign=${sign}`;
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-pec-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let publicId = '';
  let keyOf = () => KEY;
  const pec = await framingServer(() => signedLink(base, publicId, keyOf()));
  const foreign = await framingServer(() => signedLink(base, publicId, KEY));
  const pecOrigin = `http://127.0.0.1:${pec.address().port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_E2E_PEC_KEY: KEY,
    QUORVEL_E2E_PEC_ORIGIN: pecOrigin,
    QUORVEL_E2E_PEC_DIR: work,
  }, shot('pec-link-server.log'));
  let browser;
  try {
    await waitForHealth(base, child, 60000);
    for (let i = 0; i < 50 && !fs.existsSync(path.join(work, 'public_id')); i += 1) await new Promise((r) => setTimeout(r, 100));
    publicId = fs.readFileSync(path.join(work, 'public_id'), 'utf8').trim();
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 }, locale: 'pt-BR' });
    const page = await context.newPage();
    const errors = watchConsole(page);

    await page.goto(`${pecOrigin}/atendimento`);
    const frame = page.frameLocator('#quorvel');
    await frame.locator('[data-state="ok"]').waitFor({ timeout: 60000 });
    check('the framed page shows the citizen', (await frame.locator('.pec-citizen h2').textContent()).includes('Ana Beatriz Souza'));
    // B1 and B2 say the dentist is not identified (the link's professional has no CNS in a PEC); C5 comes
    // from the published load.
    check('the indicators are listed', (await frame.locator('.pec-indicator').count()) === 3);
    check('the care line is shown', (await frame.locator('.pec-page').textContent()).includes('Cuidado da pessoa com hipertensão'));
    check('the practice counts are shown', (await frame.locator('#pecAlcancadas').textContent()).trim() === '1');
    check('each indicator shows what to do next', (await frame.locator('.pec-indicator .pec-next').count()) === 3);
    const facts = (await frame.locator('#pecCidadao').textContent()).trim();
    check('the citizen\'s birth date and team are shown', facts.includes('Nascimento 02/04/1961') && facts.includes('Equipe ESF Centro'), facts);
    // The three shown indicators are the applicable ones of the summary.
    check('the indicator summary is shown', (await frame.locator('#pecIndicadores').textContent()).includes('3 indicador(es) aplicável(is)'),
      await frame.locator('#pecIndicadores').textContent());
    const states = await frame.locator('.pec-indicator h3 .pec-state').allTextContents();
    check('each indicator shows its state', states.length === 3 && states.every((t) => t.trim() !== ''), JSON.stringify(states));
    await page.screenshot({ path: shot('50-pec-link-framed.png'), fullPage: true });
    check('the framed page logs no console error', errors.length === 0, errors.join(' | '));

    // A link signed with another key: the refusal inside the frame.
    keyOf = () => 'outra-chave-qualquer-00000';
    await page.goto(`${pecOrigin}/atendimento?outra`);
    await frame.locator('[data-state="forbidden"]').waitFor({ timeout: 60000 });
    check('a link under another key is refused', (await frame.locator('.pec-forbidden h2').textContent()).includes('Acesso não autorizado.'));
    await page.screenshot({ path: shot('51-pec-link-refused.png'), fullPage: true });

    // A site the client did not register cannot frame the page.
    const blocked = await context.newPage();
    const response = blocked.waitForResponse((r) => r.url().includes('/integracao/pec/'));
    await blocked.goto(`http://127.0.0.1:${foreign.address().port}/outro-site`);
    const framed = await response;
    check('the page names only the PEC origin as frame ancestor',
      (framed.headers()['content-security-policy'] || '').endsWith(`frame-ancestors ${pecOrigin}`));
    await blocked.waitForTimeout(1000);
    const inner = blocked.frames().find((f) => f !== blocked.mainFrame());
    const shown = inner ? await inner.evaluate(() => document.querySelector('.pec-page') !== null).catch(() => false) : false;
    check('a foreign site cannot frame the page', !shown);
    await blocked.screenshot({ path: shot('52-pec-link-foreign-site.png'), fullPage: true });
    await context.close();
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    pec.close();
    foreign.close();
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
