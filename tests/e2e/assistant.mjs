// Browser test of the clinical-note assistant: a stand-in PEC page served over
// HTTPS from another loopback origin (https://127.0.0.2:<port>, the client's
// configured PEC origin) loads the assistant script from the web program; the
// nurse identifies with her activation code, the page opens a patient and the
// assistant shows her prison-team and eMulti cards; a question is answered by
// a stand-in model service whose answer carries markup, which must show as
// text. Screenshots of each step.
//
//   node tests/e2e/assistant.mjs --program build/tests/web_e2e_assistant_page --seed build/tests/web_e2e_seed
//                                --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
const shot = (name) => path.join(artifacts, name);
const HOSTILE = 'P2 · Confira <img src=x onerror="window.__injetado=1"> e <script>window.__injetado=2</script> no PEC.';

// A self-signed certificate for 127.0.0.2 (the browser is told to accept it).
function certificate(work) {
  const key = path.join(work, 'pec.key');
  const cert = path.join(work, 'pec.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
    '-subj', '/CN=127.0.0.2', '-addext', 'subjectAltName=IP:127.0.0.2'], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

// The PEC's attendance page: the installed script tag and the PEC's own
// call when an attendance opens.
function pecServer(tls, scriptUrl) {
  return new Promise((resolve) => {
    const server = https.createServer(tls, (req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html><head><meta charset="utf-8"><title>PEC</title>
<script src="${scriptUrl}"></script></head>
<body style="margin:0;font-family:sans-serif"><header style="background:#2d6a4f;color:#fff;padding:8px 12px">e-SUS APS PEC — Atendimento</header>
<main style="padding:12px"><p>Cidadã: Ana Beatriz Souza</p>
<button id="abrir" onclick="window.QuorvelAssistente.abrirAtendimento({atendimento_id: 88123,
  paciente: {nome: 'Ana Beatriz Souza', cpf: '123.456.789-09', cns: ''}})">Abrir atendimento</button></main></body></html>`);
    });
    server.listen(0, '127.0.0.2', () => resolve(server));
  });
}

// The language-model service: every call gets an answer about P2 whose text holds markup.
function modelServer(calls) {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        calls.push({ url: req.url, auth: req.headers.authorization, body });
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ output_text: JSON.stringify({ resposta: HOSTILE, codigos: ['P2'] }) }));
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-assistant-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const calls = [];
  const model = await modelServer(calls);
  const pec = await pecServer(certificate(work), `${base}/assets/js/pec_assistente.js`);
  const pecOrigin = `https://127.0.0.2:${pec.address().port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_V2_GROQ_BASE_URL: `http://127.0.0.1:${model.address().port}`,
    QUORVEL_E2E_PEC_ORIGIN: pecOrigin,
    QUORVEL_E2E_ASSISTANT_DIR: work,
  }, shot('assistant-server.log'));
  let browser;
  try {
    await waitForHealth(base, child, 60000);
    for (let i = 0; i < 50 && !fs.existsSync(path.join(work, 'codigo')); i += 1) await new Promise((r) => setTimeout(r, 100));
    const codigo = fs.readFileSync(path.join(work, 'codigo'), 'utf8').trim();
    browser = await chromium.launch({
      executablePath: chromiumPath(), headless: true, args: [...launchArgs(), '--ignore-certificate-errors'],
    });
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'pt-BR' });
    const page = await context.newPage();
    const errors = watchConsole(page);
    const crossOrigin = [];
    page.on('request', (r) => { if (r.url().startsWith(`${base}/api/pec-assistente`)) crossOrigin.push(r); });

    await page.goto(`${pecOrigin}/atendimento`);
    const panel = page.locator('#quorvel-assistente');
    await panel.waitFor({ timeout: 60000 });
    check('the assistant opens on the PEC page', (await panel.getAttribute('data-estado')) === 'entrada');
    await page.screenshot({ path: shot('60-assistant-identify.png'), fullPage: true });

    await page.fill('#qa-cpf', '111.444.777-35');
    await page.fill('#qa-chave', codigo);
    await page.click('#quorvel-assistente .qa-entrada button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#quorvel-assistente').dataset.estado !== 'entrada'
      || document.querySelector('#quorvel-assistente .qa-aviso').dataset.tipo === 'erro', null, { timeout: 60000 });
    check('the activation code identifies the nurse',
      (await panel.getAttribute('data-estado')) === 'identificado',
      await page.locator('#quorvel-assistente .qa-aviso').textContent());
    check('the browser keeps a credential for the next time',
      ((await page.evaluate(() => localStorage.getItem('quorvel_pec_assistente_credencial'))) || '').length > 20);

    await page.click('#abrir');
    await page.locator('#quorvel-assistente[data-estado="contexto"]').waitFor({ timeout: 60000 });
    const codes = await page.locator('#quorvel-assistente .qa-cartao').evaluateAll((els) => els.map((e) => e.dataset.codigo));
    check('the patient shows her P2 card and the eMulti team result', JSON.stringify(codes) === '["P2","M1"]', JSON.stringify(codes));
    check('the P2 card tells the stored points',
      (await page.locator('.qa-cartao[data-codigo="P2"] .qa-cartao-resumo').textContent())
        === '85 de 100 pontos na competência carregada; 1 prática(s) sem registro.');
    check('the M1 card is a team result',
      (await page.locator('.qa-cartao[data-codigo="M1"] .qa-cartao-resumo').textContent()).startsWith('Resultado da equipe: 2.35 atendimentos por pessoa.'));
    await page.screenshot({ path: shot('61-assistant-cards.png'), fullPage: true });

    await page.fill('#qa-pergunta', 'Como está a P2 desta paciente?');
    await page.click('#quorvel-assistente .qa-perguntar button[type=submit]');
    const answer = page.locator('#quorvel-assistente .qa-resposta');
    await page.waitForFunction(() => document.querySelector('#quorvel-assistente .qa-resposta').textContent.length > 0, null, { timeout: 60000 });
    check('the model service was asked once with the client key',
      calls.length === 1 && calls[0].auth === 'Bearer chave-do-modelo-e2e' && calls[0].url === '/openai/v1/responses',
      JSON.stringify(calls.map((c) => c.url)));
    check('the model gets no name or document of the patient',
      calls.length === 1 && !/Ana Beatriz|12345678909|11144477735/.test(calls[0].body));
    check('the answer comes from the model', (await answer.getAttribute('data-origem')) === 'groq');
    const text = await answer.textContent();
    check('the markup of the answer shows as text', text.startsWith(HOSTILE) && text.includes('Fonte: P2'), text);
    check('no element was made from the answer', (await answer.locator('img, script').count()) === 0);
    check('no script of the answer ran', (await page.evaluate(() => window.__injetado)) === undefined);
    await page.screenshot({ path: shot('62-assistant-answer.png'), fullPage: true });

    const origins = await Promise.all(crossOrigin.map(async (r) => (await r.allHeaders()).origin));
    check('every API call went across origins with the PEC origin',
      origins.length > 0 && origins.every((o) => o === pecOrigin), JSON.stringify(origins));
    check('the PEC page logs no console error', errors.length === 0, errors.join(' | '));
    await context.close();
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    pec.close();
    model.close();
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
