// Browser test of every page as a coordinator first finds it, after the
// loads of a synthetic municipality (web_e2e_tour_seed): the municipal
// administrator opens the home page and every module of her menu at 1280
// px, the home page again on a 390 px phone (also with a period without
// data), and the global administrator his home and every administration
// page. On every page: no element wider than the screen (a wide table may
// scroll inside its card), labels that are words and not raw keys, buttons
// that look like buttons, no console error and no request to another host.
// Then what a screenshot cannot show of the pages the tour is about: the
// home charts' labels and both parts of the territory, the funding title,
// the height of Tarnel 360, the analytics view list. A screenshot of every
// page is kept in the artifacts folder.
//
//   node tests/e2e/tour.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//        --tour-seed build/tests/web_e2e_tour_seed --root . --artifacts build/e2e-artifacts/tour
import fs from 'node:fs';
import path from 'node:path';
import { check, finish, foreignRequests, commandLine, onTourMunicipality, watchConsole } from './harness.mjs';

const argv = process.argv.slice(2);
const at = argv.indexOf('--tour-seed');
const tourSeed = path.resolve(argv[at + 1]);
const { program, seed, root, artifacts } = commandLine(argv.filter((_, i) => i !== at && i !== at + 1));
const shot = (name) => path.join(artifacts, name);

async function signIn(browser, base, cliente, login, senha, width) {
  const context = await browser.newContext({ viewport: { width, height: 900 }, locale: 'pt-BR', isMobile: width < 500 });
  const page = await context.newPage();
  const [errors, foreign] = [watchConsole(page), foreignRequests(page, base)];
  await page.goto(`${base}/login?cliente=${cliente}`);
  await page.fill('#login', login);
  await page.fill('#senha', senha);
  await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);
  return { context, page, errors, foreign };
}

// What a page shows once its scripts have read their data.
async function settle(page) {
  await page.waitForLoadState('networkidle');
  await page.waitForTimeout(300);
}

// The elements that run past the right edge of the screen, outside any box
// that scrolls them (the page itself does not count as such a box).
function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const inScroller = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        if (/(auto|scroll|hidden)/.test(getComputedStyle(p).overflowX)) return true;
      }
      return false;
    };
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const box = el.getBoundingClientRect();
      if (!box.width || !box.height || getComputedStyle(el).position === 'fixed') continue;
      if (box.right > width + 1 && !inScroller(el)) out.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className}`.slice(0, 80));
    }
    return { page: document.documentElement.scrollWidth - width, elements: out.slice(0, 5) };
  });
}

// Visible labels (headings, table heads, field labels, buttons, links, badges,
// figures' captions) that hold a raw key such as lotacoes_ativas.
function rawKeys(page) {
  return page.evaluate(() => {
    const selector = 'h1, h2, h3, h4, th, label, button, a, strong, dt, legend, .badge, small, .rp-ribbon-label, '
      + '.rp-metric-label, .rp-legend, .rp-concept, .v2-status, .quorvel-flag-label';
    const found = [];
    for (const el of document.querySelectorAll(selector)) {
      if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(' ');
      const m = own.match(/\b[a-z0-9]+_[a-z0-9_]+\b/i);
      if (m) found.push(`${el.tagName.toLowerCase()}: ${m[0]}`);
    }
    return found.slice(0, 5);
  });
}

// Visible buttons with a text that have neither a fill nor a frame (the
// sorting buttons of table headers are headers, not buttons).
function bareButtons(page) {
  return page.evaluate(() => {
    const bare = [];
    for (const el of document.querySelectorAll('button, .btn, .rp-btn, input[type="submit"]')) {
      if (!el.getClientRects().length || !(el.textContent || el.value || '').trim() || el.closest('th')) continue;
      const s = getComputedStyle(el);
      const filled = s.backgroundColor !== 'rgba(0, 0, 0, 0)' && s.backgroundColor !== 'transparent';
      const framed = parseFloat(s.borderTopWidth) >= 1 && s.borderTopStyle !== 'none' && s.borderTopColor !== 'rgba(0, 0, 0, 0)';
      if (!(filled || framed) || parseFloat(s.paddingLeft) < 4) bare.push((el.id || el.textContent.trim()).slice(0, 40));
    }
    return bare.slice(0, 5);
  });
}

// The audit trail lists the action codes the system records; the codes its
// action table does not name are shown as recorded, as that page's rule says.
const LISTS_RECORDED_CODES = /page=log_users/;

async function inspect(page, name, file) {
  await settle(page);
  const wide = await overflowing(page);
  check(`${name}: nothing wider than the screen`, wide.page <= 1 && wide.elements.length === 0, JSON.stringify(wide));
  if (!LISTS_RECORDED_CODES.test(page.url())) {
    const keys = await rawKeys(page);
    check(`${name}: labels are words, not keys`, keys.length === 0, keys.join(' | '));
  }
  const bare = await bareButtons(page);
  check(`${name}: buttons look like buttons`, bare.length === 0, bare.join(' | '));
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: shot(file), fullPage: true });
}

// The figures a home chart drew, from the table its canvas holds.
function chartTable(page, id) {
  return page.evaluate((canvas) => [...document.querySelectorAll(`#${canvas} tr`)].map((tr) => [...tr.cells].map((c) => c.textContent)), id);
}

