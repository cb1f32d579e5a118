// Browser test of a client's connection view, driven by headless Chromium:
// the global administrator asks for the connections page and lands on the
// clients page, opens the client's connection view, tests an unreachable
// e-SUS database (the failure is told and nothing is stored), saves the
// e-SUS connection, then saves SISREG and WhatsApp credentials checked by
// loopback stand-ins (a refused WhatsApp check stores nothing). After each
// save the secret fields come back empty and only say that a value is saved;
// no stored secret is ever in the page source or in an answer. A screenshot
// of each step is kept in the artifacts folder.
//
//   node tests/e2e/connections.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                                  --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));

const PEC_PASSWORD = 'senha-do-pec-e2e';
const SISREG_AUTH = 'Basic ZTJlOnNlZ3JlZG8tc2lzcmVn';
const WHATSAPP_TOKEN = 'EAAe2e-token-secreto-da-meta';
const SECRETS = [PEC_PASSWORD, SISREG_AUTH, 'ZTJlOnNlZ3JlZG8tc2lzcmVn', WHATSAPP_TOKEN];

// A loopback peer that records each request and answers with `status()`.
function peer(port, status) {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      calls.push({ method: req.method, url: req.url, authorization: req.headers.authorization || '', body });
      const code = status();
      res.writeHead(code, { 'Content-Type': 'application/json' });
      res.end(code === 200 ? '{"id":"ok","hits":{"hits":[]}}' : '{"error":{"message":"negado"}}');
    });
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve({ server, calls })));
}

async function settled(page) {
  await page.waitForFunction(() => {
    const state = document.getElementById('clientConnections')?.dataset.state;
    return state === 'ready' || state === 'error';
  });
}

async function result(page) {
  return (await page.locator('#connResult').textContent()) ?? '';
}

// The stored settings as the view reads them, fetched by the page itself.
async function payload(page) {
  return page.evaluate(async () => {
    const r = await fetch('/painel/clientes/connections?base=_exemplo', { credentials: 'same-origin' });
    return r.text();
  });
}

