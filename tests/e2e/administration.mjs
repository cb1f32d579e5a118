// Browser test of an installation brought into use from the browser alone,
// driven by headless Chromium: the global administrator registers a
// municipality through the clients form (wrong fields are told at the field
// and nothing is posted), sets its e-SUS connection to a synthetic PEC, its
// Power BI report, its PEC signed link and clinical-note assistant and
// issues and revokes a professional's activation code (no stored secret ever
// comes back to the page), orders the client list and forces a renewal of the
// report's embed token (a loopback identity endpoint refuses it); creates a
// user for the municipality through the searchable, paged client field with
// one page granted on creation, orders the users and narrows them by client
// (also from the clients page), grants her two modules and one team in the
// user editor (whose blocks open and whose labels stand apart); then that user signs in, opens both modules, sees
// her client's users and hands out an activation code on her assistant
// page. A screenshot of each step goes to the artifacts folder.
//
//   node tests/e2e/administration.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --admin-seed build/tests/web_e2e_admin_seed --root . --artifacts build/e2e-artifacts/administration
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--admin-seed');
const adminSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const shot = (name) => path.join(artifacts, name);
// A full-page screenshot taken from the top, so that the sticky menu and bar stay in place.
async function snap(page, name) {
  // A panel still opening or closing would be drawn cut.
  await page.waitForFunction(() => !document.querySelector('.collapsing'));
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(name), fullPage: true });
}

const ALIAS = 'serraazul';
const CLIENT = 'Serra Azul';
const POWERBI_SECRET = 'segredo-do-aplicativo-powerbi-e2e';
const SIGNING_KEY = 'chave-de-assinatura-do-pec-e2e-0123';
const USER = { nome: 'Helena Costa', cpf: '390.533.447-05', login: 'helena', senha: 'helena-e2e-1' };
const CODE = /^[2-9A-HJ-NP-Z]{4}(-[2-9A-HJ-NP-Z]{4}){3}$/;

// The identity endpoint on loopback: records each token request and refuses the credentials.
function identityFake(port) {
  const calls = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      calls.push({ path: req.url, form: new URLSearchParams(body) });
      res.writeHead(401, { 'Content-Type': 'application/json' });
      res.end('{"error":"invalid_client"}');
    });
  });
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve({ server, calls, port })));
}

const OPTIONS = '/painel/users/client_options';

async function signIn(page, base, cliente, login, senha) {
  await page.goto(`${base}/login?cliente=${cliente}`);
  await page.fill('#login', login);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home/), page.click('#login-submit')]);
}

const alertText = async (page) => ((await page.locator('.app-floating-alert-text').first().textContent()) ?? '').trim();

// The bounding boxes of two elements do not overlap and the second is not glued to the first.
async function apart(page, first, second) {
  const a = await page.locator(first).first().boundingBox();
  const b = await page.locator(second).first().boundingBox();
  if (!a || !b) return false;
  const sideBySide = b.x >= a.x + a.width + 2;
  const stacked = b.y >= a.y + a.height - 1;
  return sideBySide || stacked;
}

async function registerClient(page, base) {
  await page.goto(`${base}/home?page=home`);
  await Promise.all([page.waitForURL(/page=clientes/), page.click('a[href="?page=clientes"]')]);
  check('the home shortcut opens the clients page with its form', await page.locator('#clientNewForm').isVisible());

  // Wrong fields are told at the field and nothing is posted.
  let posted = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/new_cliente')) posted += 1; });
  await page.click('#clientNewSubmit');
  check('an empty form marks the name', await page.locator('#clientNewName.is-invalid').count() === 1);
  check('an empty form tells the IBGE code', (await page.locator('#clientNewIbge + .invalid-feedback').textContent())
    === 'Informe o código IBGE do município.');
  await page.fill('#clientNewName', CLIENT);
  await page.fill('#clientNewIbge', '26.116');
  await page.fill('#clientNewPopulation', '12.345');
  await page.fill('#clientNewAlias', 'exemplo');
  await page.click('#clientNewSubmit');
  const feedback = async (id) => (await page.locator(`#${id} + .invalid-feedback`).textContent()) ?? '';
  check('a short IBGE code is refused at the field', (await feedback('clientNewIbge')) === 'O código IBGE do município tem 7 dígitos.');
  check('a population with a thousands point is refused at the field',
    (await feedback('clientNewPopulation')).startsWith('Informe a população só com números'));
  await snap(page, '01-client-form-errors.png');
  await page.fill('#clientNewIbge', '26.11606');
  await page.fill('#clientNewPopulation', '12345');
  await page.click('#clientNewSubmit');
  await page.waitForFunction(() => document.querySelector('#clientNewAlias').classList.contains('is-invalid'));
  check('an alias of another client is refused at the field', (await feedback('clientNewAlias')) === 'Este alias já é de outro cliente.');
  check('a form with wrong fields is not posted', posted === 0, String(posted));
  await page.fill('#clientNewAlias', ALIAS);
  await Promise.all([page.waitForURL(/new=success/), page.click('#clientNewSubmit')]);
  check('the registration is told as done', (await alertText(page)) === 'Operação realizada com sucesso.', await alertText(page));
  const row = page.locator('#tabela_filtro tbody tr', { hasText: CLIENT });
  await row.waitFor();
  check('the new client is listed active with its IBGE code and population',
    /2611606/.test(await row.textContent()) && /12\.345/.test(await row.textContent()) && /Ativo/.test(await row.textContent()));
  await snap(page, '02-client-registered.png');
  return row;
}