async function coordinator(browser, base) {
  const { context, page, errors, foreign } = await signIn(browser, base, 'exemplo', 'gestora', 'gestora123', 1280);
  try {
    await page.waitForFunction(() => document.documentElement.dataset.execDrawn === '1');
    check('the header names the municipal administrator as the users list does',
      (await page.locator('.q-user small').textContent()) === 'Administrador Municipal');
    // The home charts: whole, distinct labels; the territory's both parts; the loads by name.
    const mix = await chartTable(page, 'v2ExecMix');
    check('the composition lists its record types by name', mix.length > 2 && mix.slice(1).every((r) => /^[A-ZÁ-Ú][a-zà-ú ]+$/.test(r[0])),
      JSON.stringify(mix));
    const where = await chartTable(page, 'v2ExecWhere');
    const units = where.slice(1).map((r) => r[0]);
    check('the units are drawn with their whole, distinct names', units.length >= 2 && new Set(units).size === units.length
      && units.every((u) => !u.includes('…')), JSON.stringify(units));
    await page.click('[data-exec-where="teams"]');
    const teams = (await chartTable(page, 'v2ExecWhere')).slice(1).map((r) => r[0]);
    check('the teams are drawn with their whole, distinct names', teams.length >= 2 && new Set(teams).size === teams.length,
      JSON.stringify(teams));
    const territory = await chartTable(page, 'v2ExecTerritory');
    check('the territory draws the up-to-date and the overdue registrations of every team',
      JSON.stringify(territory[0]) === JSON.stringify(['Equipe', 'Cadastros atualizados', 'Desatualizados'])
      && territory.length > 1 && territory.slice(1).some((r) => r[1] !== '0' || r[2] !== '0'), JSON.stringify(territory));
    const loads = await page.locator('.rp-table tbody td:first-child strong').allTextContents();
    check('the system state names every load', loads.length === 5 && loads.includes('Lotações ativas'), JSON.stringify(loads));
    await inspect(page, 'home', 'tour-00-home-1280.png');

    // Every module of the menu, as she finds them.
    const links = await page.$$eval('.q-nav a', (as) => as.map((a) => ({ href: a.getAttribute('href'), label: a.textContent.trim() })));
    let n = 0;
    for (const link of links) {
      if (link.href.includes('page=home') || link.href.includes('page=sobre')) continue;
      n += 1;
      await page.goto(new URL(link.href, `${base}/home`).href);
      const key = new URL(link.href, base).searchParams.get('config') || new URL(link.href, base).searchParams.get('page');
      await inspect(page, link.label, `tour-${String(n).padStart(2, '0')}-${key}-1280.png`);
      if (key === 'financiamento_aps') {
        check('the funding page is titled "Financiamento APS"', (await page.locator('#page-title').textContent()).trim() === 'Financiamento APS');
      }
      if (key === 'tarnel_360') {
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        check('Tarnel 360 keeps its record list inside its card', height < 4500, String(height));
      }
      if (key === 'inteligencia_aps') {
        const views = await page.locator('#iapsVisao option').count();
        const said = (await page.locator('#iapsMsg').textContent()) ?? '';
        check('the analytics page lists its views', views > 5, String(views));
        check('a view this PEC cannot answer says which and why', !/erro/.test(await page.locator('#iapsMsg').getAttribute('class'))
          || /^A visão .+ não pôde ser consultada: .+ Escolha outra visão acima\.$/.test(said), said);
      }
    }
    check('the menu leads to the modules', n >= 10, String(n));
    check('no console errors on the coordinator\'s pages', errors.length === 0, errors.join(' | '));
    check('no request left this installation', foreign.length === 0, foreign.join(' | '));
  } finally {
    await context.close();
  }
}

