// Browser test of WhatsApp notifications arriving through the webhook, driven
// by headless Chromium: the global administrator saves the client's Cloud API
// credentials with the App Secret in the connection view (checked by a
// loopback stand-in of the Cloud API); the field comes back empty and only
// says that a secret is saved. The stand-in then posts notifications to the
// webhook as the Cloud API does: an unsigned one and a wrongly signed one are
// refused, a signed delivery status and a signed survey reply are stored. The
// reply shows on the survey dashboard and the delivery on the booking
// request whose reminder it was. No secret reaches a page or an answer.
// Screenshots of each step are kept in the artifacts folder.
//
//   node tests/e2e/whatsapp_webhook.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                                       --root . --artifacts build/e2e-artifacts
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
const bookingSeed = path.join(path.dirname(seed), 'booking_e2e_seed');
const surveysSeed = path.join(path.dirname(seed), 'web_e2e_surveys_seed');

const PHONE_NUMBER_ID = '5581999990000';
const TOKEN = 'EAAe2e-token-do-webhook';
const APP_SECRET = 'segredo-do-app-e2e-4f1c';
const SECRETS = [TOKEN, APP_SECRET];
const COMMENT = 'Fui muito bem atendida na recepção';

// The Cloud API stand-in's answers to the credential check.
function graphPeer(port) {
  const calls = [];
  const server = http.createServer((req, res) => {
    calls.push({ method: req.method, url: req.url, authorization: req.headers.authorization || '' });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ id: PHONE_NUMBER_ID, display_phone_number: '+55 81 99999-0000' }));
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve({ server, calls })));
}

function notification(value) {
  return JSON.stringify({
    object: 'whatsapp_business_account',
    entry: [{ id: 'WABA-E2E', changes: [{ field: 'messages', value: {
      messaging_product: 'whatsapp',
      metadata: { display_phone_number: '558199990000', phone_number_id: PHONE_NUMBER_ID },
      ...value,
    } }] }],
  });
}

// Posts a notification to the webhook as the Cloud API does, signed with `secret` (none: unsigned).
async function deliver(base, body, secret) {
  const headers = { 'Content-Type': 'application/json' };
  if (secret !== undefined) {
    headers['X-Hub-Signature-256'] = `sha256=${crypto.createHmac('sha256', secret).update(body).digest('hex')}`;
  }
  const r = await fetch(`${base}/whatsapp/webhook`, { method: 'POST', headers, body });
  return { status: r.status, text: await r.text() };
}

async function login(context, base, cliente, user, senha) {
  const page = await context.newPage();
  await page.goto(`${base}/login?cliente=${cliente}`);
  await page.fill('#login', user);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
  return page;
}

function isoDay(offsetDays) {
  const d = new Date(Date.now() + offsetDays * 86400000);
  const local = new Date(d.getTime() - d.getTimezoneOffset() * 60000);
  return local.toISOString().slice(0, 10);
}