async function editClient(page) {
  const row = page.locator('#tabela_filtro tbody tr', { hasText: CLIENT });
  await row.locator('[data-client-action=edit]').click();
  check('the edit form opens with the stored values', (await page.inputValue('#clientEditAlias')) === ALIAS &&
    (await page.inputValue('#clientEditIbge')) === '2611606' && await page.isChecked('#clientEditActive'));
  await page.fill('#clientEditPopulation', '12400');
  await Promise.all([page.waitForURL(/update=success/), page.click('#clientEditSubmit')]);
  const again = page.locator('#tabela_filtro tbody tr', { hasText: CLIENT });
  await again.waitFor();
  check('an edit is stored', /12\.400/.test(await again.textContent()), await again.textContent());
}

// The request a control sends to `route` (its path) and the answer's JSON.
async function sent(page, route, act) {
  const [req] = await Promise.all([page.waitForRequest((r) => new URL(r.url()).pathname === route), act()]);
  const resp = await req.response();
  return { url: new URL(req.url()), form: new URLSearchParams(req.postData() ?? ''), status: resp.status(),
    body: await resp.json().catch(() => null) };
}

// The client names of the list as drawn, in order.
const listedClients = (page) => page.$$eval('#tabela_filtro tbody tr td.client-name strong', (ss) => ss.map((x) => x.textContent));

async function orderClients(page) {
  // Ordered by population: Serra Azul's 12,400 before the example municipality's 20,000, then turned round.
  const asc = await sent(page, '/painel/clientes/list', () => page.click('#tabela_filtro th[data-order="5"]'));
  await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="5"]').getAttribute('aria-sort') === 'ascending');
  const up = await listedClients(page);
  check('População orders the clients by population', asc.url.searchParams.get('order[0][column]') === '5'
    && asc.url.searchParams.get('order[0][dir]') === 'asc' && up.indexOf(CLIENT) >= 0
    && up.indexOf(CLIENT) < up.indexOf('Município de Exemplo'), JSON.stringify(up));
  const desc = await sent(page, '/painel/clientes/list', () => page.click('#tabela_filtro th[data-order="5"]'));
  await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="5"]').getAttribute('aria-sort') === 'descending');
  const down = await listedClients(page);
  check('a second click on População turns the order', desc.url.searchParams.get('order[0][dir]') === 'desc'
    && JSON.stringify(down.slice(0, 2)) === JSON.stringify(['Município de Exemplo', CLIENT]), JSON.stringify(down));
  await snap(page, '02b-clients-by-population.png');
}

async function connectEsus(page, pec) {
  const row = page.locator('#tabela_filtro tbody tr', { hasText: CLIENT });
  await row.locator('[data-client-action=connections]').click();
  await page.waitForFunction(() => ['ready', 'error'].includes(document.getElementById('clientConnections').dataset.state));
  await page.fill('#connEsusHost', pec.host);
  await page.fill('#connEsusPort', String(pec.port));
  await page.fill('#connEsusDbname', pec.pec);
  await page.fill('#connEsusUser', pec.user);
  await page.fill('#connEsusPassword', pec.password);
  await page.selectOption('#connEsusSslmode', 'disable');
  await page.check('#connEsusActive');
  await page.click('#connEsusTest');
  await page.waitForFunction(() => document.getElementById('connResult').textContent !== '');
  check('the e-SUS connection test reaches the PEC', (await page.locator('#connResult').textContent()) === 'Conexão bem-sucedida!',
    await page.locator('#connResult').textContent());
  await page.click('#connEsusSave');
  await page.waitForFunction(() => /guardadas/.test(document.getElementById('connResult').textContent));
  check('the e-SUS connection is saved', true);
  await snap(page, '03-client-esus-connection.png');
}

