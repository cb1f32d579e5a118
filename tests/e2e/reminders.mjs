// Browser test of the reminder panel, driven by headless Chromium: the
// ordinary user of the seeded client opens the reminder panel from its menu entry, with its
// messaging integration pointing at a SISREG search stand-in and at a
// hand-made PEC. Reads page 251 of a SISREG period of 2,505 bookings, resends
// one reminder twice (the second click repeats the same request and queues
// nothing more), reads the e-SUS APS agenda of the next two days, counts the
// WhatsApp consumption of the period, saves a status rule, a unit, a unit
// location and a refused professional, shows markup from the data as text,
// sees her client as text with no field to name another (which the server
// refuses); the global administrator chooses each client from the list and
// gets its lists. No console errors but the refusals the test asks for. A
// screenshot of each step is kept.
//
//   node tests/e2e/reminders.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                                --root . --artifacts build/e2e-artifacts/reminders
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
const remindersSeed = path.join(path.dirname(seed), 'web_e2e_reminders_seed');

// The reminder seed stays up (it serves the SISREG stand-in) until its input closes.
function startRemindersSeed(config, logFile) {
  const log = fs.openSync(logFile, 'w');
  const child = spawn(remindersSeed, [config], { stdio: ['pipe', 'pipe', log] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (c) => {
      out += c;
      const line = out.split('\n').find((l) => l.startsWith('{'));
      if (line) resolve({ child, info: JSON.parse(line) });
    });
    child.once('exit', (code) => reject(new Error(`the reminder seed exited with ${code}`)));
  });
}