function leaks(text) {
  return SECRETS.filter((s) => text.includes(s));
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-webhook-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const pec = JSON.parse(execFileSync(bookingSeed, [seeded.config], { encoding: 'utf8' }).trim().split('\n').pop()).pec;
  execFileSync(surveysSeed, ['--webhook', seeded.config], { encoding: 'utf8' });
  const graphPort = await freePort();
  const graph = await graphPeer(graphPort);
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_WHATSAPP_GRAPH_BASE_URL: `http://127.0.0.1:${graphPort}`,
  }, path.join(artifacts, 'webhook-server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    const answers = [];
    const record = (page) => page.on('response', async (r) => {
      if (r.url().includes('/painel/')) answers.push(await r.text().catch(() => ''));
    });

    // Before any secret is saved, notifications are not taken.
    const early = await deliver(base, notification({ statuses: [] }), APP_SECRET);
    check('without a saved App Secret a notification is not taken', early.status === 503, JSON.stringify(early));

    // The administrator saves the credentials with the App Secret.
    const adminContext = await browser.newContext({ viewport: { width: 1400, height: 1100 }, locale: 'pt-BR' });
    const admin = await login(adminContext, base, 'admin', 'admin', 'segredo1');
    const adminErrors = watchConsole(admin);
    record(admin);
    await admin.goto(`${base}/home?page=clientes`);
    await admin.locator('[data-connections-base="_exemplo"]').click();
    const settled = () => admin.waitForFunction(() => {
      const state = document.getElementById('clientConnections')?.dataset.state;
      return state === 'ready' || state === 'error';
    });
    await settled();
    check('the App Secret field says none is saved',
      (await admin.getAttribute('#connWhatsappAppSecret', 'placeholder')) === 'Chave secreta do app na Meta');
    await admin.fill('#connWhatsappPhone', PHONE_NUMBER_ID);
    await admin.fill('#connWhatsappToken', TOKEN);
    await admin.fill('#connWhatsappAppSecret', APP_SECRET);
    await admin.check('#connWhatsappActive');
    await admin.screenshot({ path: path.join(artifacts, '70-webhook-credentials-typed.png'), fullPage: true });
    await admin.click('#connWhatsappSave');
    await settled();
    const saved = (await admin.locator('#connResult').textContent()) ?? '';
    check('WhatsApp is saved and on', saved === 'WhatsApp salvo e ativado.', saved);
    check('the credentials were checked against the Cloud API', graph.calls.length === 1 &&
      graph.calls[0].authorization === `Bearer ${TOKEN}`, JSON.stringify(graph.calls));
    check('the App Secret field is empty and marked saved', (await admin.inputValue('#connWhatsappAppSecret')) === '' &&
      (await admin.getAttribute('#connWhatsappAppSecret', 'placeholder')) === 'App Secret salvo; preencha para substituir');
    await admin.screenshot({ path: path.join(artifacts, '71-webhook-secret-saved.png'), fullPage: true });

    // The Cloud API stand-in posts what happened to the reminder and the survey.
    const now = String(Math.floor(Date.now() / 1000));
    const status = notification({ statuses: [{ id: 'wamid.LEMBRETE1', status: 'delivered', timestamp: now,
      recipient_id: '5581999990002', conversation: { id: 'c1', origin: { type: 'utility' } } }] });
    const reply = notification({
      contacts: [{ profile: { name: 'Ana' }, wa_id: '5581999990001' }],
      // The answer of the survey's Flow: a score and a comment.
      messages: [{ from: '5581999990001', id: 'wamid.RESPOSTA1', timestamp: now, type: 'interactive',
        interactive: { type: 'nfm_reply', nfm_reply: { name: 'flow', body: 'Sent',
          response_json: JSON.stringify({ screen_0_Nota_0: '5', screen_0_Comentario_1: COMMENT }) } },
        context: { from: PHONE_NUMBER_ID, id: 'wamid.PESQUISA1' } }],
    });
    const unsigned = await deliver(base, status);
    check('an unsigned notification is refused', unsigned.status === 403, JSON.stringify(unsigned));
    const forged = await deliver(base, status, 'outro-segredo');
    check('a notification signed with another secret is refused', forged.status === 403, JSON.stringify(forged));
    const tampered = await fetch(`${base}/whatsapp/webhook`, { method: 'POST', headers: {
      'Content-Type': 'application/json',
      'X-Hub-Signature-256': `sha256=${crypto.createHmac('sha256', APP_SECRET).update(status).digest('hex')}`,
    }, body: reply });
    check('a signature of another body is refused', tampered.status === 403, String(tampered.status));
    const delivered = await deliver(base, status, APP_SECRET);
    check('the signed delivery status is taken', delivered.status === 200 && delivered.text === 'EVENT_RECEIVED',
      JSON.stringify(delivered));
    const answered = await deliver(base, reply, APP_SECRET);
    check('the signed survey reply is taken', answered.status === 200 && answered.text === 'EVENT_RECEIVED',
      JSON.stringify(answered));

    // The reply on the survey dashboard.
    const surveyContext = await browser.newContext({ viewport: { width: 1500, height: 1100 }, locale: 'pt-BR' });
    const survey = await login(surveyContext, base, 'exemplo', 'admin', 'segredo1');
    const surveyErrors = watchConsole(survey);
    record(survey);
    await survey.goto(`${base}/home?page=pesquisa_satisfacao`);
    const surveyReady = () => survey.waitForFunction(() => document.getElementById('surveyPage')?.dataset.surveyState === 'ready');
    await surveyReady();
    await survey.fill('#surveyStart', isoDay(-3));
    await survey.fill('#surveyEnd', isoDay(0));
    await survey.click('#surveyApply');
    await surveyReady();
    const cards = await survey.locator('.survey-card').evaluateAll((cs) =>
      Object.fromEntries(cs.map((c) => [c.dataset.card, c.querySelector('.survey-card-value').textContent])));
    check('the reply counts on the dashboard', cards['Enviadas'] === '1' && cards['Respondidas'] === '1'
      && cards['Taxa de resposta'] === '100,0%' && cards['Nota média'] === '5,00', JSON.stringify(cards));
    const comments = await survey.locator('#surveyComments .survey-comment-text').allTextContents();
    check('the comment of the reply is shown', comments.length === 1 && comments[0].includes(COMMENT), JSON.stringify(comments));
    const logRow = survey.locator('#surveyLog tbody tr').first();
    await logRow.waitFor();
    const rowText = (await logRow.textContent()) ?? '';
    check('the survey shows as answered with the reply', rowText.includes('Ana Souza') && rowText.includes('Respondida')
      && rowText.includes(COMMENT), rowText);
    await survey.screenshot({ path: path.join(artifacts, '72-webhook-survey-reply.png'), fullPage: true });

    // The delivery on the booking request whose reminder it was.
    const staffContext = await browser.newContext({ viewport: { width: 1500, height: 1000 }, locale: 'pt-BR' });
    const staff = await login(staffContext, base, 'exemplo', 'maria', 'maria123');
    const staffErrors = watchConsole(staff);
    await staff.goto(`${base}/home?page=Agenda&config=agenda`);
    await staff.waitForSelector('#agResumo .agenda-card');
    await staff.click('#tabPedidos');
    await staff.waitForFunction(() => document.querySelectorAll('#agPedidos tbody tr').length === 1);
    const cells = await staff.locator('#agPedidos tbody tr td').allTextContents();
    check('the request is the confirmed one', cells[0] === 'AG-0777', JSON.stringify(cells));
    const heads = await staff.locator('#agPedidos thead th').allTextContents();
    const cell = (title) => cells[heads.findIndex((h) => h.trim().startsWith(title))];
    check('the request shows the PEC appointment that confirmed it', cell('Agendamento no PEC') === `${cells[1]} 08:00`,
      JSON.stringify([heads, cells]));
    check('the reminder shows as delivered', cell('Mensagem') === 'Mensagem entregue no celular do paciente',
      JSON.stringify([heads, cells]));
    await staff.screenshot({ path: path.join(artifacts, '73-webhook-reminder-delivered.png'), fullPage: true });

    // No secret anywhere the browser saw.
    const sources = (await admin.content()) + (await survey.content());
    check('no secret in the page sources', leaks(sources).length === 0, leaks(sources).join(', '));
    check('no secret in any answer', leaks(answers.join('\n')).length === 0, leaks(answers.join('\n')).join(', '));
    const errors = [...adminErrors, ...surveyErrors, ...staffErrors];
    check('no console errors', errors.length === 0, errors.join(' | '));
  } finally {
    if (browser) await browser.close();
    graph.server.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    spawnSync(bookingSeed, ['--drop', pec]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