async function powerbi(page, identity) {
  const row = page.locator('#tabela_filtro tbody tr', { hasText: CLIENT });
  await row.locator('[data-client-action=powerbi]').click();
  await page.waitForFunction(() => document.getElementById('powerbiState').textContent === '');
  await page.click('#powerbiSubmit');
  check('Power BI without credentials is refused at the fields',
    await page.locator('#clientPowerbiForm .is-invalid').count() >= 4);
  await page.fill('#powerbiTenant', 'tenant-e2e');
  await page.fill('#powerbiGroup', 'group-e2e');
  await page.fill('#powerbiClientId', 'app-e2e');
  await page.fill('#powerbiSecret', POWERBI_SECRET);
  await page.check('#powerbiActive');
  await page.click('#powerbiAddReport');
  const report = page.locator('#powerbiReports tbody tr').last();
  await report.locator('input[name="report_ids[]"]').fill('rel-0001');
  await report.locator('input[name="names[]"]').fill('Cobertura vacinal');
  await report.locator('input[name="pages[]"]').fill('Painel de vacinação');
  await Promise.all([page.waitForURL(/update=success/), page.click('#powerbiSubmit')]);
  await page.locator('#tabela_filtro tbody tr', { hasText: CLIENT }).locator('[data-client-action=powerbi]').click();
  await page.locator('#powerbiReports tbody tr').first().waitFor();
  check('the report is listed again', (await page.inputValue('#powerbiReports tbody tr input[name="names[]"]')) === 'Cobertura vacinal');
  // A forced renewal of the saved report's token: asked first, sent with its key, the stored credentials
  // go to the identity endpoint (a loopback stand-in that refuses them), and the refusal is shown.
  let question = '';
  page.once('dialog', (d) => { question = d.message(); d.accept(); });
  const renew = await sent(page, '/api/check_token', () => page.click('#powerbiReports tbody tr [data-report-renew]'));
  await page.waitForFunction(() => !/Renovando/.test(document.getElementById('powerbiTokenResult').textContent));
  check('the renewal is confirmed for the report', /^Renovar agora o token de incorporação do relatório Cobertura vacinal\?/.test(question), question);
  check('the renewal asks for a forced renewal of the saved report', renew.form.get('origem') === 'reset_token'
    && Number(renew.form.get('id_embed')) > 0 && renew.form.get('base') !== ''
    && renew.form.get('base') === (await page.inputValue('#clientPowerbiForm input[name="base"]'))
    && renew.form.get('csrf_token') !== '', renew.form.toString());
  const asked = identity.calls[identity.calls.length - 1] || {};
  check('the stored credentials go to the identity endpoint', asked.path === '/tenant-e2e/oauth2/v2.0/token'
    && asked.form.get('client_id') === 'app-e2e' && asked.form.get('client_secret') === POWERBI_SECRET
    && asked.form.get('grant_type') === 'client_credentials', JSON.stringify(asked.path));
  const told = await page.textContent('#powerbiTokenResult');
  check('the identity refusal is shown with its mark', told === '\u2612 Credenciais OAuth2 inválidas! (401 {"error":"invalid_client"})'
    && renew.body.status === false && renew.body.tipo === 'access_token'
    && (await page.getAttribute('#powerbiTokenResult', 'data-ok')) === 'false', told);
  check('the stored secret comes back empty and marked saved',
    (await page.inputValue('#powerbiSecret')) === '' && await page.locator('#powerbiSecretState').isVisible());
  await snap(page, '04-client-powerbi.png');
}

