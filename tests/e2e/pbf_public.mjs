// Browser test of the PBF public consultation, driven by headless Chromium:
// staff issue the professional short link; on it a health professional signs
// in with name and CPF (the challenge solved in the page), looks a
// beneficiary up by NIS (the lookup audited; a period whose last load did not
// end told as data being updated), and is sent back to the
// identification or refused once staff renew and then revoke the link. A
// staff user signed in on the public page too corrects a beneficiary's sex,
// and the next lookup shows the sex saved. Screenshots go to the artifacts
// folder.
//
//   node tests/e2e/pbf_public.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --pbf-seed build/tests/web_e2e_pbf_public_seed --root . --artifacts build/e2e-artifacts
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--pbf-seed');
const pbfSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const shot = (name) => path.join(artifacts, name);

async function staffPage(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  await page.goto(`${base}/login?cliente=exemplo`);
  await page.fill('#login', 'maria');
  await page.fill('#senha', 'maria123');
  await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
  await page.goto(`${base}/home?page=VUR_id_Ovave&config=pbf_saude`);
  return { context, page };
}

// The link administration, called from the staff page as its own scripts would.
async function link(staff, acao) {
  return staff.evaluate(async (a) => {
    const r = await fetch(`/painel/pbf_saude/link_profissional${a ? `?acao=${a}` : ''}`, {
      method: a ? 'POST' : 'GET', credentials: 'same-origin',
      headers: a ? { 'X-CSRF-Token': CSRF_TOKEN } : {},
    });
    return { status: r.status, body: await r.json() };
  }, acao);
}

async function signIn(page) {
  await page.fill('#idNome', 'José da Silva');
  await page.fill('#idCpf', '12345678909');
  check('the CPF is masked as typed', (await page.inputValue('#idCpf')) === '123.456.789-09');
  await Promise.all([page.waitForSelector('#btnSair', { timeout: 60000 }), page.click('#idEntrar')]);
}

async function search(page, nis) {
  await page.fill('#nis', nis);
  const answer = page.waitForResponse((r) => r.url().endsWith('/consulta_publica/search'));
  await page.click('#searchButton');
  return answer;
}