async function phone(browser, base, quad) {
  const { context, page, errors } = await signIn(browser, base, 'exemplo', 'gestora', 'gestora123', 390);
  try {
    await page.waitForFunction(() => document.documentElement.dataset.execDrawn === '1');
    await inspect(page, 'home on a phone', 'tour-90-home-390.png');
    // A period without data: the top bar's notice stays on the screen.
    const other = quad === 'Q1.2020' ? 'Q2.2020' : 'Q1.2020';
    await page.goto(`${base}/home?page=home&quad=${other}`);
    await settle(page);
    check('the top bar says the period has no data', await page.isVisible('#quad-sem-dados'));
    const bar = await page.evaluate(() => {
      const t = document.querySelector('.q-topbar');
      return { over: t.scrollWidth - t.clientWidth, right: Math.max(...[...t.querySelectorAll('*')].map((e) => e.getBoundingClientRect().right)) };
    });
    check('the top bar fits a 390 px screen', bar.over <= 0 && bar.right <= 390, JSON.stringify(bar));
    await inspect(page, 'home on a phone, period without data', 'tour-91-home-390-sem-dados.png');
    await page.goto(`${base}/home?page=home&quad=${quad}`);
    check('no console errors on the phone', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function administrator(browser, base) {
  const { context, page, errors, foreign } = await signIn(browser, base, 'admin', 'admin', 'segredo1', 1280);
  try {
    const runs = await page.locator('.v2-compact-table tbody tr td:first-child').evaluateAll((tds) => tds.map((td) => [
      td.querySelector('strong').textContent, td.querySelector('small').textContent,
      getComputedStyle(td.querySelector('small')).display]));
    check('the recent runs name their task and put the period on its own line', runs.length === 5
      && runs.every((r) => r[2] === 'block') && runs.some((r) => r[0] === 'PBF na Saúde' && /Vigência/.test(r[1])), JSON.stringify(runs));
    await inspect(page, 'administrator home', 'tour-50-admin-home-1280.png');
    const links = await page.$$eval('.q-nav a', (as) => as.map((a) => ({ href: a.getAttribute('href'), label: a.textContent.trim() })));
    let n = 50;
    for (const link of links) {
      if (link.href.includes('page=home')) continue;
      n += 1;
      await page.goto(new URL(link.href, `${base}/home`).href);
      const key = new URL(link.href, base).searchParams.get('page');
      if (key === 'quorvel_cargas') {
        await page.waitForFunction(() => document.getElementById('quorvelCargas').dataset.quorvelState === 'ready');
        const ov = page.locator('#quorvelClientRows tr[data-quorvel-task="orvalis360"]');
        check('the indicator load row says its steps are done', /^\d+ de \d+ etapas concluídas/.test(
          (await ov.locator('.quorvel-progress-text').textContent()) ?? ''));
        const box = await ov.boundingBox();
        check('the indicator load row stays low', box && box.height < 120, JSON.stringify(box));
      }
      await inspect(page, link.label, `tour-${n}-${key}-1280.png`);
    }
    check('no console errors on the administration pages', errors.length === 0, errors.join(' | '));
    check('no request left this installation from the administration pages', foreign.length === 0, foreign.join(' | '));
  } finally {
    await context.close();
  }
}

// Every module of a menu again on a 390 px phone: nothing runs past the
// screen, and a screenshot of each to look at.
async function menuOnAPhone(browser, base, cliente, login, senha, prefix) {
  const { context, page } = await signIn(browser, base, cliente, login, senha, 390);
  try {
    const links = await page.$$eval('.q-nav a', (as) => as.map((a) => a.getAttribute('href')));
    let n = 0;
    for (const href of links) {
      if (href.includes('page=home') || href.includes('page=sobre')) continue;
      n += 1;
      const url = new URL(href, `${base}/home`);
      const key = url.searchParams.get('config') || url.searchParams.get('page');
      await page.goto(url.href);
      await settle(page);
      const wide = await overflowing(page);
      check(`${key} on a phone: nothing wider than the screen`, wide.page <= 1 && wide.elements.length === 0, JSON.stringify(wide));
      await page.screenshot({ path: shot(`tour-${prefix}${String(n).padStart(2, '0')}-${key}-390.png`), fullPage: true });
    }
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  await onTourMunicipality({ program, seed, tourSeed, root, artifacts }, async ({ browser, base, loaded }) => {
    await coordinator(browser, base);
    await phone(browser, base, loaded.quad);
    await administrator(browser, base);
    await menuOnAPhone(browser, base, 'exemplo', 'gestora', 'gestora123', 'p');
    await menuOnAPhone(browser, base, 'admin', 'admin', 'segredo1', 'a');
  });
}

main().then(() => finish(), finish);