async function pecAndAssistant(page, adminSeedArgs) {
  execFileSync(adminSeed, [...adminSeedArgs, 'professionals', ALIAS]);
  const row = page.locator('#tabela_filtro tbody tr', { hasText: CLIENT });
  await row.locator('[data-client-action=pec]').click();
  await page.waitForFunction(() => document.getElementById('pecActivations').dataset.state === 'ready');
  await page.check('#pecLinkActive');
  await page.fill('#pecLinkOrigin', 'https://pec.serraazul.invalid');
  await page.click('#pecLinkSave');
  await page.waitForFunction(() => !/Salvando/.test(document.getElementById('pecLinkResult').textContent));
  check('switching the signed link on without a key is refused',
    (await page.locator('#pecLinkResult').textContent()) === 'Informe a chave de assinatura antes de ativar a integração.',
    await page.locator('#pecLinkResult').textContent());
  await page.fill('#pecLinkKey', SIGNING_KEY);
  await page.click('#pecLinkSave');
  await page.waitForFunction(() => /ativada/.test(document.getElementById('pecLinkResult').textContent));
  check('the signed link is on, its key field empty and marked saved', (await page.inputValue('#pecLinkKey')) === '' &&
    /Chave já configurada/.test(await page.locator('#pecLinkKeyState').textContent()));
  check('the address to register in the PEC is shown',
    /^https:\/\/quorvel\.invalid\/integracao\/pec\/.+\/atendimento\?/.test(await page.inputValue('#pecLinkUrl')),
    await page.inputValue('#pecLinkUrl'));
  await page.check('#pecAssistantActive');
  await page.fill('#pecAssistantOrigin', 'https://pec.serraazul.invalid');
  await page.click('#pecAssistantSave');
  await page.waitForFunction(() => /salva/.test(document.getElementById('pecAssistantResult').textContent));
  check('the assistant is saved with its endpoint',
    (await page.inputValue('#pecAssistantEndpoint')) === 'https://quorvel.invalid/api/pec-assistente/contexto');

  // Activation codes: issue one (shown once), then revoke it.
  const carla = page.locator('#pecActivations tr', { hasText: 'Carla Dias' });
  check('the professionals of the last load are listed', await carla.count() === 1 &&
    /Equipe Azul/.test(await carla.textContent()) && /Sem chave/.test(await carla.textContent()));
  check('each allocation shows its team, occupation and unit',
    (await carla.locator('.soap-allocation').textContent()) === 'Equipe AzulMédico da estratégia de saúde da família · UBS Centro',
    await carla.locator('.soap-allocation').textContent());
  await carla.locator('[data-soap-action=chave]').click();
  await page.locator('.soap-code input').waitFor();
  const code = await page.inputValue('.soap-code input');
  check('an activation code is issued and shown', CODE.test(code), code);
  await page.waitForFunction(() => document.getElementById('pecActivations').dataset.state === 'ready');
  check('the professional waits for the code', /Chave aguardando uso/.test(await carla.textContent()));
  await snap(page, '05-client-pec-assistant.png');
  page.once('dialog', (d) => d.accept());
  await carla.locator('[data-soap-action=revogar]').click();
  await page.waitForFunction(() => /revogada/.test(document.querySelector('.soap-activations-status').textContent));
  await page.waitForFunction(() => document.getElementById('pecActivations').dataset.state === 'ready');
  check('the revocation is told and shown', /Revogado/.test(await carla.textContent()));
  const body = await page.content();
  check('no stored secret in the page', ![POWERBI_SECRET, SIGNING_KEY].some((s) => body.includes(s)));
  return code;
}

