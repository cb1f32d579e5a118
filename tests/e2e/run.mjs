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
// The module pages: the client home with its charts, the Power BI choice and
// report pages (token routes against a loopback stand-in for the Microsoft
// services, the embed host intercepted), the Bolsa Família dashboard with
// its filters (no administrator-only block for the ordinary user), and the
// administrator home; each without console errors.
// The Bolsa Família page on periods whose last load failed, was cut off or
// still runs: the load's notice in place of the figures and rows, and the
// period whose load ended with its figures, at desktop width and at 390 px.
// Then the panel's frame on a 390 px phone: the side menu and the save notices.
// A screenshot of each step is kept in the artifacts folder.
//
//   node tests/e2e/run.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                          --root . --artifacts build/e2e-artifacts
import { spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, EMBED_PAGE, finish, freePort, launchArgs, commandLine, powerbiFake, signIn, snapBothWidths, startProgram as startAt, stopProgram,
  waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));

function startProgram(port, env, logName) {
  return startAt(program, port, env, path.join(artifacts, logName));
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
    // A fresh folder: no step is done yet, all five core tables are missing,
    // and the files the setup writes are named.
    const steps = () => page.$$eval('#setup-checks li', (lis) => lis.map((li) => [li.dataset.check, li.dataset.ok]));
    check('the wizard lists the five steps, none done',
      JSON.stringify(await steps()) === JSON.stringify([['configured', 'false'], ['server_connected', 'false'],
        ['database_exists', 'false'], ['schema_ready', 'false'], ['admin_ready', 'false']]), JSON.stringify(await steps()));
    check('the missing core tables are named',
      (await page.textContent('#setup-checks')).includes('Tabelas ausentes: lt_perfil, cd_clientes, cd_usuarios, cd_usuario_clientes, personalizacao_cliente'));
    check('the configuration file path is shown', (await page.textContent('#setup-files')).includes('variaveis.json'));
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
    check('every step is done after the setup',
      (await steps()).every(([, ok]) => ok === 'true') && (await steps()).length === 5, JSON.stringify(await steps()));
    check('the server was reached through the maintenance database', (await page.textContent('#setup-checks')).includes('(via postgres)'));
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

async function modulePages(browser, base, ownUri) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
  await context.route('https://app.powerbi.com/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: EMBED_PAGE }));
  const page = await context.newPage();
  const errors = watchConsole(page);
  try {
    await page.goto(`${base}/login?cliente=exemplo`);
    await page.fill('#login', 'maria');
    await page.fill('#senha', 'maria123');
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);

    // Client home: the executive centre and its charts.
    check('client home shows the executive centre', (await page.locator('#v2Executive').count()) === 1);
    check('client home lists the 13 module cards', (await page.locator('.v2-module-grid .v2-module').count()) === 13);
    await page.waitForFunction(() => document.documentElement.dataset.execDrawn === '1', null, { timeout: 60000 });
    check('client home charts are drawn', true);
    // The module cards read the client's state: no load run yet, no saved PBF period, two active reports.
    const homeCard = (title) => page.locator('.v2-module-grid .v2-module').filter({ has: page.locator('h3', { hasText: title }) });
    const cardFigures = async (title) => homeCard(title).locator('.v2-module-metrics span').evaluateAll(
      (spans) => spans.map((s) => `${s.querySelector('strong').textContent}/${s.querySelector('small').textContent}`));
    const pbfFigures = await cardFigures('VUR id Ovave');
    check('PBF card: no load, no failures, no saved period',
      JSON.stringify(pbfFigures) === JSON.stringify(['Sem carga/carga', '0/falhas 30d', '-/vigência']), JSON.stringify(pbfFigures));
    check('PBF card opens its module', /config=pbf_saude$/.test((await homeCard('VUR id Ovave').getAttribute('href')) || ''));
    const biFigures = await cardFigures('PowerBI Embedded');
    check('Power BI card counts the active reports', biFigures[0] === '2/relatórios ativos', JSON.stringify(biFigures));
    const closed = await page.locator('.v2-module-grid article.v2-module.is-disabled').count();
    const sealed = await page.locator('.v2-module-grid article.v2-module.is-disabled .v2-module-metrics span:first-child small').allTextContents();
    check('cards the user cannot open lead with their access figure', closed > 0 && sealed.length === closed &&
      sealed.every((t) => t === 'acesso'), JSON.stringify(sealed));
    await page.screenshot({ path: path.join(artifacts, '21-client-home.png'), fullPage: true });

    // Power BI: the page has two reports, so the choice comes first.
    await page.goto(`${base}/home?page=Relatorio_Geral&config=powerbi_embed`);
    check('Power BI page with two reports offers the choice', (await page.locator('.powerbi-choice-item').count()) === 2);
    await page.screenshot({ path: path.join(artifacts, '22-powerbi-choice.png'), fullPage: true });
    await Promise.all([page.waitForURL(/embed_id=/), page.locator('.powerbi-choice-item button').first().click()]);
    const frame = page.frameLocator('#reportContainer iframe');
    await frame.locator('body[data-token="embed-token"]').waitFor({ timeout: 60000 });
    check('the report receives the embed token', true);
    check('the loading box is hidden once the report shows', await page.locator('#powerbiLoading').isHidden());
    await page.screenshot({ path: path.join(artifacts, '23-powerbi-report.png'), fullPage: true });

    // The report opened while the token's check finds the server's database
    // away: the box says so and when it reads again, and the report opens by itself.
    const reportAddress = page.url();
    let checks = 0;
    const tokenCheck = (u) => u.pathname === '/api/check_token';
    await page.route(tokenCheck, (route) => {
      checks += 1;
      if (checks > 1) return route.continue();
      return route.fulfill({ status: 503, contentType: 'application/json',
        body: JSON.stringify({ detail: 'Não foi possível conectar ao banco de dados do Quorvel APS.' }) });
    });
    await page.goto(reportAddress);
    const told = await page.waitForFunction(() => /Nova tentativa em 15 s\./.test(document.getElementById('powerbiLoadingMessage')?.textContent || ''),
      null, { timeout: 20000 }).then(() => page.textContent('#powerbiLoadingMessage'), () => page.textContent('#powerbiLoadingMessage'));
    check('Power BI, the token check finds the database away: the box says the cause and when it reads again',
      told === 'Falha na leitura: Não foi possível conectar ao banco de dados do Quorvel APS. Nova tentativa em 15 s.', told);
    await snapBothWidths(page, artifacts, '23b-powerbi-falha');
    const reopened = await page.frameLocator('#reportContainer iframe').locator('body[data-token="embed-token"]')
      .waitFor({ timeout: 40000 }).then(() => true, () => false);
    check('Power BI: the report is read again by itself and receives its token',
      reopened && checks === 2 && await page.locator('#powerbiLoading').isHidden(), String(checks));
    await snapBothWidths(page, artifacts, '23c-powerbi-de-volta');
    await page.unroute(tokenCheck);
    // The 503 given above is the one resource error the browser logs here.
    const given = errors.filter((e) => /status of 503/.test(e));
    check('Power BI: only the 503 given is logged', given.length <= 1, given.join(' | '));
    errors.splice(0, errors.length, ...errors.filter((e) => !/status of 503/.test(e)));

    // The Bolsa Família dashboard with its filters.
    // Without a period the page shows the installation's current one; the loaded period is chosen.
    await page.goto(`${base}/home?page=VUR_id_Ovave&config=pbf_saude`);
    check('PBF period select offers the loaded period', (await page.locator('#vigencia option[value="202601"]').count()) === 1);
    await page.selectOption('#vigencia', '202601');
    await Promise.all([page.waitForURL(/vigencia=202601/), page.click('.pbf-apply')]);
    check('PBF page shows no administrator-only block', (await page.locator('.pbf-admin-only').count()) === 0);
    check('PBF page opens with the chosen period', (await page.locator('#vigencia option[value="202601"][selected]').count()) === 1);
    check('PBF team filter lists the teams', (await page.locator('#equipe_saude option').count()) === 3);
    const update = (await page.locator('#pbfUpdate').textContent())?.trim();
    check('PBF update line shows the last complete load', update === 'Última atualização em: 10/03/2026 (v2.1-b)', update);
    check('PBF cards are drawn', (await page.locator('#pbfCards .pbf-card').count()) === 4);
    check('PBF team chart lists the teams', (await page.locator('#pbfEquipes .pbf-bar-row').count()) === 2);
    await page.selectOption('#equipe_saude', { label: '0002 - ESF Rural' });
    check('PBF team filter can be chosen', (await page.locator('#equipe_saude').inputValue()) === '0002');
    await page.screenshot({ path: path.join(artifacts, '24-pbf-dashboard.png'), fullPage: true });
    // Back home, the PBF card shows the period the dashboard remembered.
    await page.goto(`${base}/home?page=home`);
    const remembered = await cardFigures('VUR id Ovave');
    check('PBF card shows the saved period', remembered[2] === '202601/vigência', JSON.stringify(remembered));
    check('module pages log no console error', errors.length === 0, errors.join(' | '));

    // The administrator home.
    await page.goto(`${base}/login/logout?cliente=exemplo`);
    errors.length = 0;
    await page.goto(`${base}/login?cliente=admin`);
    await page.fill('#login', 'admin');
    await page.fill('#senha', 'segredo1');
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
    check('administrator home shows the operations centre', (await page.locator('#adminHomeTitle').count()) === 1);
    check('administrator home shows four area cards', (await page.locator('.v2-module-grid.is-admin .v2-module').count()) === 4);
    await page.screenshot({ path: path.join(artifacts, '25-admin-home.png'), fullPage: true });
    check('administrator home logs no console error', errors.length === 0, errors.join(' | '));

    // The users page: the list from the user list route, a new user through
    // the form, and the editor of that user.
    let res = await page.goto(`${base}/home?page=users`);
    check('the users page opens', res.status() === 200, `status ${res.status()}`);
    await page.waitForFunction(() => document.querySelectorAll('#tabela_filtro tbody tr td').length > 1);
    check('the sample rows are gone and the seeded user is listed',
      (await page.locator('#tabela_filtro tbody').count()) === 1 && (await page.textContent('#tabela_filtro tbody')).includes('Maria da Silva'));
    check('the administrator creates a municipal administrator', (await page.textContent('#usersNewPanel')).includes('Administrador Municipal'));
    await page.waitForFunction(() => document.querySelectorAll('#list_cliente_new option').length > 0);
    await page.fill('#new_nome', 'Carla <Nova>');
    await page.fill('#new_cpf', '52998224725');
    await page.fill('#new_login', 'carla.nova');
    await page.fill('#new_senha', 'senha-da-carla');
    await page.selectOption('#list_cliente_new', { label: 'Município de Exemplo' });
    await page.screenshot({ path: path.join(artifacts, '26-users-new.png'), fullPage: true });
    await Promise.all([page.waitForURL(/page=users.*new=/), page.click('#usersCreate')]);
    check('the save is reported', (await page.locator('.alert-success').count()) === 1, page.url());
    const hidden = await barControlsUnder(page, '[data-floating-alert]');
    check('the save\'s notice covers no control of the top bar', hidden.length === 0, JSON.stringify(hidden));
    await page.screenshot({ path: path.join(artifacts, '26b-users-saved.png') });
    await page.fill('#usersSearch', 'carla');
    await page.click('#usersFilters button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#tabela_filtro tbody').textContent.includes('carla.nova'));
    check('the new user shows its name as text', (await page.textContent('#tabela_filtro tbody')).includes('Carla <Nova>'));
    await page.screenshot({ path: path.join(artifacts, '27-users-list.png'), fullPage: true });
    await page.click('#tabela_filtro tbody button[data-user-action=edit]');
    await page.waitForSelector('#usersEditorPanel form.user-editor-form');
    check('the editor opens on the first step', await page.isVisible('[data-user-step="1"]'));
    await page.click('[data-user-step-next]');
    check('the editor moves to the second step', await page.isVisible('[data-user-step="2"]'));
    await page.screenshot({ path: path.join(artifacts, '28-users-editor.png'), fullPage: true });
    await page.click('[data-user-action=close-editor]');

    res = await page.goto(`${base}/home?page=clientes`);
    check('the clients page opens', res.status() === 200, `status ${res.status()}`);
    await page.waitForFunction(() => document.querySelector('#tabela_filtro tbody').textContent.includes('exemplo'));
    await page.screenshot({ path: path.join(artifacts, '29-clients.png'), fullPage: true });

    res = await page.goto(`${base}/home?page=log_users&q=${encodeURIComponent('a&b')}`);
    check('the audit page opens', res.status() === 200, `status ${res.status()}`);
    check('the audit page shows its summary cards', (await page.locator('#ulogSummary article').count()) === 5);
    check('the search keeps its text', (await page.inputValue('input[name=q]')) === 'a&b');
    await page.goto(`${base}/home?page=log_users`);
    check('the audit trail lists the logins', (await page.textContent('#ulogEvents')).includes('Entrada'));
    await page.screenshot({ path: path.join(artifacts, '30-audit-log.png'), fullPage: true });
    await countedRowOnTheAuditPage(page, base, ownUri);
    // The personalisation page: the saved titles come back into the form.
    res = await page.goto(`${base}/home?page=personalizar`);
    check('the personalisation page opens', res.status() === 200, `status ${res.status()}`);
    check('each image shows a preview or the empty state, never both',
      (await page.locator('#logo_in_preview_img, #logo_in_preview_empty').count()) === 1 &&
      (await page.locator('#favicon_preview_img').getAttribute('src')).includes('.ico'));
    await page.fill('#titulo_site', 'Painel <Admin>');
    await page.fill('#titulo_boas_vindas', 'Bem-vindo');
    await Promise.all([page.waitForURL(/page=personalizar.*update=/), page.click('#personalizarSave')]);
    check('the branding save is reported', (await page.locator('.alert-success').count()) === 1, page.url());
    check('the saved title is back in the form', (await page.inputValue('#titulo_site')) === 'Painel <Admin>');
    await page.screenshot({ path: path.join(artifacts, '31-personalizar.png'), fullPage: true });
    check('admin pages log no console error', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

// ---- the PBF page and the period's last load ------------------------------

// Periods whose last load did not end, beside the seeded period 202601 whose
// load ended: each holds a copy of that period's four beneficiaries (renamed,
// so a row of theirs drawn shows), its stage controls as the load left them,
// and the notice the page must draw in place of the period's figures.
const PBF_STAGES = ['BENEFICIARIO', 'CIDADAO_PEC', 'FAI', 'FVDT', 'FAC', 'FP', 'VINCULO', 'ACOMP'];
const PBF_UNENDED = [
  { vigencia: '202602', status: 'error', file: '24b-pbf-load-error',
    stages: { BENEFICIARIO: 'success', CIDADAO_PEC: 'success', FAI: 'error' },
    message: 'Tempo esgotado ao ler as fichas de atendimento individual do PEC.',
    notice: 'Erro na última carga: Tempo esgotado ao ler as fichas de atendimento individual do PEC.' },
  { vigencia: '202502', status: 'interrompida', file: '24c-pbf-load-interrupted',
    stages: { BENEFICIARIO: 'success', CIDADAO_PEC: 'success', FAI: 'success', FVDT: 'success', FAC: 'success', FP: 'success' },
    notice: 'A última carga desta vigência não terminou (etapa VINCULO pendente): execute a carga novamente.' },
  { vigencia: '202501', status: 'running', file: '24d-pbf-load-running',
    stages: { BENEFICIARIO: 'success', CIDADAO_PEC: 'running' },
    notice: 'Carga em andamento (etapa CIDADAO_PEC): os números desta vigência aparecem quando ela terminar.' },
];

function seedUnendedPbfLoads(sql) {
  for (const p of PBF_UNENDED) {
    sql(`INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_nome, cd_dt_nasc, sexo, st_obrigatorio, st_acomp,
      motivo_acomp, st_gestante, dt_dum, st_prenatal, peso, altura, st_vacina, dt_atualizacao, co_cidadao_master, nu_ine,
      no_equipe, nu_cnes, no_unidade_saude, nu_micro_area)
      SELECT '${p.vigencia}', cd_nome || ' ${p.vigencia}', cd_dt_nasc, sexo, st_obrigatorio, st_acomp, motivo_acomp, st_gestante,
        dt_dum, st_prenatal, peso, altura, st_vacina, dt_atualizacao, co_cidadao_master, nu_ine, no_equipe, nu_cnes,
        no_unidade_saude, nu_micro_area
      FROM public.cd_beneficiario_pec_exemplo WHERE cd_vigencia = '202601'`);
    for (const etapa of PBF_STAGES) {
      const status = p.stages[etapa] ?? 'pending';
      // A load cut off stopped writing its stages an hour ago; the others were written now.
      sql(`INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, message, last_success_at, rows_processed,
        updated_at)
        VALUES ('_exemplo', '${p.vigencia}', '${etapa}', '${status}', ${status === 'error' ? `'${p.message}'` : 'NULL'},
        ${status === 'success' ? "TIMESTAMPTZ '2026-03-10 12:00:00+00'" : 'NULL'}, ${status === 'success' ? 4 : 0},
        NOW() - INTERVAL '${p.status === 'interrompida' ? 60 : 0} minutes')`);
    }
  }
}

// The seeded period 202601 counted by hand: A (child, followed, weighed and
// vaccinated: regular), B (pregnant without the last period's date: pending),
// C (not followed, "Não compareceu") are mandatory; D (adult, followed) is not;
// A and C are identified in the PEC. ESF Centro holds A and B, ESF Rural C and D.
const PBF_ENDED = {
  cards: [['Beneficiários', '4', '3 com acompanhamento obrigatório'], ['Acompanhados', '1', '33,3% dos obrigatórios'],
    ['Pendentes', '2', 'obrigatórios sem acompanhamento'], ['Identificados no PEC', '2', '50,0% do total']],
  perfil: [['Criança', '1', '1'], ['Gestante', '1', '1'], ['Outros', '2', '1'], ['Total', '4', '3']],
  acompanhamento: [['Realizado', '2', '1'], ['Pendente', '2', '2'], ['Total', '4', '3']],
  equipes: [['ESF Centro', '1 / 2'], ['ESF Rural', '0 / 1']],
  microAreas: [['01', '1 / 1'], ['02', '0 / 1'], ['03', '0 / 1']],
  motivos: [['Acompanhamento', 'Não compareceu', '1'], ['Gestação', 'Data da última menstruação não informada', '1']],
  nomes: ['A', 'B', 'C', 'D'],
};

// What the PBF page draws of a period: the load notice, the cards, the tables
// and charts, the list's rows, its message and its pager.
async function pbfDrawn(page) {
  await page.waitForFunction(() => {
    const m = document.getElementById('pbfListaMsg').textContent;
    return m !== '' && m !== 'Consultando...' ? true : document.querySelectorAll('#pbfTabela tbody tr').length > 0;
  });
  return page.evaluate(() => {
    const cells = (sel) => [...document.querySelectorAll(sel)].map((tr) => [...tr.children].map((c) => c.textContent));
    const aviso = document.getElementById('pbfCargaAviso');
    const seen = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    return {
      aviso: aviso.hidden ? null : aviso.textContent,
      avisoVisto: seen('pbfCargaAviso'),
      cardsVistos: seen('pbfCards'),
      gradeVista: seen('pbfGrade'),
      cards: cells('#pbfCards .pbf-card'),
      perfil: cells('#pbfPerfil tr').slice(1),
      acompanhamento: cells('#pbfAcompanhado tr').slice(1),
      equipes: [...document.querySelectorAll('#pbfEquipes .pbf-bar-row')].map((r) => [r.children[0].textContent, r.children[2].textContent]),
      microAreas: [...document.querySelectorAll('#pbfMicroAreas .pbf-bar-row')].map((r) => [r.children[0].textContent, r.children[2].textContent])
        .sort((a, b) => a[0].localeCompare(b[0])),
      motivos: cells('#pbfMotivos tr').slice(1),
      figuras: JSON.stringify([window.beneficiarios, window.publico, window.acompanhado, window.identificados, window.pbf_extra]),
      nomes: [...document.querySelectorAll('#pbfTabela tbody tr[data-beneficiario]')].map((tr) => tr.cells[0].textContent),
      corpo: document.querySelector('#pbfTabela tbody').textContent,
      lista: document.getElementById('pbfListaMsg').textContent,
      pagina: document.getElementById('pbfPagina').textContent,
    };
  });
}

// The period control: the period chosen and applied; answers the list's answer.
async function choosePbfPeriod(page, vigencia) {
  await page.selectOption('#vigencia', vigencia);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/painel/pbf_saude/search'
      && new URL(r.url()).searchParams.get('vigencia') === vigencia, { timeout: 60000 }),
    page.waitForURL(new RegExp(`vigencia=${vigencia}`)),
    page.click('.pbf-apply'),
  ]);
  return answer.json();
}

