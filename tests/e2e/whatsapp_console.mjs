// Browser test of the WhatsApp console, driven by headless Chromium: the
// global administrator opens /home?page=whatsapp_api on a seeded database.
// Checks the summary figures, the queue's next, retried and failed rows, a
// refused and an accepted switch of automatic sending, the audit rows (their
// appointment, HTTP status and stored answer; a message holding markup shown
// as text), the conversation of the audited phone with its period and a reply
// older than the newest 300 webhook events (its markup shown as text), and no
// console errors or dialogs. A screenshot of each step is kept in the artifacts folder.
//
//   node tests/e2e/whatsapp_console.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                                       --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
const consoleSeed = path.join(path.dirname(seed), 'web_e2e_whatsapp_console_seed');

async function ready(page) {
  await page.waitForFunction(() => document.getElementById('wppConsole')?.dataset.state === 'ready');
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-wpp-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  execFileSync(consoleSeed, [seeded.config], { encoding: 'utf8' });
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
  }, path.join(artifacts, 'whatsapp-console-server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    const page = await browser.newPage({ viewport: { width: 1500, height: 1100 }, locale: 'pt-BR' });
    const errors = watchConsole(page);
    let dialogs = 0;
    page.on('dialog', (d) => { dialogs += 1; d.dismiss(); });

    await page.goto(`${base}/login?cliente=admin`);
    await page.fill('#login', 'admin');
    await page.fill('#senha', 'segredo1');
    await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
    await page.goto(`${base}/home?page=whatsapp_api`);
    await ready(page);

    const token = await page.inputValue('#wppFilters input[name="csrf_token"]');
    check('the page carries the session token', /^[0-9a-f]{64}$/.test(token), token);
    check('the price field has its default', (await page.inputValue('#valor_msg')) === '0,035');
    const cards = await page.locator('#wppSummary .wpp-card').evaluateAll((cs) =>
      Object.fromEntries(cs.map((c) => [c.children[0].textContent, c.children[1].textContent])));
    check('summary: three attempts, two sent, one failed', cards.Tentativas === '3' && cards.Sucesso === '2' &&
      cards.Falhas === '1' && cards['Falhas SISREG'] === '1', JSON.stringify(cards));
    check('summary: the cost of two messages', cards.Custo === 'R$ 0,070', cards.Custo);
    check('the worker is shown as stopped', (await page.locator('#wppWorker').textContent()).includes('Worker parado'));
    // The queue: the deferred notice is the only active row, so it is due next
    // and it is the one retry; the failed notice read its patient from nome_paciente.
    const cells = (selector) => page.locator(selector).evaluateAll((trs) =>
      trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    const next = await page.locator('#wppQueueNext').textContent();
    check('the next queued message with its patient, status and attempts',
      next.startsWith('Vila Console · SISREG · Beatriz Lima · 5511911112222 · Aguardando tentativa · tentativa 2/5 · '), next);
    check('the retry count', (await page.locator('#wppQueueRetryTotal').textContent()) === '(1)');
    const retrying = await cells('#wppQueueRetrying tr');
    check('the retried row with its appointment, status and error', retrying.length === 1 &&
      JSON.stringify(retrying[0].slice(0, 7)) === JSON.stringify(['Vila Console', 'SISREG', 'Beatriz Lima', '5511911112222',
        'AG-777 · novo', 'Aguardando tentativa', '2/5']) && retrying[0][8] === 'HTTP 503 da Meta', JSON.stringify(retrying));
    const failed = await cells('#wppQueueFailed tr');
    check('the failed row with its patient and attempts', failed.length === 1 &&
      JSON.stringify([failed[0][2], failed[0][4], failed[0][5], failed[0][8]]) ===
        JSON.stringify(['Carlos Reis', 'AG-778 · cancelado', '5/5', 'Numero invalido']), JSON.stringify(failed));
    await page.screenshot({ path: path.join(artifacts, '60-whatsapp-console.png'), fullPage: true });

    // Switching on SISREG sending: refused for the client without WhatsApp, accepted for the other.
    const serra = page.locator('#wppClients tr', { hasText: 'Serra Console' }).locator('input[data-field="sisreg_whatsapp_active"]');
    const vila = page.locator('#wppClients tr', { hasText: 'Vila Console' }).locator('input[data-field="sisreg_whatsapp_active"]');
    check('SISREG sending starts off for Vila Console', !(await vila.isChecked()));
    await serra.click();
    await page.waitForFunction(() => document.getElementById('wppStatus').textContent.length > 0);
    const refused = await page.locator('#wppStatus').textContent();
    check('switching on without WhatsApp is refused', refused.startsWith('Ative as notificacoes WhatsApp'), refused);
    check('the refused switch goes back', !(await serra.isChecked()));
    await page.evaluate(() => { document.getElementById('wppStatus').textContent = ''; });
    await vila.click();
    await page.waitForFunction(() => document.getElementById('wppStatus').textContent.length > 0);
    const accepted = await page.locator('#wppStatus').textContent();
    check('switching on is saved', accepted === 'Status atualizado com sucesso.', accepted);
    await page.click('#wppRefresh');
    await ready(page);
    check('the saved switch is read back on', await page.locator('#wppClients tr', { hasText: 'Vila Console' })
      .locator('input[data-field="sisreg_whatsapp_active"]').isChecked());
    await page.screenshot({ path: path.join(artifacts, '61-whatsapp-toggle.png'), fullPage: true });

    // The audit: newest first, the markup of a message as text.
    const audit = page.locator('#wppAudit tr');
    check('three audited attempts', (await audit.count()) === 3, String(await audit.count()));
    const total = await page.locator('#wppAuditTotal').textContent();
    check('the audit total', total === '(3 de 3)', total);
    const withMarkup = page.locator('#wppAudit tr', { hasText: 'Paciente: <b>Ana</b>' });
    check('a message holding markup is shown as text', (await withMarkup.count()) === 1);
    check('no element came from the data', (await page.locator('#wppAudit b, #wppAudit img, #wppConversation img').count()) === 0);
    const received = await withMarkup.locator('td').nth(8).textContent();
    check('the phone received one message', received === '1', received);
    const appointment = await withMarkup.locator('td').nth(4).textContent();
    check('the audited send shows its appointment', appointment === 'AG-501 · 12/03/2026 08:30', appointment);
    const status = withMarkup.locator('td').nth(6);
    check('the audited send shows its HTTP status', (await status.locator('summary').textContent()) === 'Sucesso (200)');
    await status.locator('summary').click();
    check('the stored answer of the send opens under its status',
      (await status.locator('pre').textContent()).includes('"wamid.S1"') && await status.locator('pre').isVisible());
    await page.screenshot({ path: path.join(artifacts, '62-whatsapp-audit.png'), fullPage: true });

    // The conversation of that phone: the old reply shows, as text.
    await withMarkup.locator('.wpp-open-chat').click();
    await page.waitForSelector('#wppConversationPanel:not(.d-none) .wpp-bubble');
    const bubbles = await page.locator('#wppConversation .wpp-bubble-text').allTextContents();
    check('two sent messages and the reply', bubbles.length === 3, JSON.stringify(bubbles));
    check('the old reply is shown as text', bubbles.includes('<img src=x onerror=alert(1)> obrigada'), JSON.stringify(bubbles));
    const info = await page.locator('#wppConversationInfo').textContent();
    check('the conversation header', info === 'Vila Console · (11) 98765-4321 · 2 enviadas · 1 recebidas', info);
    const today = new Date();
    const d2 = (n) => String(n).padStart(2, '0');
    const month = `${d2(today.getMonth() + 1)}/${today.getFullYear()}`;
    const period = await page.locator('#wppConversationPeriod').textContent();
    check('the conversation period and count', period === `De 01/${month} a ${d2(today.getDate())}/${month} · 3 mensagens`, period);
    check('the reply bubble is a received one', (await page.locator('#wppConversation .wpp-bubble.received').count()) === 1);
    await page.screenshot({ path: path.join(artifacts, '63-whatsapp-conversation.png'), fullPage: true });

    // A cross-site switch change is refused.
    const crossSite = await fetch(`${base}/painel/whatsapp_api/wpp_integrations`, {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: 'http://127.0.0.2:9' },
      body: 'ajax_action=toggle_connection&integration_id=1&field=esus_whatsapp_active&value=0' });
    check('a cross-site post is refused', crossSite.status === 403 || crossSite.status === 401, String(crossSite.status));

    check('no dialog was opened', dialogs === 0, String(dialogs));
    // The refused switch answers 409, which the browser reports as a failed resource.
    const unexpected = errors.filter((e) => !/^Failed to load resource: the server responded with a status of 409/.test(e));
    check('no console errors', unexpected.length === 0, unexpected.join(' | '));
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