async function createUser(page, base) {
  await page.goto(`${base}/home?page=users`);
  await page.fill('#new_nome', USER.nome);
  await page.fill('#new_cpf', USER.cpf);
  await page.fill('#new_login', USER.login);
  await page.fill('#new_senha', USER.senha);
  // 23 active clients: the field asks twenty at a time, by name, and searches.
  const field = page.locator('#usersNewForm .client-picker');
  const choices = () => page.$$eval('#list_cliente_new option', (os) => os.map((o) => o.textContent));
  const extra = await sent(page, OPTIONS, async () => {
    await field.locator('.client-picker-search').fill('EXTRA ');
    await field.locator('.client-picker-search').press('Enter');
  });
  await page.waitForFunction(() => document.querySelectorAll('#list_cliente_new option').length === 20);
  check('the client search sends its text and the first page', extra.url.searchParams.get('q') === 'EXTRA'
    && extra.url.searchParams.get('page') === '1' && extra.body.pagination.more === true, extra.url.search);
  const more = await sent(page, OPTIONS, () => field.getByRole('button', { name: 'Mais clientes' }).click());
  await page.waitForFunction(() => document.querySelectorAll('#list_cliente_new option').length === 21);
  check('Mais clientes reads the second page and adds the 21st client', more.url.searchParams.get('page') === '2'
    && (await choices())[20] === 'Cliente Extra 21' && await field.getByRole('button', { name: 'Mais clientes' }).isHidden(),
  JSON.stringify((await choices()).slice(18)));
  await field.locator('.client-picker-search').fill('serra');
  await field.locator('.client-picker-search').press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#list_cliente_new option').length === 1);
  check('a search past the first pages finds the client', JSON.stringify(await choices()) === JSON.stringify([CLIENT]));
  const pages = await sent(page, '/api/getPages', () => page.selectOption('#list_cliente_new', { label: CLIENT }));
  const chosenBase = await page.$eval('#list_cliente_new option:checked', (o) => o.dataset.base);
  check('choosing the client asks for its pages', chosenBase !== '' && pages.url.searchParams.get('base') === chosenBase && pages.status === 200
    && pages.body.some((p) => p.page === 'Inteligência APS'), pages.url.search);
  const newOption = page.locator('#usersNewPages .page-option', { has: page.locator('.page-option-name', { hasText: /^Inteligência APS$/ }) });
  await newOption.waitFor();
  check('the client\'s pages are drawn with their count', (await page.locator('#usersNewPages .page-option').count()) === pages.body.length
    && /^0 de \d+ páginas$/.test(await page.textContent('#usersNewPages [data-page-count]')));
  await newOption.locator('input').check();
  await snap(page, '06a-user-new-pages.png');
  const [created] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/new_user')), page.waitForURL(/new=success/), page.click('#usersCreate')]);
  const posted = new URLSearchParams(created.postData() ?? '');
  const clientId = posted.get('id_cliente[]');
  check('the create form posts the page chosen for the client', Number(clientId) > 0
    && posted.has(`Inteligência APS_${clientId}`) && [...posted.keys()].filter((k) => k.endsWith(`_${clientId}`)).length === 1,
  [...posted.keys()].join(' '));
  const row = page.locator('#tabela_filtro tbody tr', { hasText: USER.login });
  await row.waitFor();
  check('the user is created as the municipal administrator', /Administrador Municipal/.test(await row.textContent()));
  await snap(page, '06-user-created.png');
}

const USERS_LIST = '/painel/users/list';
const listedLogins = (page) => page.$$eval('#tabela_filtro tbody tr', (trs) => trs.filter((tr) => tr.cells.length > 3)
  .map((tr) => tr.cells[3].textContent));