// A period whose last load ended in error, was cut off between stages or is
// still running shows that load's notice in place of the cards, charts and
// rows; the period whose load ended shows its figures, each what it counts in
// the seed. At desktop width and on a 390 px phone.
async function pbfLoadNotice(browser, base, ownUri) {
  const sql = (statement) => execFileSync('psql', [ownUri.href, '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-c', statement],
    { encoding: 'utf8' }).trim();
  seedUnendedPbfLoads(sql);
  for (const [width, height, tag] of [[1360, 900, 'desktop'], [390, 844, '390']]) {
    const context = await browser.newContext({ viewport: { width, height }, locale: 'pt-BR' });
    const page = await context.newPage();
    const errors = watchConsole(page);
    try {
      await signIn(page, base, 'exemplo', 'maria', 'maria123');
      await page.goto(`${base}/home?page=VUR_id_Ovave&config=pbf_saude&vigencia=202601`);
      await pbfDrawn(page);
      for (const p of PBF_UNENDED) {
        const answer = await choosePbfPeriod(page, p.vigencia);
        const d = await pbfDrawn(page);
        const at = `PBF ${tag}, ${p.status} load of ${p.vigencia}`;
        check(`${at}: the list's answer tells the load`, answer.carga?.status === p.status && answer.carga?.aviso === p.notice,
          JSON.stringify(answer.carga));
        check(`${at}: the notice is drawn with the stage's words`, d.aviso === p.notice && d.avisoVisto, JSON.stringify(d.aviso));
        check(`${at}: no card, table or chart of the period is drawn`, !d.cardsVistos && !d.gradeVista && d.cards.length === 0
          && d.perfil.length === 0 && d.acompanhamento.length === 0 && d.equipes.length === 0 && d.microAreas.length === 0
          && d.motivos.length === 0 && d.figuras === '[{},{},{},{},{}]', JSON.stringify(d));
        check(`${at}: no row nor count of the list is drawn, the notice in its place`, d.nomes.length === 0
          && d.corpo === p.notice && d.lista === '' && d.pagina === '', JSON.stringify([d.nomes, d.corpo, d.lista, d.pagina]));
        if (p.status === 'error') {
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.screenshot({ path: path.join(artifacts, `${p.file}-${tag}.png`), fullPage: true });
          const box = await page.locator('#pbfCargaAviso').evaluate((el) => {
            const r = el.getBoundingClientRect();
            const s = getComputedStyle(el);
            return { left: r.left, right: r.right, background: s.backgroundColor, border: parseFloat(s.borderLeftWidth),
              padding: parseFloat(s.paddingLeft) };
          });
          check(`PBF ${tag}: the notice is a box of its own within the screen`, box.left >= 0 && box.right <= width + 0.5
            && box.background !== 'rgba(0, 0, 0, 0)' && box.border >= 3 && box.padding >= 8, JSON.stringify(box));
        }
      }
      // Back on the period whose load ended: its figures, and no notice.
      const answer = await choosePbfPeriod(page, '202601');
      const d = await pbfDrawn(page);
      const at = `PBF ${tag}, ended load of 202601`;
      check(`${at}: the list's answer says the load ended`, answer.carga?.status === 'success' && answer.carga?.aviso === '',
        JSON.stringify(answer.carga));
      check(`${at}: no notice`, d.aviso === null && !d.avisoVisto, JSON.stringify(d.aviso));
      check(`${at}: the cards count the seed`, d.cardsVistos && JSON.stringify(d.cards) === JSON.stringify(PBF_ENDED.cards),
        JSON.stringify(d.cards));
      for (const key of ['perfil', 'acompanhamento', 'equipes', 'microAreas', 'motivos']) {
        check(`${at}: ${key} counts the seed`, d.gradeVista && JSON.stringify(d[key]) === JSON.stringify(PBF_ENDED[key]),
          JSON.stringify(d[key]));
      }
      check(`${at}: the list shows its four beneficiaries`, JSON.stringify(d.nomes) === JSON.stringify(PBF_ENDED.nomes)
        && d.lista === '' && d.pagina === 'Página 1 de 1 (4 de 4 beneficiários)', JSON.stringify([d.nomes, d.lista, d.pagina]));
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(artifacts, `24e-pbf-load-ended-${tag}.png`), fullPage: true });
      check(`PBF ${tag}: the load notices log no console error`, errors.length === 0, errors.join(' | '));
    } finally {
      await context.close();
    }
  }
}