function isoDay(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

async function statusText(page, id, previous = '') {
  await page.waitForFunction(([i, before]) => {
    const t = document.getElementById(i).textContent;
    return t && t !== before && t !== 'Consultando...';
  }, [id, previous]);
  return (await page.locator(`#${id}`).textContent()) ?? '';
}

async function report(page) {
  await page.evaluate(() => { document.getElementById('reminderPanel').dataset.report = 'loading'; });
  await page.click('#reportRun');
  await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.report === 'ready');
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-reminders-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const { child: helper } = await startRemindersSeed(seeded.config, path.join(artifacts, 'reminders-seed.log'));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_V2_SISREG_ALLOW_LOOPBACK: '1',
  }, path.join(artifacts, 'reminders-server.log'));
  let browser;
  let page;
  let errors = [];
  let admin;
  let adminErrors = [];
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    page = await browser.newPage({ viewport: { width: 1500, height: 1100 }, locale: 'pt-BR' });
    errors = watchConsole(page);
    let dialogs = 0;
    page.on('dialog', (d) => { dialogs += 1; d.dismiss(); });

    await page.goto(`${base}/login?cliente=exemplo`);
    await page.fill('#login', 'maria');
    await page.fill('#senha', 'maria123');
    await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
    // The panel as its menu entry opens it.
    await Promise.all([page.waitForURL(/config=esus_sisreg/),
      page.locator('a', { hasText: 'Agenda e-SUS SISREG' }).first().click()]);
    await page.waitForFunction(() => document.getElementById('reminderPanel')?.dataset.state === 'ready');
    check('the lists load empty', (await page.locator('#unitsMessage').textContent()) === 'Unidades carregadas.');
    await page.screenshot({ path: path.join(artifacts, '60-reminders-panel.png'), fullPage: true });

    // SISREG, a page past the last one, then page 251 of the period.
    await page.fill('#sisreg_data_inicio', '2026-12-21');
    await page.fill('#sisreg_data_fim', '2026-12-31');
    await page.fill('#reportPage', '252');
    await report(page);
    const past = (await page.locator('#reportInfo').textContent()) ?? '';
    check('a page past the last one says where the last is', past === 'Página 252 além da última (251) · 2505 consulta(s)',
      past);
    await page.fill('#reportPage', '251');
    await report(page);
    const info = (await page.locator('#reportInfo').textContent()) ?? '';
    check('page 251 of the SISREG period', info === 'Página 251 de 251 · 2505 consulta(s)', info);
    const codes = await page.locator('#reportRows tr').evaluateAll((rows) => rows.map((r) => r.dataset.codigo));
    check('the last five bookings', JSON.stringify(codes) === '["102500","102501","102502","102503","102504"]',
      JSON.stringify(codes));
    check('the report message', (await page.locator('#reportMessage').textContent()) === 'Consulta realizada com sucesso.');
    await page.screenshot({ path: path.join(artifacts, '61-reminders-sisreg-251.png'), fullPage: true });

    // Resend one reminder twice: queued once.
    const resendButton = page.locator('#reportRows tr[data-codigo="102504"] .rp-resend');
    await resendButton.click();
    const first = await statusText(page, 'resendMessage');
    check('the resend is queued', first.startsWith('Reenvio incluído na fila'), first);
    await page.evaluate(() => { document.getElementById('resendMessage').textContent = ''; });
    await resendButton.click();
    const second = await statusText(page, 'resendMessage');
    check('the second click is the same request', second === 'Este pedido de reenvio já foi registrado.', second);
    await page.screenshot({ path: path.join(artifacts, '62-reminders-resend.png'), fullPage: true });

    // The first page: a patient name that is markup shows as text.
    await page.fill('#reportPage', '1');
    await report(page);
    const name = await page.locator('#reportRows tr').first().locator('td').nth(1).textContent();
    check('markup in a name is text', name === '<b>Paciente</b> Um', name);
    check('no element came from the data', (await page.locator('#reportRows b, #reportRows i').count()) === 0);

    // Consumption of the period.
    await page.click('#consumoRun');
    await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.consumo === 'ready');
    check('twelve agenda messages', (await page.locator('#consumoTotal').textContent()) === '12');
    check('their cost', (await page.locator('#consumoValor').textContent()) === 'R$ 0,420');
    check('the first ten are listed', (await page.locator('#consumoRows tr').count()) === 10);
    check('the pager says where the list is', (await page.locator('#consumoInfo').textContent()) === 'Página 1 de 2 · 12 mensagem(ns)'
      && await page.isDisabled('#consumoPrev') && !(await page.isDisabled('#consumoNext')));
    const phone = await page.locator('#consumoRows tr').first().locator('td').nth(2).textContent();
    check('the phone is formatted', phone === '(61) 98888-7777', phone);
    // The template named in the message text: "Template: lembrete | ...".
    const template = await page.locator('#consumoRows tr').first().locator('td').nth(7).textContent();
    check('the message template is drawn', template === 'lembrete', template);
    await page.screenshot({ path: path.join(artifacts, '63a-reminders-consumption-page-1.png'), fullPage: true });
    const next = page.waitForRequest((r) => r.url().includes('/whatsapp_consumo_kpi') && new URL(r.url()).searchParams.get('action') === 'logs');
    await page.evaluate(() => { document.getElementById('reminderPanel').dataset.consumo = ''; });
    await page.click('#consumoNext');
    const asked = new URL((await next).url()).searchParams;
    await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.consumo === 'ready');
    check('Próxima asks for the second page of ten', asked.get('page_number') === '2' && asked.get('page_size') === '10'
      && asked.get('source') === 'agenda', asked.toString());
    check('the second page holds the last two', (await page.locator('#consumoRows tr').count()) === 2
      && (await page.locator('#consumoInfo').textContent()) === 'Página 2 de 2 · 12 mensagem(ns)' && await page.isDisabled('#consumoNext'));
    const wider = page.waitForRequest((r) => r.url().includes('/whatsapp_consumo_kpi') && new URL(r.url()).searchParams.get('page_size') === '25');
    await page.evaluate(() => { document.getElementById('reminderPanel').dataset.consumo = ''; });
    await page.selectOption('#consumoPageSize', '25');
    const w = new URL((await wider).url()).searchParams;
    await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.consumo === 'ready');
    check('more lines per page show the whole list', w.get('page_number') === '1' && (await page.locator('#consumoRows tr').count()) === 12
      && (await page.locator('#consumoInfo').textContent()) === 'Página 1 de 1 · 12 mensagem(ns)', w.toString());
    await page.selectOption('#consumoSource', 'satisfaction');
    await page.evaluate(() => { document.getElementById('reminderPanel').dataset.consumo = ''; });
    await page.click('#consumoRun');
    await page.waitForFunction(() => document.getElementById('reminderPanel').dataset.consumo === 'ready');
    const surveys = await page.locator('#consumoMessage').textContent();
    check('survey figures need the survey page', surveys === 'Acesso não autorizado.', surveys);
    await page.screenshot({ path: path.join(artifacts, '63-reminders-consumption.png'), fullPage: true });

    // The e-SUS APS agenda of the next two days.
    await page.selectOption('#reportSource', 'esus');
    await page.fill('#sisreg_data_inicio', isoDay(1));
    await page.fill('#sisreg_data_fim', isoDay(2));
    await report(page);
    check('the agenda message', (await page.locator('#reportMessage').textContent()) ===
      'Consulta e-SUS APS PEC realizada com sucesso.');
    const agenda = await page.locator('#reportRows tr td:nth-child(2)').allTextContents();
    check('two appointments booked before their day', JSON.stringify(agenda) === '["maria de souza","joao <i>pereira</i>"]',
      JSON.stringify(agenda));
    await page.screenshot({ path: path.join(artifacts, '64-reminders-esus.png'), fullPage: true });

    // Status rule, unit, refused professional, location.
    await page.fill('#ruleStatus', 'Remarcada');
    await page.click('#ruleSave');
    check('the rule is saved', (await statusText(page, 'rulesMessage', 'Regras carregadas.')) === 'Regra de status salva.');
    check('the rule is listed', (await page.locator('#rulesRows tr').first().locator('td').first().textContent()) === 'Remarcada');
    await page.selectOption('#unitSource', 'ambos');
    await page.fill('#unitCnes', '2345678');
    await page.fill('#unitName', 'UBS Centro');
    await page.click('#unitSave');
    check('the unit is on the list', (await statusText(page, 'unitsMessage', 'Unidades carregadas.')) ===
      'Unidade habilitada para envio.');
    await page.fill('#profDocumento', '123');
    await page.fill('#profNome', 'Ana Souza');
    await page.click('#profSave');
    const prof = await statusText(page, 'profMessage', 'Profissionais carregados.');
    check('a bad document is refused', prof === 'Informe um CNS (15 digitos) ou CPF (11 digitos) valido.', prof);
    check('the refused save keeps the list', (await page.locator('#profRows tr').count()) === 1);
    await page.fill('#mapCnes', '7654321');
    await page.fill('#mapUnitName', 'UBS Longe');
    await page.fill('#mapLink', 'https://maps.example/longe');
    await page.fill('#mapUf', 'df');
    await page.click('#mapSave');
    const saved = await statusText(page, 'mapsMessage', 'Unidades carregadas.');
    check('the location is saved', saved === 'Unidade cadastrada e habilitada para envio.', saved);
    await page.waitForFunction(() => document.querySelectorAll('#unitsRows tr').length === 2);
    check('the location put its unit on the list', (await page.locator('#unitsRows tr').count()) === 2);
    check('the location is listed', (await page.locator('#mapsRows tr td').nth(2).textContent()) === 'DF');
    // Editar puts the location in the form; saving changes that row.
    await page.locator('#mapsRows tr').first().getByRole('button', { name: 'Editar' }).click();
    check('Editar fills the location form', (await page.inputValue('#mapCnes')) === '7654321'
      && (await page.inputValue('#mapUnitName')) === 'UBS Longe' && (await page.inputValue('#mapUf')) === 'DF'
      && (await page.inputValue('#mapLink')) === 'https://maps.example/longe' && (await page.textContent('#mapSave')) === 'Salvar alterações');
    const rowId = await page.locator('#mapsRows tr').first().getAttribute('data-id');
    await page.fill('#mapCity', 'Brasília');
    const edit = page.waitForRequest((r) => r.url().endsWith('/painel/esus_sisreg/unit_maps')
      && new URLSearchParams(r.postData() ?? '').get('action') === 'save');
    await page.click('#mapSave');
    const editForm = new URLSearchParams((await edit).postData());
    const edited = await statusText(page, 'mapsMessage', saved);
    check('the edit is sent for that row', editForm.get('id') === rowId && rowId !== '' && editForm.get('city_name') === 'Brasília',
      editForm.toString());
    check('the edit is said as an update', edited === 'Unidade atualizada e habilitada para envio.', edited);
    await page.waitForFunction(() => document.querySelector('#mapsRows tr td:nth-child(3)')?.textContent === 'Brasília/DF');
    check('the row shows the edit and stays one', (await page.locator('#mapsRows tr').count()) === 1
      && (await page.textContent('#mapSave')) === 'Salvar' && (await page.inputValue('#mapCnes')) === '');
    await page.screenshot({ path: path.join(artifacts, '65-reminders-lists.png'), fullPage: true });

    // The municipal user's client is text: no field to name another one.
    check('the session client is shown as text', (await page.textContent('#panelClienteNome')) === 'Município de Exemplo'
      && await page.isVisible('#panelClienteNome'), await page.textContent('#panelClienteNome'));
    check('no client field for the municipal user', !(await page.isVisible('#panelCliente'))
      && (await page.locator('#reminderPanel input[id^=panelCliente]').count()) === 0);
    // Reload sends no client: the session's lists come back.
    const reload = page.waitForRequest((r) => r.url().endsWith('/painel/esus_sisreg/agenda_units'));
    await page.click('#panelReload');
    const reloaded = new URLSearchParams((await reload).postData() ?? '');
    check('Recarregar listas names no client', reloaded.get('cliente') === '' && reloaded.get('action') === 'list',
      reloaded.toString());
    await page.waitForFunction(() => document.getElementById('unitsMessage').textContent === 'Unidades carregadas.');
    check('the session lists stay', (await page.locator('#unitsRows tr').count()) === 2);
    // Another client named by hand is still refused by the server.
    const other = await page.evaluate(async () => {
      const body = new URLSearchParams({ action: 'list', cliente: 'outra', csrf_token: CSRF_TOKEN });
      const r = await fetch('/painel/esus_sisreg/agenda_units', { method: 'POST', body, credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' } });
      return { status: r.status, body: await r.json() };
    });
    check('another client is refused', other.status === 403
      && (other.body.message ?? other.body.detail) === 'Base divergente da sessao.',
      JSON.stringify(other));
    await page.screenshot({ path: path.join(artifacts, '66-reminders-session-client.png'), fullPage: true });

    // The global administrator chooses the client from the list.
    const panelUrl = page.url();
    admin = await browser.newContext({ viewport: { width: 1500, height: 1100 }, locale: 'pt-BR' });
    const adminPage = await admin.newPage();
    adminErrors = watchConsole(adminPage);
    await adminPage.goto(`${base}/login?cliente=admin`);
    await adminPage.fill('#login', 'admin');
    await adminPage.fill('#senha', 'segredo1');
    await Promise.all([adminPage.waitForURL(/\/home/), adminPage.click('#login-submit')]);
    await adminPage.goto(panelUrl);
    await adminPage.waitForFunction(() => document.getElementById('reminderPanel')?.dataset.state === 'ready'
      && document.getElementById('reminderPanel').dataset.clients === 'ready');
    check('the administrator gets the client list, not the text', await adminPage.isVisible('#panelCliente')
      && !(await adminPage.isVisible('#panelClienteNome')));
    const choices = await adminPage.$$eval('#panelCliente option', (os) => os.map((o) => [o.value, o.textContent]));
    check('every active client is a choice', JSON.stringify(choices.slice(1)) ===
      JSON.stringify([['_exemplo', 'Município de Exemplo (exemplo)'], ['_outra', 'Outra Cidade (outra)']])
      && choices[0][0] === '', JSON.stringify(choices));
    const chosen = async (value) => {
      const asked = adminPage.waitForRequest((r) => r.url().endsWith('/painel/esus_sisreg/agenda_units'));
      await adminPage.evaluate(() => { document.getElementById('unitsMessage').textContent = ''; });
      await adminPage.selectOption('#panelCliente', value);
      const form = new URLSearchParams((await asked).postData() ?? '');
      await adminPage.waitForFunction(() => document.getElementById('unitsMessage').textContent !== '');
      return form;
    };
    const exemplo = await chosen('_exemplo');
    const units = await adminPage.$$eval('#unitsRows tr', (trs) => trs.map((tr) => tr.cells[1].textContent).sort());
    check('the lists of the chosen client are asked for it', exemplo.get('cliente') === '_exemplo'
      && (await adminPage.textContent('#unitsMessage')) === 'Unidades carregadas.', exemplo.toString());
    check('its two units are listed', JSON.stringify(units) === '["2345678","7654321"]', JSON.stringify(units));
    await adminPage.screenshot({ path: path.join(artifacts, '67-reminders-admin-client.png'), fullPage: true });
    const outra = await chosen('_outra');
    const empty = await adminPage.locator('#unitsRows tr td').first().textContent();
    check('another client is asked for that client', outra.get('cliente') === '_outra'
      && (await adminPage.textContent('#unitsMessage')) === 'Unidades carregadas.', outra.toString());
    check('no unit of the first client stays under the other', empty === 'Todas as unidades recebem lembretes.', empty);
    await adminPage.screenshot({ path: path.join(artifacts, '68-reminders-admin-other-client.png'), fullPage: true });

    check('no dialog was opened', dialogs === 0, String(dialogs));
    // The refusals asked for above show as failed resources; nothing else may appear.
    const unexpected = errors.filter((e) => !/^Failed to load resource: the server responded with a status of (403|422)/.test(e));
    check('no console errors', unexpected.length === 0, unexpected.join(' | '));
    check('no console errors for the administrator', adminErrors.length === 0, adminErrors.join(' | '));
  } catch (error) {
    // What the page showed when a step failed, for the artifacts.
    if (page) await page.screenshot({ path: path.join(artifacts, '69-reminders-failure.png'), fullPage: true }).catch(() => {});
    if (errors.length) console.log(`console: ${errors.join(' | ')}`);
    throw error;
  } finally {
    if (admin) await admin.close();
    if (browser) await browser.close();
    await stopProgram(child);
    helper.stdin.end();
    await new Promise((r) => (helper.exitCode !== null ? r() : helper.once('exit', r)));
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
