// Browser test of the reminder panel, driven by headless Chromium: the
// ordinary user of the seeded client opens the reminder panel from its menu entry, with its
// messaging integration pointing at a SISREG search stand-in and at a
// hand-made PEC. Reads page 251 of a SISREG period of 2,505 bookings, resends
// one reminder twice (the second click repeats the same request and queues
// nothing more), reads the e-SUS APS agenda of the next two days, counts the
// WhatsApp consumption of the period, saves a status rule, a unit, a unit
// location and a refused professional, shows markup from the data as text,
// sees her client as text with no field to name another (which the server
// refuses, and a client she names for the report is ignored for hers); the
// global administrator chooses each client from the list and gets its lists,
// then chooses "Município de Exemplo" and uses every control of the panel:
// each request carries the chosen client and the control's value, and the
// page draws that client's report, consumption and lists, not her own base's
// refusal. No console errors but the refusals the test asks for. A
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

// The first request to a path of the panel made by `action` (and passing
// `pick`), with what it sent and what it was answered.
async function requestOf(page, route, action, pick = () => true) {
  const waiting = page.waitForRequest((r) => new URL(r.url()).pathname === `/painel/esus_sisreg/${route}` && pick(r));
  await action();
  const request = await waiting;
  const response = await request.response();
  const posted = request.postData() ?? '';
  const json = (request.headers()['content-type'] ?? '').includes('application/json');
  return {
    query: new URL(request.url()).searchParams,
    form: json ? new URLSearchParams() : new URLSearchParams(posted),
    payload: json ? JSON.parse(posted) : {},
    status: response.status(),
    body: await response.json().catch(() => ({})),
  };
}
const cells = (page, selector) => page.$$eval(selector, (trs) => trs.map((tr) => Array.from(tr.cells).map((td) => td.textContent)));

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
    const own = await requestOf(page, 'sisreg_api_report', () => report(page));
    check('the municipal user\'s report names no client', own.query.get('cliente') === '', own.query.toString());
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
    const listedRule = await page.locator('#rulesRows tr').first().locator('td').allTextContents();
    check('the rule is listed with its send in the form\'s words', listedRule[0] === 'Remarcada' && listedRule[1] === 'Agendamento',
      JSON.stringify(listedRule));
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
    const sources = (await cells(page, '#unitsRows tr')).map((r) => r[0]);
    check('the units\' sources are drawn in the form\'s words', sources.length === 2
      && sources.every((s) => ['Ambos', 'e-SUS', 'SISREG'].includes(s)), JSON.stringify(sources));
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
    // A client she names for the report or the consumption is ignored: her own answers.
    const named = await page.evaluate(async () => {
      const ask = async (path) => {
        const r = await fetch(path, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
        return { status: r.status, body: await r.json() };
      };
      return {
        report: await ask('/painel/esus_sisreg/sisreg_api_report?data_inicio=2026-12-21&data_fim=2026-12-31&cliente=_outra'),
        consumo: await ask('/painel/esus_sisreg/whatsapp_consumo_kpi?data_inicio=2026-12-21&data_fim=2026-12-31&cliente=_outra'),
      };
    });
    check('a client named for her report gives her own report', named.report.status === 200 && named.report.body.total === 2505,
      JSON.stringify(named.report).slice(0, 300));
    check('a client named for her consumption gives her own', named.consumo.status === 200
      && named.consumo.body.cliente === 'Município de Exemplo' && named.consumo.body.total_mensagens === 12,
      JSON.stringify(named.consumo));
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

    await adminPanel(adminPage, chosen);

    check('no dialog was opened', dialogs === 0, String(dialogs));
    // The refusals asked for above show as failed resources; nothing else may appear.
    const unexpected = errors.filter((e) => !/^Failed to load resource: the server responded with a status of (403|422)/.test(e));
    check('no console errors', unexpected.length === 0, unexpected.join(' | '));
    // Her own base's refusal and the client without an integration are asked for.
    const adminUnexpected = adminErrors.filter((e) => !/^Failed to load resource: the server responded with a status of (400|404)/.test(e));
    check('no console errors for the administrator', adminUnexpected.length === 0, adminUnexpected.join(' | '));
  } catch (error) {
    // What the page showed when a step failed, for the artifacts.
    if (page) await page.screenshot({ path: path.join(artifacts, '69-reminders-failure.png'), fullPage: true }).catch(() => {});
    for (const p of admin ? admin.pages() : []) {
      await p.screenshot({ path: path.join(artifacts, '79-reminders-admin-failure.png'), fullPage: true }).catch(() => {});
    }
    if (adminErrors.length) console.log(`administrator console: ${adminErrors.join(' | ')}`);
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

// The global administrator on the panel: her own base first, then
// "Município de Exemplo" chosen and every control of the panel used once.
async function adminPanel(page, chosen) {
  const CLIENT = '_exemplo';
  const ready = (key) => page.waitForFunction((k) => document.getElementById('reminderPanel').dataset[k] === 'ready', key);
  const run = async (route, click, pick) => requestOf(page, route, async () => {
    await page.evaluate(() => { document.getElementById('reminderPanel').dataset.report = 'loading'; });
    await page.click(click);
  }, pick);
  const status = async (id) => (await page.textContent(`#${id}`)) ?? '';
  // From the top: the fixed header and menu then stay where they belong in a full-page picture.
  const shot = async (name) => {
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(artifacts, name), fullPage: true });
  };
  // The same panel on a 390 px phone.
  const narrowShot = async (name) => {
    const wide = page.viewportSize();
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(200);
    await shot(name);
    await page.setViewportSize(wide);
  };

  // The session's own base: its e-SUS integration is off, as the panel says.
  await chosen('');
  await page.selectOption('#reportSource', 'esus');
  await page.fill('#sisreg_data_inicio', isoDay(1));
  await page.fill('#sisreg_data_fim', isoDay(2));
  await page.fill('#reportPage', '1');
  await page.selectOption('#reportPageSize', '10');
  const mine = await run('esus_aps_agenda_report', '#reportRun');
  await ready('report');
  check('without a choice the administrator\'s own base answers', mine.query.get('cliente') === '' && mine.status === 400
    && (await status('reportMessage')) === 'A integracao e-SUS APS PEC esta desativada. Ative em Conexoes de dados antes de consultar.',
    `${mine.status} ${await status('reportMessage')}`);

  // Chosen client, Consultar: the report of that client.
  await chosen(CLIENT);
  await page.selectOption('#reportSource', 'sisreg');
  await page.fill('#sisreg_data_inicio', '2026-12-21');
  await page.fill('#sisreg_data_fim', '2026-12-31');
  const first = await run('sisreg_api_report', '#reportRun');
  await ready('report');
  const q = first.query;
  check('Consultar carries the chosen client and the form', q.get('cliente') === CLIENT && q.get('data_inicio') === '2026-12-21'
    && q.get('data_fim') === '2026-12-31' && q.get('page_number') === '1' && q.get('page_size') === '10', q.toString());
  check('the chosen client\'s SISREG report is drawn', first.status === 200
    && (await status('reportMessage')) === 'Consulta realizada com sucesso.'
    && (await status('reportInfo')) === 'Página 1 de 251 · 2505 consulta(s)', `${first.status} ${await status('reportMessage')}`);
  const rows = await cells(page, '#reportRows tr');
  check('its ten first bookings with every field', rows.length === 10 && JSON.stringify(rows[0]) === JSON.stringify([
    '100000', '<b>Paciente</b> Um', '21/12/2026 08:00', 'SOLICITAO / AUTORIZADA / REGULADOR', 'UBS Centro', 'Jose da Silva',
    'Mensagem ainda não enviada', 'Reenviar']) && rows[9][0] === '100009', JSON.stringify(rows));
  await shot('70-reminders-admin-report.png');
  await narrowShot('70-reminders-admin-report-390.png');

  // Linhas: 25 a page, where the client's own reminder of 100010 shows its other time.
  await page.selectOption('#reportPageSize', '25');
  const wide = await run('sisreg_api_report', '#reportRun');
  await ready('report');
  check('Linhas is sent with the client', wide.query.get('cliente') === CLIENT && wide.query.get('page_size') === '25'
    && (await status('reportInfo')) === 'Página 1 de 101 · 2505 consulta(s)', `${wide.query} ${await status('reportInfo')}`);
  const marked = await cells(page, '#reportRows tr.rp-mismatch');
  check('the client\'s own send mark, its time changed', JSON.stringify(marked) === JSON.stringify([[
    '100010', 'Paciente 10', '21/12/2026 08:10', 'SOLICITAO / AUTORIZADA / REGULADOR', 'UBS Centro', 'Jose da Silva',
    'Mensagem enviada ao contato', 'Reenviar']]), JSON.stringify(marked));
  // Página.
  await page.fill('#reportPage', '2');
  const second = await run('sisreg_api_report', '#reportRun');
  await ready('report');
  const codes = await page.$$eval('#reportRows tr', (trs) => trs.map((tr) => tr.dataset.codigo));
  check('Página is sent with the client', second.query.get('cliente') === CLIENT
    && second.query.get('page_size') === '25' && second.query.get('page_number') === '2', second.query.toString());
  check('the second page of 25 is drawn', (await status('reportInfo')) === 'Página 2 de 101 · 2505 consulta(s)'
    && codes.length === 25 && codes[0] === '100025' && codes[24] === '100049', `${await status('reportInfo')} ${codes[0]}`);

  // Reenviar of one row.
  const resent = await requestOf(page, 'reenviar', () => page.locator('#reportRows tr[data-codigo="100025"] .rp-resend').click());
  const said = await (async () => { await page.waitForFunction(() => document.getElementById('resendMessage').textContent !== ''); return status('resendMessage'); })();
  check('Reenviar carries the client and the row', resent.payload.cliente === CLIENT && resent.payload.source_type === 'sisreg'
    && resent.payload.agenda_id === '100025' && /^[0-9a-f-]{36}$/.test(resent.payload.request_id), JSON.stringify(resent.payload));
  check('the resend is queued for that client', resent.status === 202 && said.startsWith('Reenvio incluído na fila'), `${resent.status} ${said}`);

  // The batch: every report page it reads and its resend carry the client.
  const batchReads = [];
  const listen = (r) => { if (new URL(r.url()).pathname === '/painel/esus_sisreg/sisreg_api_report') batchReads.push(new URL(r.url()).searchParams); };
  page.on('request', listen);
  const batch = await requestOf(page, 'reenviar', () => page.click('#resendBatchRun'));
  await ready('batch');
  page.off('request', listen);
  check('the batch reads the six pages of 500 for the client', batchReads.length === 6
    && batchReads.every((p, i) => p.get('cliente') === CLIENT && p.get('page_size') === '500' && p.get('page_number') === String(i + 1)),
    batchReads.map((p) => p.toString()).join(' '));
  check('the batch resends the changed booking for the client', batch.payload.cliente === CLIENT && batch.payload.agenda_id === '100010'
    && batch.payload.only_time_mismatch === '1' && batch.payload.data_inicio === '2026-12-21' && batch.payload.data_fim === '2026-12-31',
    JSON.stringify(batch.payload));
  check('the batch is said', (await status('resendBatchMessage')) === 'Lote concluído: 1 reenvio(s) na fila, 0 dispensado(s).',
    await status('resendBatchMessage'));

  // Origem e-SUS APS PEC: the client's PEC agenda.
  await page.selectOption('#reportSource', 'esus');
  await page.fill('#sisreg_data_inicio', isoDay(1));
  await page.fill('#sisreg_data_fim', isoDay(2));
  await page.fill('#reportPage', '1');
  const esus = await run('esus_aps_agenda_report', '#reportRun');
  await ready('report');
  check('Origem is sent with the client', esus.query.get('cliente') === CLIENT && esus.query.get('data_inicio') === isoDay(1)
    && esus.query.get('data_fim') === isoDay(2), esus.query.toString());
  const agenda = await cells(page, '#reportRows tr');
  check('the chosen client\'s PEC agenda is drawn', (await status('reportMessage')) === 'Consulta e-SUS APS PEC realizada com sucesso.'
    && JSON.stringify(agenda.map((r) => [r[1], r[4]])) === '[["maria de souza","UBS Centro"],["joao <i>pereira</i>","UBS Centro"]]',
    `${await status('reportMessage')} ${JSON.stringify(agenda)}`);
  await shot('71-reminders-admin-esus.png');

  // Consumption: Calcular, Próxima, Linhas, the survey source.
  await page.fill('#sisreg_data_inicio', '2026-12-21');
  await page.fill('#sisreg_data_fim', '2026-12-31');
  const logs = (r) => new URL(r.url()).searchParams.get('action') === 'logs';
  const figures = await requestOf(page, 'whatsapp_consumo_kpi', () => page.click('#consumoRun'), (r) => !logs(r));
  await ready('consumo');
  check('Calcular carries the client and the source', figures.query.get('cliente') === CLIENT && figures.query.get('source') === 'agenda'
    && figures.query.get('data_inicio') === '2026-12-21', figures.query.toString());
  check('the chosen client\'s twelve messages', (await status('consumoTotal')) === '12' && (await status('consumoValor')) === 'R$ 0,420'
    && (await status('consumoInfo')) === 'Página 1 de 2 · 12 mensagem(ns)', `${await status('consumoTotal')} ${await status('consumoInfo')}`);
  await shot('72-reminders-admin-consumption.png');
  const nextPage = await requestOf(page, 'whatsapp_consumo_kpi', () => page.click('#consumoNext'), logs);
  await ready('consumo');
  check('Próxima carries the client', nextPage.query.get('cliente') === CLIENT && nextPage.query.get('page_number') === '2'
    && (await page.locator('#consumoRows tr').count()) === 2, nextPage.query.toString());
  const wider = await requestOf(page, 'whatsapp_consumo_kpi', () => page.selectOption('#consumoPageSize', '25'), logs);
  await ready('consumo');
  check('Linhas of the list carries the client', wider.query.get('cliente') === CLIENT && wider.query.get('page_size') === '25'
    && (await page.locator('#consumoRows tr').count()) === 12, wider.query.toString());
  await page.selectOption('#consumoSource', 'satisfaction');
  const survey = await requestOf(page, 'whatsapp_consumo_kpi', () => page.click('#consumoRun'), (r) => !logs(r));
  await ready('consumo');
  check('the survey source carries the client', survey.query.get('cliente') === CLIENT && survey.query.get('source') === 'satisfaction'
    && (await status('consumoTotal')) === '1' && (await status('consumoValor')) === 'R$ 0,035',
    `${survey.query} ${await status('consumoTotal')} ${await status('consumoMessage')}`);
  await page.selectOption('#consumoSource', 'agenda');

  // Status rules: save then delete.
  await page.fill('#ruleStatus', 'Em análise');
  await page.selectOption('#ruleEvent', 'cancellation');
  const rule = await requestOf(page, 'status_rules', () => page.click('#ruleSave'));
  check('a rule is saved for the client', rule.form.get('cliente') === CLIENT && rule.form.get('action') === 'save'
    && rule.form.get('status_text') === 'Em análise' && rule.form.get('event_type') === 'cancellation' && rule.status === 200,
    rule.form.toString());
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#rulesRows tr td:first-child')).some((td) => td.textContent === 'Em análise'));
  const ruleRows = await cells(page, '#rulesRows tr');
  check('the client\'s rules are drawn with their sends in the form\'s words', ruleRows.length === 2
    && ruleRows.some((r) => r[0] === 'Remarcada' && r[1] === 'Agendamento')
    && ruleRows.some((r) => r[0] === 'Em análise' && r[1] === 'Cancelamento'), JSON.stringify(ruleRows));
  const gone = await requestOf(page, 'status_rules',
    () => page.locator('#rulesRows tr', { hasText: 'Em análise' }).getByRole('button', { name: 'Excluir' }).click());
  check('Excluir removes it for the client', gone.form.get('cliente') === CLIENT && gone.form.get('action') === 'delete'
    && gone.form.get('id') !== '' && gone.body.message === 'Regra personalizada removida.', gone.form.toString());

  // The unit picker offers the chosen client's PEC units.
  await page.fill('#unitCnes', '');
  await page.fill('#unitName', '');
  await page.evaluate(() => { document.getElementById('reminderPanel').dataset.unitOptions = ''; });
  const options = await requestOf(page, 'unit_options', () => page.fill('#unitCnes', '2345'),
    (r) => new URL(r.url()).searchParams.get('q') === '2345');
  await ready('unitOptions');
  const offered = await page.$$eval('#unitOptions option', (os) => os.map((o) => o.value));
  check('the unit picker asks the client\'s PEC', options.query.get('cliente') === CLIENT && options.query.get('q') === '2345'
    && JSON.stringify(offered) === '["2345678"]', `${options.query} ${options.status} ${JSON.stringify(options.body)}`);
  await page.fill('#unitCnes', '2345678');
  check('picking the unit fills its name', (await page.inputValue('#unitName')) === 'UBS Centro', await page.inputValue('#unitName'));

  // Units: edit one of the client's and save it.
  await page.locator('#unitsRows tr', { hasText: '2345678' }).getByRole('button', { name: 'Editar' }).click();
  await page.selectOption('#unitSource', 'sisreg');
  await page.fill('#unitMessage', 'Traga o cartão do SUS.');
  const unit = await requestOf(page, 'agenda_units', () => page.click('#unitSave'));
  check('the edited unit is sent for the client', unit.form.get('cliente') === CLIENT && unit.form.get('action') === 'save'
    && unit.form.get('id') !== '' && unit.form.get('source_type') === 'sisreg' && unit.form.get('nu_cnes') === '2345678'
    && unit.form.get('custom_message') === 'Traga o cartão do SUS.' && unit.status === 200, unit.form.toString());
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#unitsRows tr')).some((tr) => tr.cells[4]?.textContent === 'Traga o cartão do SUS.'));
  const unitRows = await cells(page, '#unitsRows tr');
  check('the unit is drawn with its sentence and its source in the form\'s words',
    unitRows.some((r) => r[0] === 'SISREG' && r[1] === '2345678' && r[4] === 'Traga o cartão do SUS.'), JSON.stringify(unitRows));

  // Professionals: include then remove.
  await page.selectOption('#profSource', 'esus');
  await page.fill('#profDocumento', '898001160660006');
  await page.fill('#profNome', 'Profissional de Teste');
  const prof = await requestOf(page, 'agenda_professionals', () => page.click('#profSave'));
  check('a professional is sent for the client', prof.form.get('cliente') === CLIENT && prof.form.get('source_type') === 'esus'
    && prof.form.get('documento') === '898001160660006' && prof.form.get('professional_name') === 'Profissional de Teste'
    && prof.status === 200, `${prof.form} ${prof.status} ${JSON.stringify(prof.body)}`);
  await page.waitForFunction(() => document.querySelector('#profRows tr td:nth-child(3)')?.textContent === 'Profissional de Teste');
  const profRows = await cells(page, '#profRows tr');
  check('the professional is drawn, its source in the form\'s words',
    JSON.stringify(profRows.map((r) => r.slice(0, 3))) === '[["e-SUS","898001160660006","Profissional de Teste"]]',
    JSON.stringify(profRows));
  await shot('72a-reminders-admin-sources.png');
  await narrowShot('72a-reminders-admin-sources-390.png');
  const unprof = await requestOf(page, 'agenda_professionals', () => page.locator('#profRows').getByRole('button', { name: 'Remover' }).click());
  check('Remover removes it for the client', unprof.form.get('cliente') === CLIENT && unprof.form.get('action') === 'delete'
    && unprof.status === 200, unprof.form.toString());
  await page.waitForFunction(() => document.querySelector('#profRows tr td')?.textContent === 'Todos os profissionais recebem lembretes.');

  // Locations: edit the client's one, then delete it.
  await page.locator('#mapsRows tr').first().getByRole('button', { name: 'Editar' }).click();
  await page.fill('#mapLink', 'https://maps.example/novo');
  const map = await requestOf(page, 'unit_maps', () => page.click('#mapSave'), (r) => new URLSearchParams(r.postData() ?? '').get('action') === 'save');
  check('the edited location is sent for the client', map.form.get('cliente') === CLIENT && map.form.get('id') !== ''
    && map.form.get('maps_token') === 'https://maps.example/novo' && map.form.get('nu_cnes') === '7654321' && map.status === 200,
    `${map.form} ${JSON.stringify(map.body)}`);
  await page.waitForFunction(() => document.querySelector('#mapsRows tr a')?.href === 'https://maps.example/novo');
  check('the location is drawn with its link', (await cells(page, '#mapsRows tr'))[0].slice(0, 3).join('|') === '7654321|UBS Longe|Brasília/DF',
    JSON.stringify(await cells(page, '#mapsRows tr')));
  await shot('73-reminders-admin-lists.png');
  const unmap = await requestOf(page, 'unit_maps', () => page.locator('#mapsRows tr').first().getByRole('button', { name: 'Excluir' }).click(),
    (r) => new URLSearchParams(r.postData() ?? '').get('action') === 'delete');
  check('Excluir of a location is sent for the client', unmap.form.get('cliente') === CLIENT && unmap.status === 200, unmap.form.toString());
  await page.waitForFunction(() => document.querySelector('#mapsRows tr td')?.textContent === 'Nenhuma localização cadastrada.');

  // Recarregar listas asks every list for the client.
  const lists = [];
  const collect = (r) => { if (r.method() === 'POST' && r.url().includes('/painel/esus_sisreg/')) lists.push(r); };
  page.on('request', collect);
  const reloaded = await requestOf(page, 'agenda_units', () => page.click('#panelReload'));
  await page.waitForLoadState('networkidle');
  page.off('request', collect);
  const forms = lists.map((r) => [new URL(r.url()).pathname.split('/').pop(), new URLSearchParams(r.postData() ?? '')]);
  check('Recarregar listas asks the four lists for the client', reloaded.form.get('cliente') === CLIENT
    && JSON.stringify(forms.map((f) => f[0]).sort()) === '["agenda_professionals","agenda_units","status_rules","unit_maps"]'
    && forms.every((f) => f[1].get('cliente') === CLIENT && f[1].get('action') === 'list'), JSON.stringify(forms.map((f) => f[1].toString())));

  // Another client: its own answer, nothing of the first left on screen.
  await chosen('_outra');
  check('choosing another client clears the report and the figures', (await page.locator('#reportRows tr').count()) === 0
    && (await status('consumoTotal')) === '-' && (await page.locator('#consumoRows tr').count()) === 0
    && (await status('reportMessage')) === '' && (await page.inputValue('#unitCnes')) === ''
    && (await page.inputValue('#unitMessage')) === '' && (await page.inputValue('#profDocumento')) === ''
    && (await page.inputValue('#ruleStatus')) === '', await status('reportMessage'));
  await page.selectOption('#reportSource', 'sisreg');
  const other = await run('sisreg_api_report', '#reportRun');
  await ready('report');
  // It has no SISREG integration of its own (no row, or one never switched on).
  const refusal = { 404: 'Integração SISREG não encontrada para este cliente.',
    400: 'A integracao SISREG esta desativada. Ative em Conexoes de dados antes de consultar.' }[other.status];
  check('the other client is asked for its own report', other.query.get('cliente') === '_outra' && refusal !== undefined
    && (await status('reportMessage')) === refusal
    && (await page.locator('#reportRows tr td').first().textContent()) === refusal, `${other.status} ${await status('reportMessage')}`);
  await shot('74-reminders-admin-other-report.png');
}

main().then(() => finish(), finish);