// A minute's refused sign-ins counted as the tally writes them: 235 of one
// address in a row naming it, 300 of 40 others in one row naming none,
// beside 30 module openings: the ribbon, the head and the pager count the
// rows listed (the last page holds the last of them), the refusals card the
// tries; the row of many addresses says how many, and a search by the
// address finds its row, written bare, with its port or in brackets; a
// search text or filter that is not UTF-8 is told as a bad search, with no
// failure line in the log.
async function countedRowOnTheAuditPage(page, base, ownUri) {
  const sql = (statement) => execFileSync('psql', [ownUri.href, '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-c', statement],
    { encoding: 'utf8' }).trim();
  const rowsNow = () => Number(sql('SELECT COUNT(*) FROM public.quorvel_usuario_log'));
  sql(`INSERT INTO public.quorvel_usuario_log (acao, detalhe, quantidade) VALUES ('login_falha',
    'Muitas tentativas de acesso. Aguarde alguns minutos e tente novamente. · 300 tentativas de 40 endereços', 300)`);
  sql(`INSERT INTO public.quorvel_usuario_log (acao, ip, detalhe, quantidade) VALUES ('login_falha', '10.66.6.6',
    'Muitas tentativas de acesso. Aguarde alguns minutos e tente novamente. · 235 tentativas de 1 endereço', 235)`);
  sql("INSERT INTO public.quorvel_usuario_log (acao, login, pagina) SELECT 'pagina', 'admin', 'clientes' FROM generate_series(1, 30)");
  const refusedTries = Number(sql("SELECT SUM(quantidade) FROM public.quorvel_usuario_log WHERE acao = 'login_falha'"));
  const ribbon = async () => Number((await page.textContent('#v2Audit .rp-ribbon li:nth-child(3) .rp-ribbon-value')).replace(/\D/g, ''));
  const listed = () => page.locator('#ulogEvents tbody tr[data-concept]').count();
  const head = async () => (await page.textContent('#ulogEvents .rp-delta')).trim();
  const pager = async () => (await page.textContent('.rp-pager-status')).replace(/\s+/g, ' ').trim();

  const before = rowsNow();
  await page.goto(`${base}/home?page=log_users&por_pagina=25`);
  const after = rowsNow();
  const events = await ribbon();
  const pages = Math.ceil(events / 25);
  check('with a counted row the ribbon counts the rows listed', events >= before && events <= after && events > 25 && events < 300,
    `${before} <= ${events} <= ${after}`);
  check('the head and the pager count the same rows', (await head()) === `1–25 de ${events}` && (await pager()) === `Página 1 de ${pages}`
    && (await listed()) === 25, `${await head()} | ${await pager()}`);
  const refused = await page.textContent('#ulogSummary article:nth-child(3) .rp-metric-value');
  check('the refusals card counts the tries the rows stand for', Number(refused) === refusedTries && refusedTries > 535,
    `${refused} of ${refusedTries}`);
  await page.screenshot({ path: path.join(artifacts, '30b-audit-counted-row.png'), fullPage: true });

  await Promise.all([page.waitForNavigation(), page.click('#ulogEvents a[aria-label="Última página"]')]);
  const total = await ribbon();
  const full = 25 * (Math.ceil(total / 25) - 1);
  check('the last page holds the last rows', (await listed()) === total - full && (await head()) === `${full + 1}–${total} de ${total}`
    && (await pager()) === `Página ${Math.ceil(total / 25)} de ${Math.ceil(total / 25)}`,
  `${await listed()} rows, ${await head()} | ${await pager()}`);
  await page.screenshot({ path: path.join(artifacts, '30c-audit-last-page.png'), fullPage: true });

  // Only the refusals: the counted row is one row among them, on one page.
  await page.goto(`${base}/home?page=log_users&por_pagina=25&acao=login_falha`);
  const refusals = Number(sql("SELECT COUNT(*) FROM public.quorvel_usuario_log WHERE acao = 'login_falha'"));
  check('with the refusals filter the rows are counted too', (await ribbon()) === refusals && (await listed()) === refusals
    && (await head()) === `1–${refusals} de ${refusals}` && (await pager()) === 'Página 1 de 1', `${refusals} ${await head()}`);
  const shared = page.locator('#ulogEvents tbody tr[data-concept]', { hasText: '300 tentativas de 40 endereços' });
  check('the row of many addresses says how many and names none', (await shared.count()) === 1
    && (await shared.locator('.ulog-ip').textContent()).trim() === '', `${await shared.count()} rows`);
  await page.screenshot({ path: path.join(artifacts, '30d-audit-many-addresses.png'), fullPage: true });

  await page.goto(`${base}/home?page=log_users&por_pagina=25&q=10.66.6.6`);
  const found = page.locator('#ulogEvents tbody tr[data-concept]');
  check('a search by an address finds the row of its tries', (await found.count()) === 1
    && (await found.locator('.ulog-ip').textContent()).trim() === '10.66.6.6'
    && (await found.locator('.ulog-detail').textContent()).includes('235 tentativas de 1 endereço'),
  `${await found.count()} rows`);
  // The address as a proxy's or server's log writes it finds the same row.
  for (const written of ['10.66.6.6:443', '[10.66.6.6]', '[10.66.6.6]:8443']) {
    await page.goto(`${base}/home?page=log_users&por_pagina=25&q=${encodeURIComponent(written)}`);
    check(`a search by ${written} finds the address's row`, (await found.count()) === 1
      && (await found.locator('.ulog-ip').textContent()).trim() === '10.66.6.6', `${await found.count()} rows`);
  }
  // A search text or a filter that is not UTF-8 (or holds a NUL byte) is a
  // bad search, told in the list's place like a search too long, and leaves
  // no failure line in the log.
  const log = path.join(artifacts, 'server.log');
  const logBefore = fs.statSync(log).size;
  for (const filter of ['q', 'acao', 'usuario', 'cliente_log']) {
    for (const bytes of ['ana%FF', '%C3%28', 'an%00a']) {
      const res = await page.goto(`${base}/home?page=log_users&por_pagina=25&dias=1&${filter}=${bytes}`);
      const told = (await page.textContent('#ulogEvents tbody')).trim();
      check(`${filter}=${bytes} is told as a bad search`, res.status() === 200
        && told === 'Não foi possível ler a trilha: A busca contém caracteres inválidos.', `${res.status()} ${told}`);
    }
  }
  const written = fs.readFileSync(log, 'utf8').slice(logBefore);
  check('a search text or filter that is not UTF-8 writes no failure line', !/ERROR|erro interno|ref=/.test(written),
    written.slice(0, 400));
  await page.screenshot({ path: path.join(artifacts, '30e-audit-bad-search.png'), fullPage: true });
  const wide = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(artifacts, '30e-audit-bad-search-390.png'), fullPage: true });
  await page.setViewportSize(wide);
}