function leaks(text) {
  return SECRETS.filter((s) => text.includes(s));
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-conn-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  let graphStatus = 200;
  const sisreg = await peer(await freePort(), () => 200);
  const graphPort = await freePort();
  const graph = await peer(graphPort, () => graphStatus);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_V2_SISREG_ALLOW_LOOPBACK: '1',
    QUORVEL_WHATSAPP_GRAPH_BASE_URL: `http://127.0.0.1:${graphPort}`,
  }, path.join(artifacts, 'connections-server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    const page = await browser.newPage({ viewport: { width: 1400, height: 1100 }, locale: 'pt-BR' });
    const errors = watchConsole(page);
    const answers = [];
    page.on('response', async (r) => {
      if (r.url().includes('/painel/')) answers.push(await r.text().catch(() => ''));
    });

    await page.goto(`${base}/login?cliente=admin`);
    await page.fill('#login', 'admin');
    await page.fill('#senha', 'segredo1');
    await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);

    // The connections page is reached through the clients page.
    await page.goto(`${base}/home?page=connections`);
    check('the connections page leads to the clients page', /page=clientes/.test(page.url()), page.url());
    const opener = page.locator('[data-connections-base="_exemplo"]');
    await opener.waitFor();
    await opener.click();
    await settled(page);
    check('the connection view opens for the client',
      (await page.locator('#connClientName').textContent()) === 'Município de Exemplo');
    check('the webhook path is shown', (await page.locator('#connWebhookPath').textContent()) === '/whatsapp/webhook');
    await page.screenshot({ path: path.join(artifacts, '60-connections-view.png'), fullPage: true });

    // A test against an unreachable database: told, nothing stored.
    const before = await payload(page);
    await page.fill('#connEsusHost', '127.0.0.1');
    await page.fill('#connEsusPort', '1');
    await page.fill('#connEsusDbname', 'esus');
    await page.fill('#connEsusUser', 'leitor');
    await page.fill('#connEsusPassword', PEC_PASSWORD);
    await page.check('#connEsusActive');
    await page.click('#connEsusTest');
    await settled(page);
    const failed = await result(page);
    check('a failed e-SUS test is told', failed.startsWith('Falha ao conectar no e-SUS: '), failed);
    check('the failure does not repeat the password', !failed.includes(PEC_PASSWORD));
    check('a failed e-SUS test stores nothing', (await payload(page)) === before);
    await page.screenshot({ path: path.join(artifacts, '61-connections-esus-test-failed.png'), fullPage: true });

    // Saving the connection: the password field comes back empty, marked saved.
    await page.fill('#connEsusHost', 'pec.exemplo.invalid');
    await page.fill('#connEsusPort', '5432');
    await page.fill('#connEsusPassword', PEC_PASSWORD);
    await page.click('#connEsusSave');
    await settled(page);
    check('the e-SUS connection is saved', (await result(page)) === 'As configuracoes foram guardadas com sucesso!', await result(page));
    check('the password field is empty after the save', (await page.inputValue('#connEsusPassword')) === '');
    check('the password field says a password is saved',
      (await page.getAttribute('#connEsusPassword', 'placeholder')) === 'Senha salva; preencha para substituir');
    check('the saved host is shown', (await page.inputValue('#connEsusHost')) === 'pec.exemplo.invalid');

    // SISREG: checked by the stand-in, then shown only as saved.
    await page.fill('#connSisregUrl', `http://127.0.0.1:${sisreg.server.address().port}/busca`);
    await page.fill('#connSisregAuthorization', SISREG_AUTH);
    await page.check('#connSisregActive');
    await page.click('#connSisregSave');
    await settled(page);
    check('SISREG is saved and on', (await result(page)) === 'SISREG salvo e ativado.', await result(page));
    check('the SISREG check carried the typed Authorization', sisreg.calls.length === 1 &&
      sisreg.calls[0].authorization === SISREG_AUTH && JSON.parse(sisreg.calls[0].body).size === 1,
      JSON.stringify(sisreg.calls));
    check('the Authorization field is empty and marked saved', (await page.inputValue('#connSisregAuthorization')) === '' &&
      (await page.getAttribute('#connSisregAuthorization', 'placeholder')) === 'Authorization salvo; preencha para testar/substituir');
    check('the SISREG switch shows on', await page.isChecked('#connSisregActive'));
    await page.screenshot({ path: path.join(artifacts, '62-connections-sisreg-saved.png'), fullPage: true });

    // WhatsApp: a refused check stores nothing; an accepted one saves.
    const beforeWhatsapp = await payload(page);
    graphStatus = 401;
    await page.fill('#connWhatsappPhone', '5581999990000');
    await page.fill('#connWhatsappToken', WHATSAPP_TOKEN);
    await page.check('#connWhatsappActive');
    await page.click('#connWhatsappSave');
    await settled(page);
    const refused = await result(page);
    check('a refused WhatsApp check is told', refused === 'Não foi possível ativar WhatsApp. Teste falhou. HTTP: 401', refused);
    check('a refused WhatsApp check stores nothing', (await payload(page)) === beforeWhatsapp);
    graphStatus = 200;
    await page.click('#connWhatsappSave');
    await settled(page);
    check('WhatsApp is saved and on', (await result(page)) === 'WhatsApp salvo e ativado.', await result(page));
    const last = graph.calls[graph.calls.length - 1] || {};
    check('the Cloud API check asked for the phone number', last.method === 'GET' &&
      last.url === '/v20.0/5581999990000' && last.authorization === `Bearer ${WHATSAPP_TOKEN}`, JSON.stringify(last));
    check('the token field is empty and marked saved', (await page.inputValue('#connWhatsappToken')) === '' &&
      (await page.getAttribute('#connWhatsappToken', 'placeholder')) === 'Token salvo; preencha para testar/substituir');
    check('the phone number id is shown', (await page.inputValue('#connWhatsappPhone')) === '5581999990000');

    // A test with the field left empty uses the stored token.
    await page.click('#connWhatsappTest');
    await settled(page);
    check('a test with the saved token passes', (await result(page)) === 'API WhatsApp testada com sucesso.', await result(page));
    check('the saved token was sent', (graph.calls[graph.calls.length - 1] || {}).authorization === `Bearer ${WHATSAPP_TOKEN}`);
    await page.screenshot({ path: path.join(artifacts, '63-connections-whatsapp-saved.png'), fullPage: true });

    // A unit with its map link.
    await page.fill('#connUnitCnes', '2345678');
    await page.fill('#connUnitName', 'UBS Centro');
    await page.fill('#connUnitMaps', 'https://maps.app.goo.gl/abc123');
    await page.fill('#connUnitUf', 'pe');
    await page.fill('#connUnitSite', 'ubs-centro');
    await page.fill('#connUnitMessage', '  Traga o cartão do SUS e um documento com foto.  ');
    const unitPost = (act) => Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/painel/connections/integration_api')
        && new URLSearchParams(r.postData() ?? '').get('action') === 'save_unit_maps'), act()])
      .then(([r]) => new URLSearchParams(r.postData() ?? ''));
    const unitForm = await unitPost(() => page.click('#connUnitSave'));
    await page.locator('#connUnits tbody tr').first().waitFor();
    const unitCells = () => page.$$eval('#connUnits tbody tr:first-child td', (tds) => tds.map((td) => td.textContent));
    check('the unit is saved', (await result(page)) === 'Unidade cadastrada e habilitada para envio.', await result(page));
    check('the unit is listed', (await page.locator('#connUnits tbody td').first().textContent()) === '2345678');
    check('the unit form sends its site link token and sentence', unitForm.get('site_link_token') === 'ubs-centro'
      && unitForm.get('custom_message') === '  Traga o cartão do SUS e um documento com foto.  ' && unitForm.get('csrf_token'),
      JSON.stringify(Object.fromEntries(unitForm)));
    check('the unit lists its token and its trimmed sentence', JSON.stringify((await unitCells()).slice(3, 5))
      === JSON.stringify(['ubs-centro', 'Traga o cartão do SUS e um documento com foto.']), JSON.stringify(await unitCells()));
    // Editing the unit changes that row.
    await page.locator('#connUnits tbody tr:first-child').getByRole('button', { name: 'Editar' }).click();
    check('Editar puts the unit in the form', (await page.inputValue('#connUnitSite')) === 'ubs-centro'
      && (await page.inputValue('#connUnitCnes')) === '2345678' && (await page.inputValue('#connUnitId')) !== '');
    await page.fill('#connUnitMessage', 'Chegue 15 minutos antes.');
    const edited = await unitPost(() => page.click('#connUnitSave'));
    await page.waitForFunction(() => document.querySelector('#connUnits tbody tr:first-child td:nth-child(5)')?.textContent === 'Chegue 15 minutos antes.');
    check('the edit updates that unit', (await result(page)) === 'Unidade atualizada e habilitada para envio.' && edited.get('id') !== ''
      && (await page.$$('#connUnits tbody tr')).length === 1 && (await page.inputValue('#connUnitId')) === '', await result(page));
    await page.screenshot({ path: path.join(artifacts, '64-connections-unit.png'), fullPage: true });

    // No stored secret anywhere the browser saw.
    const source = await page.content();
    check('no secret in the page source', leaks(source).length === 0, leaks(source).join(', '));
    const answered = answers.join('\n') + (await payload(page));
    check('no secret in any answer', leaks(answered).length === 0, leaks(answered).join(', '));

    // A cross-site post is refused.
    const crossSite = await fetch(`${base}/painel/connections/integration_api`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: 'http://127.0.0.2:9' },
      body: 'action=save_sisreg&cliente=x' });
    check('a cross-site post is refused', crossSite.status === 403 || crossSite.status === 401, String(crossSite.status));
    check('no console errors', errors.length === 0, errors.join(' | '));
  } finally {
    if (browser) await browser.close();
    sisreg.server.close();
    graph.server.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