async function usersList(page, base) {
  // Ordered by CPF: Maria's 123.456.789-01 before Helena's 390.533.447-05, then turned round.
  const asc = await sent(page, USERS_LIST, () => page.click('#tabela_filtro th[data-order="2"]'));
  await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="2"]').getAttribute('aria-sort') === 'ascending');
  const up = await listedLogins(page);
  check('CPF orders the users', asc.url.searchParams.get('order[0][column]') === '2' && asc.url.searchParams.get('order[0][dir]') === 'asc'
    && up.indexOf('maria') >= 0 && up.indexOf('maria') < up.indexOf(USER.login), JSON.stringify(up));
  const desc = await sent(page, USERS_LIST, () => page.click('#tabela_filtro th[data-order="2"]'));
  await page.waitForFunction(() => document.querySelector('#tabela_filtro th[data-order="2"]').getAttribute('aria-sort') === 'descending');
  const down = await listedLogins(page);
  check('a second click turns the order', desc.url.searchParams.get('order[0][dir]') === 'desc'
    && down.indexOf(USER.login) < down.indexOf('maria'), JSON.stringify(down));

  // The client filter: searched, chosen, sent as the client's id, said above the list, and left.
  const filter = page.locator('#usersClienteField');
  await filter.locator('.client-picker-search').fill('serra');
  await filter.locator('.client-picker-search').press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('#usersCliente option')].some((o) => o.textContent === 'Serra Azul'));
  const narrowed = await sent(page, USERS_LIST, () => page.selectOption('#usersCliente', { label: CLIENT }));
  await page.waitForFunction(() => !document.getElementById('usersClientFilterLine').hidden);
  check('the client filter sends the client\'s id and lists its user alone', Number(narrowed.url.searchParams.get('id_cliente')) > 0
    && JSON.stringify(await listedLogins(page)) === JSON.stringify([USER.login]), JSON.stringify(await listedLogins(page)));
  const clientBase = await page.$eval('#usersCliente option:checked', (o) => o.dataset.base);
  check('the list says which client narrows it', /^_[0-9a-f]{13}$/.test(clientBase)
    && (await page.textContent('#usersClientFilterName')) === `${CLIENT} (${clientBase})`, await page.textContent('#usersClientFilterName'));
  await snap(page, '06b-users-by-client.png');
  const all = await sent(page, USERS_LIST, () => page.click('#usersClientFilterClear'));
  check('Ver todos os clientes drops the client filter', !all.url.searchParams.has('id_cliente') && !all.url.searchParams.has('cliente_base')
    && await page.locator('#usersClientFilterLine').isHidden() && (await listedLogins(page)).includes('maria'));

  // Opened from the clients page, the list is narrowed by the client's base and says so.
  await page.goto(`${base}/home?page=clientes`);
  await page.fill('#clientsSearch', CLIENT);
  await page.click('#clientsSearchForm button[type="submit"]');
  const row = page.locator('#tabela_filtro tbody tr', { hasText: CLIENT });
  await row.locator('[data-client-action=users]').click();
  const fromClients = await sent(page, USERS_LIST, () => page.click('#clientUsersManage'));
  await page.waitForFunction(() => /Serra Azul/.test(document.getElementById('usersClientFilterName').textContent));
  check('the list opened from the clients page is narrowed by the client\'s base', (fromClients.url.searchParams.get('cliente_base') ?? '')
    .replace(/^_+/, '') === clientBase.slice(1) && JSON.stringify(await listedLogins(page)) === JSON.stringify([USER.login])
    && (await page.textContent('#usersClientFilterName')) === `${CLIENT} (${clientBase})`, fromClients.url.search);
  await snap(page, '06c-users-from-clients.png');
}

// The user's editor from the list, at its permissions step with the teams block open.
async function openUserTeams(page) {
  await page.locator('#tabela_filtro tbody tr', { hasText: USER.login }).locator('[data-user-action=edit]').click();
  await page.locator('#editar_usuario_titulo').waitFor();
  await page.click('[data-user-step-next]');
  await page.click('[data-user-step-next]');
  await page.locator('[data-bs-target^="#permission_static_teams_collapse_"]').click();
  await page.locator('[data-team-count]').first().waitFor();
}

async function grant(page) {
  const row = page.locator('#tabela_filtro tbody tr', { hasText: USER.login });
  await row.locator('[data-user-action=edit]').click();
  await page.locator('#editar_usuario_titulo').waitFor();
  check('the editor steps stand apart', await apart(page, '.user-form-progress li span:nth-child(1)', '.user-form-progress li span:nth-child(2)'));
  await page.click('[data-user-step-next]');
  await page.click('[data-user-step-next]');
  const pagesButton = page.locator('[data-bs-target^="#permission_static_pages_collapse_"]');
  await pagesButton.click();
  const pages = page.locator('[id^="permission_static_pages_collapse_"]');
  await page.waitForFunction(() => document.querySelector('[id^="permission_static_pages_collapse_"]').classList.contains('show'));
  check('the pages block opens', await pages.isVisible());
  check('the block title and subtitle stand apart', await apart(page, '.page-permission-card .permission-accordion-title',
    '.page-permission-card .permission-accordion-subtitle'));
  const option = (name) => page.locator('.page-option', { has: page.locator('.page-option-name', { hasText: new RegExp(`^${name}$`) }) });
  await option('Inteligência APS').waitFor();
  check('the page chosen on creation is stored', await option('Inteligência APS').locator('input').isChecked()
    && !(await option('Pesquisa de Satisfação').locator('input').isChecked()));
  check('the page kind and name stand apart', await apart(page, '.page-option-kind', '.page-option-name'));
  await option('Inteligência APS').locator('input').check();
  await option('Pesquisa de Satisfação').locator('input').check();
  check('the page count follows the boxes', /^2 de \d+ páginas$/.test(await page.locator('[data-page-count]').first().textContent()));
  await page.locator('[data-bs-target^="#permission_static_teams_collapse_"]').click();
  await page.waitForFunction(() => document.querySelector('[id^="permission_static_teams_collapse_"]').classList.contains('show'));
  await page.locator('[data-team-client-load]').first().click();
  const azul = page.locator('.team-option', { hasText: 'Equipe Azul' });
  await azul.waitFor();
  check('the teams come from the municipality\'s PEC', await page.locator('.team-option').count() === 2);
  await azul.locator('input').check();
  await snap(page, '07-user-editor-permissions.png');
  await Promise.all([page.waitForURL(/update=success/), page.click('[data-user-step-submit]')]);
  check('the grants are saved', (await alertText(page)) === 'Operação realizada com sucesso.', await alertText(page));

  // Opened again, the editor shows what was saved.
  await openUserTeams(page);
  check('the team restriction is stored', (await page.locator('[data-team-count]').first().textContent()) === '1 restricoes salvas');
  await page.locator('[data-bs-target^="#permission_static_pages_collapse_"]').click();
  await option('Inteligência APS').waitFor();
  check('the two pages are stored', await option('Inteligência APS').locator('input').isChecked() &&
    await option('Pesquisa de Satisfação').locator('input').isChecked() && !(await option('BPA-I').locator('input').isChecked()));
}