// The top bar's controls that a notice covers, as "tag#id text" (none is the aim).
function barControlsUnder(page, notice) {
  return page.evaluate((selector) => {
    const box = document.querySelector(selector).getBoundingClientRect();
    const controls = [...document.querySelectorAll('.q-topbar a[href], .q-topbar button, .q-topbar select')];
    return controls.filter((c) => {
      const r = c.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.left < box.right && box.left < r.right && r.top < box.bottom && box.top < r.bottom;
    }).map((c) => `${c.tagName.toLowerCase()}#${c.id} ${c.textContent.trim()}`);
  }, notice);
}

// The side menu as drawn and as its button tells it.
function menuState(page) {
  return page.evaluate(() => {
    const menu = document.getElementById('q-sidebar');
    const button = document.getElementById('q-menu-toggle');
    const r = menu.getBoundingClientRect();
    return {
      shown: getComputedStyle(menu).visibility === 'visible' && r.left >= 0 && r.right > 0,
      expanded: button.getAttribute('aria-expanded'),
      label: button.getAttribute('aria-label'),
      focus: menu.contains(document.activeElement) ? 'menu' : (document.activeElement === button ? 'button' : 'elsewhere'),
    };
  });
}

// The end of the menu's slide (the check after it tells if it never came).
const settled = (page, done) => page.waitForFunction(done, null, { timeout: 3000 }).catch(() => {});
const menuOpened = (page) => settled(page, () => document.getElementById('q-sidebar').getBoundingClientRect().left === 0);
const menuClosed = (page) => settled(page, () => getComputedStyle(document.getElementById('q-sidebar')).visibility === 'hidden');

