// Browser test of the citizens' booking portal on a phone-sized screen,
// driven by headless Chromium: the built program against a migrated database
// (web_e2e_seed) whose client reads a synthetic PEC (booking_e2e_seed) with
// one registered citizen and a published offer (booking_e2e_seed --portal).
// The citizen opens the link, the page solves the challenge, a name that is
// not the registration's is refused, the citizen identifies, picks the type
// of care, the service, the unit, a day and a period, sends the request,
// sees it in the list, comes back with the stored badge and reads the
// privacy notice. A screenshot of each step is kept in the artifacts folder
// and the page logs no console error.
//
//   node tests/e2e/booking_citizen.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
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

async function portal(browser, base, token) {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, locale: 'pt-BR',
  });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const shot = (name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });
  const visible = (tela) => page.waitForSelector(`[data-tela="${tela}"]:not([hidden])`, { timeout: 60000 });
  try {
    const res = await page.goto(`${base}/a/${token}`);
    check('the portal page opens', res.status() === 200, `status ${res.status()}`);
    const headers = res.headers();
    check('the page sends no referrer', headers['referrer-policy'] === 'no-referrer', headers['referrer-policy']);
    check('the page runs only scripts of its own policy', /script-src 'self' 'nonce-[A-Za-z0-9+/=]+'/.test(headers['content-security-policy'] || ''),
      headers['content-security-policy']);
    await visible('identificacao');
    check('the header names the municipality', (await page.locator('.ag-topo p').first().textContent())?.trim().length > 0);
    await shot('51-portal-identification.png');

    // A name that is not the registration's is refused, nothing is issued.
    await page.fill('#agNome', 'Maria Pereira');
    await page.fill('#agCpf', '529.982.247-25');
    await page.fill('#agNascimento', '1990-05-20');
    await page.fill('#agTelefone', '(11) 98765-4321');
    await page.check('#agConsent');
    await page.click('#agEntrar');
    await page.waitForSelector('#agErro:not([hidden])', { timeout: 60000 });
    const refused = (await page.locator('#agErro').textContent())?.trim();
    check('another name is refused with the registration check', refused.startsWith('Não foi possível conferir seus dados'), refused);
    await shot('52-portal-refused.png');

    // The registered citizen: the badge strip and the trail appear.
    await page.fill('#agNome', 'Joana  Pereira');
    await page.click('#agEntrar');
    await visible('tipo');
    const nome = (await page.locator('#agCrachaNome').textContent())?.trim();
    check('the badge strip shows the first name', nome.startsWith('JOANA'), nome);
    check('the trail is shown', await page.locator('#agTrilha').isVisible());
    await shot('53-portal-type.png');

    await page.click('#agTipos .ag-opcao >> nth=0');
    await page.waitForSelector('#agServicos .ag-opcao');
    check('the service on offer is listed', (await page.locator('#agServicos .ag-opcao strong').first().textContent()) === 'Consulta de enfermagem');
    await shot('54-portal-service.png');
    await page.click('#agServicos .ag-opcao >> nth=0');
    await page.waitForSelector('#agUnidades .ag-opcao');
    await shot('55-portal-unit.png');
    await page.click('#agUnidades .ag-opcao >> nth=0');
    await page.waitForSelector('#agDias .ag-dia');
    const days = await page.locator('#agDias .ag-dia').count();
    check('the calendar offers Monday and Wednesday dates of the window', days >= 14 && days <= 16, String(days));
    await page.click('#agDias .ag-dia >> nth=0');
    await page.waitForSelector('#agHorarios .ag-horario');
    const period = (await page.locator('#agHorarios .ag-horario-periodo').first().textContent())?.trim();
    check('the period reads as a time range', period === '08:00 às 12:00', period);
    check('the places left are shown', (await page.locator('#agHorarios .ag-horario-vagas').first().textContent()).trim() === '3 vagas');
    await shot('56-portal-calendar.png');
    await page.click('#agHorarios .ag-horario >> nth=0');
    await visible('confirmar');
    await shot('57-portal-confirm.png');
    await page.click('#agEnviar');
    await visible('recibo');
    const protocolo = (await page.locator('.ag-protocolo').textContent())?.trim();
    check('the receipt carries a protocol', /^AG-\d{4}-[0-9A-F]{6}$/.test(protocolo), protocolo);
    await shot('58-portal-receipt.png');

    await page.click('#agNovoPedido');
    await visible('tipo');
    await page.waitForSelector('#agMeus:not([hidden]) .ag-pedido');
    const listed = (await page.locator('#agMeusLista .ag-pedido').first().textContent()) || '';
    check('the request is in the list, waiting', listed.includes(protocolo) && listed.includes('Solicitada'), listed);
    await shot('59-portal-list.png');

    // The stored badge brings the citizen back without typing again.
    await page.reload();
    await visible('tipo');
    check('the badge is remembered on this device', await page.locator('#agCracha').isVisible());

    const privacy = await page.goto(`${base}/a/${token}/privacidade`);
    check('the privacy page opens', privacy.status() === 200);
    const title = (await page.locator('#ag-privacidade-titulo').textContent())?.trim();
    check('the notice has its title', title === 'Como seus dados são usados neste agendamento', title);
    check('the notice names its version', (await page.locator('.ag-privacidade-rodape').textContent()).includes('2026-09-26'));
    await shot('60-portal-privacy.png');

    const gone = await page.goto(`${base}/a/naoexiste99`);
    check('an unknown link answers the unavailable page', gone.status() === 404);
    await shot('61-portal-unavailable.png');
    const unexpected = errors.filter((e) => !/status of (404|409)/.test(e));
    check('the page logs no console error', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-portal-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const pec = JSON.parse(execFileSync(bookingSeed, [seeded.config], { encoding: 'utf8' }).trim().split('\n').pop());
  const link = JSON.parse(execFileSync(bookingSeed, ['--portal', seeded.config, pec.pec], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, { QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config },
    path.join(artifacts, 'portal-server.log'));
  let browser;
  try {
    await waitForHealth(base, child, 60000);
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await portal(browser, base, link.token);
    const big = JSON.stringify({ cpf: '52998224725', nome: 'x'.repeat(70 * 1024) });
    const r = await fetch(`${base}/a/${link.token}/identificar`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: big });
    check('a portal body over 64 KiB is refused', r.status === 413, `status ${r.status}`);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    spawnSync(bookingSeed, ['--drop', pec.pec]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