// With the municipality's PEC out of reach, the team list says it could not read the PEC, no box is
// offered, and saving the user keeps her stored team.
async function teamsWhileThePecIsDown(page, ownUri) {
  const sql = (statement) => execFileSync('psql', [ownUri.href, '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-c', statement],
    { encoding: 'utf8' }).trim();
  const table = `public.rl_integrador_${sql(`SELECT base FROM public.cd_clientes WHERE alias = '${ALIAS}'`)}`;
  const port = sql(`SELECT port FROM ${table} WHERE descricao = 'e-SUS APS'`);
  const stored = () => sql(`SELECT COUNT(*) FROM public.cd_usuario_equipes e JOIN public.cd_usuarios u`
    + ` ON u.id_usuario = e.id_usuario WHERE u.login = '${USER.login}'`);
  sql(`UPDATE ${table} SET port = 1 WHERE descricao = 'e-SUS APS'`);
  try {
    await page.click('[data-user-action=close-editor]');  // the editor left open by the grants
    await openUserTeams(page);
    await page.locator('[data-team-client-load]').first().click();
    await page.waitForFunction(() => /não puderam ser lidas/.test(document.querySelector('[data-team-client-group]').textContent));
    check('the team list says the PEC could not be read', await page.locator('.team-option').count() === 0,
      await page.locator('[data-team-client-group]').first().textContent());
    await snap(page, '07b-user-editor-pec-down.png');
    // The same panel on a 390 px phone.
    const wide = page.viewportSize();
    await page.setViewportSize({ width: 390, height: 844 });
    await snap(page, '07b-user-editor-pec-down-390.png');
    await page.setViewportSize(wide);
    await Promise.all([page.waitForURL(/update=success/), page.click('[data-user-step-submit]')]);
    check('a save while the PEC is down keeps the team restriction', stored() === '1', stored());
    await openUserTeams(page);
    check('the editor still shows the stored restriction',
      (await page.locator('[data-team-count]').first().textContent()) === '1 restricoes salvas');
  } finally {
    sql(`UPDATE ${table} SET port = ${Number(port)} WHERE descricao = 'e-SUS APS'`);
  }
}