async function professional(browser, staff, url, config) {
  const context = await browser.newContext({ viewport: { width: 412, height: 915 }, locale: 'pt-BR', isMobile: true });
  const page = await context.newPage();
  const errors = watchConsole(page);
  const missing = [];
  page.on('response', (r) => { if (r.status() === 404 && !r.request().isNavigationRequest()) missing.push(r.url()); });
  const res = await page.goto(url);
  check('the short link opens the identification form', res.status() === 200 && (await page.locator('#formIdentidade').count()) === 1);
  check('the public page cannot be framed', res.headers()['x-frame-options'] === 'DENY');
  check('the public page is not stored', res.headers()['cache-control'] === 'no-store, no-cache, must-revalidate, max-age=0');
  check('the page names the short manifest', (await page.locator(`link[rel="manifest"][href="${new URL(url).pathname}/manifest.webmanifest"]`).count()) === 1);
  // The top bar's title is the page's heading and keeps the bar's bold line of text.
  const title = page.getByRole('heading', { name: 'VUR id Ovave', level: 1 });
  const look = await title.evaluate((el) => {
    const s = getComputedStyle(el);
    const bar = getComputedStyle(el.parentElement);
    return { inBar: el.closest('header.pa-topbar') !== null, size: s.fontSize === bar.fontSize, weight: s.fontWeight,
      margin: s.margin, lineHeight: s.lineHeight === bar.lineHeight, colour: s.color === bar.color };
  });
  check('the top bar\'s title is the page\'s heading, drawn as the bar\'s text', look.inBar && look.size && look.weight === '700'
    && look.margin === '0px' && look.lineHeight && look.colour, JSON.stringify(look));
  await page.locator('header.pa-topbar').screenshot({ path: shot('50-pbf-public-topbar.png') });
  await page.screenshot({ path: shot('50-pbf-public-identification.png'), fullPage: true });
  // The page's icon and the sex-change state images are installed assets.
  const icon = await page.getAttribute('link[rel="icon"][href*="pbf-saude-logo.png"]', 'href');
  const images = await page.evaluate(async (logo) => {
    const dir = logo.replace(/\/pbf-saude-logo\.png$/, '');
    const out = {};
    for (const f of ['pbf-saude-logo.png', 'load.svg', 'success.svg', 'erro.svg']) {
      const r = await fetch(`${dir}/${f}`);
      out[f] = `${r.status} ${r.headers.get('content-type')}`;
    }
    return out;
  }, icon);
  check('the page images are installed', /^200 image\/png/.test(images['pbf-saude-logo.png'])
    && ['load.svg', 'success.svg', 'erro.svg'].every((f) => /^200 image\/svg\+xml/.test(images[f])), JSON.stringify(images));

  // A name of one word is refused by the server with its own message.
  await page.fill('#idNome', 'José');
  await page.fill('#idCpf', '12345678909');
  await page.click('#idEntrar');
  await page.waitForSelector('#idAviso:not([hidden])', { timeout: 60000 });
  check('a one-word name is refused', (await page.locator('#idAviso').textContent()).trim() === 'Informe o nome completo, como está no seu cadastro.');

  await signIn(page);
  const cookies = await context.cookies(url);
  const session = cookies.find((c) => c.name === 'pbf_publico_sessao_exemplo');
  check('the session lives in an HTTP-only cookie on /', session && session.httpOnly && session.path === '/' && session.sameSite === 'Lax', JSON.stringify(session));
  check('the professional card shows the name', (await page.locator('.public-professional-name').textContent()).includes('José da Silva'));
  // The icon script draws the search button's icon (an svg in place of its placeholder), hidden from assistive technology.
  check('the search icon is drawn', (await page.locator('#searchButton svg.feather.feather-search[aria-hidden="true"]').count()) === 1
    && (await page.locator('#searchButton i[data-feather]').count()) === 0);
  await page.screenshot({ path: shot('51-pbf-public-professional.png'), fullPage: true });

  const found = await search(page, '12345678901');
  check('the lookup answers', found.status() === 200, String(found.status()));
  await page.waitForSelector('.public-result-card');
  check('the card shows the beneficiary', (await page.locator('.public-result-name').textContent()).trim() === 'ANA BENEFICIARIA');
  check('the card says the follow-up is regular', (await page.locator('.public-status-badge.is-regular').count()) === 1);
  check('the sex correction shows its edit icon', (await page.locator('.public-result-card .mudarSexo svg.feather.feather-edit-2').count()) === 1
    && (await page.locator('.public-result-card [data-feather]').count()) === 0);
  const body = await found.json();
  check('the public answer carries no CPF', Array.isArray(body) && !('cd_cpf' in body[0]), JSON.stringify(body));
  const audited = JSON.parse(execFileSync(pbfSeed, [config, 'audits'], { encoding: 'utf8' }).trim().split('\n').pop());
  check('the lookup was audited', Number(audited.consultas) === 1, JSON.stringify(audited));
  await page.screenshot({ path: shot('52-pbf-public-result.png'), fullPage: true });

  // A period whose last load was cut off: the card says the load did not end
  // and must be run again instead of showing the rows the load left; once a
  // load ends the card is back.
  execFileSync(pbfSeed, [config, 'load', 'interrompida'], { encoding: 'utf8' });
  const cut = await search(page, '12345678901');
  check('a lookup in a period whose load did not end is refused', cut.status() === 409, String(cut.status()));
  await page.waitForSelector('.public-error');
  check('the page says the last load did not end', (await page.locator('.public-error').textContent()).trim()
    === 'A última carga dos dados desta vigência não terminou e precisa ser executada novamente pelo município. '
      + 'Consulte de novo depois que ela for concluída.'
    && (await page.locator('.public-result-card').count()) === 0);
  await page.screenshot({ path: shot('52b-pbf-public-load-not-ended.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  const box = await page.locator('.public-error').boundingBox();
  check('at 390 px the notice fits the screen', box && box.x >= 0 && box.x + box.width <= 390, JSON.stringify(box));
  await page.screenshot({ path: shot('52b-pbf-public-load-not-ended-390.png'), fullPage: true });
  await page.setViewportSize({ width: 412, height: 915 });
  execFileSync(pbfSeed, [config, 'load', 'success'], { encoding: 'utf8' });
  const again = await search(page, '12345678901');
  check('once the load ends the lookup answers', again.status() === 200, String(again.status()));
  await page.waitForSelector('.public-result-card');

  await search(page, '999');
  await page.waitForSelector('.public-empty');
  check('an unknown NIS says so', (await page.locator('.public-empty').textContent()).trim() === 'Documento não encontrado.');

  // Renewal ends the session: the next lookup answers 401 and the page goes back to the form.
  const renewed = await link(staff, 'renovar');
  check('renewal gives a new link', renewed.body.path !== new URL(url).pathname, JSON.stringify(renewed.body));
  const refused = await search(page, '12345678901');
  check('after renewal the lookup is refused', refused.status() === 401, String(refused.status()));
  await page.waitForSelector('.public-error');
  check('the page says the link is gone', (await page.locator('.public-error').textContent()).trim() === 'Este link foi desativado pela gestão. Peça o novo endereço.');
  const oldPage = await page.waitForResponse((r) => r.url() === url && r.request().isNavigationRequest(), { timeout: 60000 });
  check('the page reloads into the refusal of the old code', oldPage.status() === 404, String(oldPage.status()));
  await page.screenshot({ path: shot('53-pbf-public-renewed.png'), fullPage: true });

  // The new code opens the form again; revoked, it is refused.
  const fresh = await page.goto(renewed.body.url);
  check('the new link opens the identification form', fresh.status() === 200 && (await page.locator('#formIdentidade').count()) === 1);
  await signIn(page);
  const revoked = await link(staff, 'revogar');
  check('revocation leaves no link', revoked.body.path === '' && revoked.body.url === '', JSON.stringify(revoked.body));
  const reloaded = page.waitForResponse((r) => r.url() === renewed.body.url && r.request().isNavigationRequest(), { timeout: 60000 });
  const expired = await search(page, '12345678901');
  check('after revocation the lookup is refused', expired.status() === 401, String(expired.status()));
  check('the page reloads into the refusal of the revoked link', (await reloaded).status() === 404);
  await page.waitForLoadState();
  await page.screenshot({ path: shot('54-pbf-public-revoked.png'), fullPage: true });
  check('no asset of the public page is missing', missing.length === 0, missing.join(' | '));
  const unexpected = errors.filter((e) => !/status of (401|404|409|422)/.test(e));
  check('the public page logs no unexpected console error', unexpected.length === 0, unexpected.join(' | '));
  await context.close();
}

// The staff user opens the client's new link in the staff session, signs in
// as a professional, corrects the sex of the beneficiary found and looks it
// up again: the correction carries the staff session's form token and is saved.
async function staffCorrection(staff) {
  const made = await link(staff, 'gerar');
  const token = await staff.evaluate(() => CSRF_TOKEN);
  const fresh = await staff.goto(made.body.url);
  check('a new link after the revocation opens the form', fresh.status() === 200 && (await staff.locator('#formIdentidade').count()) === 1);
  await signIn(staff);
  await search(staff, '12345678901');
  await staff.waitForSelector('.public-result-card .mudarSexo');
  const before = (await staff.locator('.public-result-card .mudarSexo').textContent()).trim();
  const novo = before === 'MASCULINO' ? 'FEMININO' : 'MASCULINO';
  await staff.click('.public-result-card .mudarSexo');
  const [req] = await Promise.all([
    staff.waitForRequest((r) => new URL(r.url()).pathname === '/painel/pbf_saude/mudar_sexo'),
    staff.selectOption('select.selectSexo', novo),
  ]);
  const resp = await req.response();
  const sentForm = new URLSearchParams(req.postData() ?? '');
  check('the sex correction carries the chosen sex and the form token', sentForm.get('sexo') === novo
    && token !== '' && sentForm.get('csrf_token') === token, req.postData());
  const answer = await resp.json();
  check('the sex correction is saved', resp.status() === 200 && answer.status === true
    && answer.message === 'As configuracoes foram guardadas com sucesso!', `${resp.status()} ${JSON.stringify(answer)}`);
  await staff.waitForSelector('.public-result-card img[src$="/success.svg"]');
  await staff.screenshot({ path: shot('55-pbf-public-sex-corrected.png'), fullPage: true });
  await search(staff, '12345678901');
  await staff.waitForSelector('.public-result-card .mudarSexo');
  check('the next lookup shows the sex saved', (await staff.locator('.public-result-card .mudarSexo').textContent()).trim() === novo,
    await staff.locator('.public-result-card .mudarSexo').textContent());
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-pbf-'));
  const seeded = JSON.parse(execFileSync(seed, [work], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let child;
  let browser;
  try {
    // The CPF pseudonym of the seeded professional depends on the session secret: the seed and the program share one.
    const secret = `e2e-pbf-${process.pid}-${Date.now()}`;
    execFileSync(pbfSeed, [seeded.config, 'create'], { encoding: 'utf8', env: { ...process.env, QUORVEL_V2_SECRET_KEY: secret } });
    child = startProgram(program, port, {
      QUORVEL_V2_APP_BASE_DIR: root, QUORVEL_V2_DB_CONFIG: seeded.config, QUORVEL_V2_SECRET_KEY: secret,
    }, shot('pbf-public-server.log'));
    await waitForHealth(base, child, 60000);
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    const staff = await staffPage(browser, base);
    const none = await link(staff.page, '');
    check('a client without a link shows none', none.status === 200 && none.body.path === '', JSON.stringify(none));
    const made = await link(staff.page, 'gerar');
    check('staff issue the professional link', /^http:\/\/127\.0\.0\.1:\d+\/pbf\/[a-hjkmnp-z2-9]{8}$/.test(made.body.url), JSON.stringify(made.body));
    await professional(browser, staff.page, made.body.url, seeded.config);
    await staffCorrection(staff.page);
    await staff.context.close();
  } finally {
    if (browser) await browser.close();
    if (child) await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