// The top bar's controls that stay on top where they are drawn (not under the open menu).
function reachable(page, selectors) {
  return page.evaluate((list) => list.filter((s) => {
    const el = document.querySelector(s);
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.width > 0 && top !== null && el.contains(top);
  }), selectors);
}

// The panel's frame on a 390 px phone: the side menu opened by its button and
// closed in each way, on two pages of the frame; the save notices below the
// top bar at every width, the success one leaving by itself, the error one
// staying until closed.
async function shellOnAPhone(browser, base) {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'pt-BR', hasTouch: true });
  const page = await context.newPage();
  const errors = watchConsole(page);
  try {
    await signIn(page, base, 'admin', 'admin', 'segredo1');
    const BAR = ['#q-menu-toggle', '#q-quad', '#logout-link'];
    const closings = [
      ['its button', () => page.tap('#q-menu-toggle', { timeout: 5000 })],
      ['a tap on the shaded page', () => page.touchscreen.tap(330, 700)],
      ['a tap on the top bar beside it', async () => {
        const t = await page.locator('#page-title').boundingBox();
        await page.touchscreen.tap(t.x + t.width - 4, t.y + t.height / 2);
      }],
      ['Escape', () => page.keyboard.press('Escape')],
    ];
    for (const [where, address] of [['the home', '/home?page=home'], ['the users page', '/home?page=users']]) {
      await page.goto(`${base}${address}`);
      const closed = await menuState(page);
      check(`${where}: the menu starts closed, out of the focus order`, !closed.shown && closed.expanded === 'false'
        && closed.label === 'Abrir menu', JSON.stringify(closed));
      for (const [how, close] of closings) {
        await page.tap('#q-menu-toggle', { timeout: 5000 });
        await menuOpened(page);
        const open = await menuState(page);
        check(`${where}: the button opens the menu and the focus goes into it`, open.shown && open.expanded === 'true'
          && open.label === 'Fechar menu' && open.focus === 'menu', JSON.stringify(open));
        const free = await reachable(page, BAR);
        check(`${where}: the open menu leaves the button, the period and Sair free`, free.length === BAR.length, JSON.stringify(free));
        if (how === 'its button' && where === 'the home') await page.screenshot({ path: path.join(artifacts, '40-menu-open-390.png') });
        await close();
        await menuClosed(page);
        const after = await menuState(page);
        check(`${where}: ${how} closes the menu`, !after.shown && after.expanded === 'false' && after.label === 'Abrir menu'
          && (how !== 'Escape' || after.focus === 'button'), JSON.stringify(after));
      }
      check(`${where}: the taps outside the menu followed nothing`, page.url() === `${base}${address}`, page.url());
    }
    await page.screenshot({ path: path.join(artifacts, '41-menu-closed-390.png') });

    // A save's notice, as the save's redirect shows it.
    const loaded = Date.now();
    await page.goto(`${base}/home?page=users&new=success`);
    const notice = '[data-floating-alert]';
    check('the success notice is shown', (await page.locator(`${notice} .app-floating-alert-text`).textContent()) === 'Operação realizada com sucesso.');
    const under = await barControlsUnder(page, notice);
    check('the success notice covers no control of the top bar at 390 px', under.length === 0, JSON.stringify(under));
    await page.screenshot({ path: path.join(artifacts, '42-notice-success-390.png') });
    await page.locator(notice).waitFor({ state: 'detached', timeout: 60000 });
    const seconds = (Date.now() - loaded) / 1000;
    check('the success notice leaves by itself after a few seconds', seconds >= 5 && seconds <= 12, String(seconds));

    await page.goto(`${base}/home?page=users&update=error`);
    for (const width of [390, 600, 768, 992, 1100, 1360]) {
      await page.setViewportSize({ width, height: 844 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const covered = await barControlsUnder(page, notice);
      check(`the error notice covers no control of the top bar at ${width} px`, covered.length === 0, JSON.stringify(covered));
      if (width === 1360) await page.screenshot({ path: path.join(artifacts, '43-notice-error-1360.png') });
    }
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(artifacts, '44-notice-error-390.png') });
    await page.waitForTimeout(7500);
    check('the error notice stays past the success notice\'s time', await page.locator(notice).isVisible());
    await page.tap(`${notice} .btn-close`);
    check('the error notice closes by its button', (await page.locator(notice).count()) === 0);
    check('the frame logs no console error on a phone', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  const fake = await powerbiFake();
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_V2_POWERBI_LOGIN_URL: fake.url,
    QUORVEL_V2_POWERBI_API_URL: fake.url,
  }, 'server.log');
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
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
    // A wrong password: the refusal, and the form keeps the login typed, waiting for the password.
    await page.fill('#login', 'maria');
    await page.fill('#senha', 'senha-errada');
    await Promise.all([page.waitForURL(/\/login\?cliente=exemplo$/), page.click('#login-submit')]);
    check('a wrong password is refused on the login page', (await page.locator('#login-error').count()) === 1);
    check('the refused form keeps the login typed', (await page.inputValue('#login')) === 'maria', await page.inputValue('#login'));
    check('the password field waits for the password', await page.evaluate(() => document.activeElement?.id === 'senha'
      && document.getElementById('senha').value === ''));
    await page.screenshot({ path: path.join(artifacts, '10-login-refused.png'), fullPage: true });
    await page.fill('#senha', 'maria123');
    await page.screenshot({ path: path.join(artifacts, '11-login.png'), fullPage: true });

    // 2. Submit: lands on /home.
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
    check('login lands on /home', new URL(page.url()).pathname === '/home', page.url());
    const title = (await page.locator('#page-title').textContent())?.trim();
    check('home page is titled Centro executivo', title === 'Centro executivo', title);
    const period = await looks('#q-quad');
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

    // 6. The module pages.
    const ownUri = new URL(process.env.QUORVEL_TEST_PG_URI);
    ownUri.pathname = `/${seeded.dbname}`;
    await modulePages(browser, base, ownUri);
    await pbfLoadNotice(browser, base, ownUri);

    // 7. The panel's frame on a phone.
    await shellOnAPhone(browser, base);
  } finally {
    fake.server.close();
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