async function asTheUser(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 1000 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  try {
    await signIn(page, base, ALIAS, USER.login, USER.senha);
    const menu = page.locator('.q-nav');
    check('her menu offers the two granted modules', await menu.getByText('Inteligência APS').count() === 1 &&
      await menu.getByText('Pesquisa de Satisfação').count() === 1 && await menu.getByText('BPA-I').count() === 0);
    await snap(page, '08-user-home.png');
    await Promise.all([page.waitForURL(/inteligencia_aps/i), menu.getByText('Inteligência APS').click()]);
    await page.locator('#q-module h1', { hasText: 'Inteligência APS' }).waitFor();
    check('the analytics module opens', !(await page.content()).includes('Acesso não autorizado'));
    // March 2024 of the municipality's PEC: four individual attendances, two of them by Equipe Azul,
    // the one team she is restricted to.
    await page.waitForFunction(() => document.getElementById('iapsVisao').options.length > 0);
    await page.fill('#iapsInicio', '2024-03-01');
    await page.fill('#iapsFim', '2024-03-31');
    // The answer to this query, not to a reading the page began before the dates were typed.
    const answer = page.waitForResponse((r) => r.url().endsWith('/painel/inteligencia/relatorio')
      && r.request().postDataJSON()?.start === '2024-03-01' && r.request().postDataJSON()?.end === '2024-03-31');
    await page.click('#iapsConsultar');
    await answer;
    await page.waitForFunction(() => document.getElementById('iapsMsg').textContent !== 'Consultando...');
    const total = (await page.locator('#iapsTotais dd').first().textContent())?.trim();
    check('the module reads the PEC set in the form, within her team', total === '2', total);
    await snap(page, '09-user-analytics.png');
    await Promise.all([page.waitForURL(/pesquisa_satisfacao/i), menu.getByText('Pesquisa de Satisfação').click()]);
    await page.locator('#q-module h1', { hasText: 'Pesquisa de Satisfação' }).waitFor();
    check('the survey module opens', !(await page.content()).includes('Acesso não autorizado'));
    await snap(page, '10-user-survey.png');

    // Her users: her client's accounts, herself included, read-only where she is not the creator.
    await Promise.all([page.waitForURL(/page=users/), menu.getByText('Usuários').click()]);
    const own = page.locator('#tabela_filtro tbody tr', { hasText: USER.login });
    await own.waitFor();
    check('the municipal administrator sees herself', /Somente leitura/.test(await own.textContent()));
    await snap(page, '11-user-users.png');

    // Her assistant page: the state set by the administrator and the activation codes.
    await Promise.all([page.waitForURL(/assistente_soap/), menu.getByText('Assistente SOAP').click()]);
    check('the assistant page is converted', !(await page.content()).includes('Módulo ainda não convertido'));
    check('the assistant state is shown', (await page.locator('#soapSituacao').textContent()) === 'Ativo' &&
      (await page.locator('#soapOrigem').textContent()) === 'https://pec.serraazul.invalid');
    const bruno = page.locator('#soapActivations tr', { hasText: 'Bruno Lima' });
    await bruno.waitFor();
    await bruno.locator('[data-soap-action=chave]').click();
    await page.locator('.soap-code input').waitFor();
    check('she issues a code for her professional', CODE.test(await page.inputValue('.soap-code input')));
    await page.waitForFunction(() => document.getElementById('soapActivations').dataset.state === 'ready');
    await snap(page, '12-user-assistant.png');
    check('no console errors as the municipal user', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-admin-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const pec = JSON.parse(execFileSync(adminSeed, [seeded.config, 'pec'], { encoding: 'utf8' }).trim().split('\n').pop());
  const identity = await identityFake(await freePort());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    QUORVEL_V2_PUBLIC_BASE_URL: 'https://quorvel.invalid',
    QUORVEL_V2_POWERBI_LOGIN_URL: `http://127.0.0.1:${identity.port}`,
    QUORVEL_V2_POWERBI_API_URL: `http://127.0.0.1:${identity.port}`,
  }, path.join(artifacts, 'administration-server.log'));
  const ownUri = new URL(process.env.QUORVEL_TEST_PG_URI);
  ownUri.pathname = `/${seeded.dbname}`;
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    const context = await browser.newContext({ viewport: { width: 1360, height: 1000 }, locale: 'pt-BR' });
    const page = await context.newPage();
    const errors = watchConsole(page);
    await signIn(page, base, 'admin', 'admin', 'segredo1');
    await registerClient(page, base);
    await editClient(page);
    await orderClients(page);
    await connectEsus(page, pec);
    await powerbi(page, identity);
    await pecAndAssistant(page, [seeded.config]);
    // Twenty-one more active clients, named to come first, so that the client field needs its pages and its search.
    execFileSync('psql', [ownUri.href, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-c',
      "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge) SELECT 'Cliente Extra ' ||"
      + " lpad(n::text, 2, '0'), 'extra' || n, 'extra' || n, 'talvane', TRUE, '2611606', 1000 FROM generate_series(1, 21) AS n"]);
    await createUser(page, base);
    await usersList(page, base);
    await grant(page);
    await teamsWhileThePecIsDown(page, ownUri);
    // The refusals the test provokes on purpose answer 422, the team list of an unreachable PEC 503.
    const unexpected = errors.filter((e) => !/status of (422|503)/.test(e));
    check('no console errors as the administrator', unexpected.length === 0, unexpected.join(' | '));
    await context.close();
    await asTheUser(browser, base);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    identity.server.close();
    spawnSync(adminSeed, [seeded.config, 'drop', pec.pec]);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
