// Browser test of the RAAS page: a user allowed that page only opens it,
// saves the entity settings, generates January 2024 for the CAPS unit,
// opens the rows the generation left out with "Ver ignorados", downloads
// the file (named for the unit and the month, with the bytes of the
// server's copy), edits an action's quantity and regenerates (the same file
// name, new bytes of the same layout). A screenshot of each step is kept in
// the artifacts folder.
//
//   node tests/e2e/raas.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                           --root . --artifacts build/e2e-artifacts/raas
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  check, chromiumPath, finish, freePort, launchArgs, commandLine, startProgram, stopProgram, waitForHealth, watchConsole,
} from './harness.mjs';

const { program, seed, root, artifacts } = commandLine(process.argv.slice(2));
let outputDir = '';

async function raasPage(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  try {
    await page.goto(`${base}/login?cliente=raascid`);
    await page.fill('#login', 'rita');
    await page.fill('#senha', 'rita1234');
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);

    await page.goto(`${base}/home?page=RAAS&config=raas`);
    await page.waitForSelector('#raasConfigForm');
    await page.waitForFunction(() => document.getElementById('raasConfigMsg').textContent !== '');
    check('a client without settings is shown as not configured',
      (await page.locator('#raasConfigMsg').textContent()) === 'Entidade ainda não configurada.');
    check('the default service code is shown', (await page.inputValue('#servico_default')) === '115');
    check('production is not shown as on before the entity is saved', !(await page.isChecked('#active')));
    await page.fill('#nome_orgao_origem', 'Secretaria de Saude');
    await page.fill('#sigla_orgao_origem', 'sms');
    await page.fill('#cgccpf', '12.345.678/0001-95');
    await page.fill('#nome_orgao_destino', 'Secretaria Estadual');
    await page.fill('#uf_codigo', 'pe');
    await page.check('#active');
    await page.click('#raasSalvar');
    // The loaded settings already left an ok message: wait for the save's own answer.
    await page.waitForFunction(() => document.getElementById('raasConfigMsg').textContent !== 'Entidade ainda não configurada.');
    const saved = await page.locator('#raasConfigMsg').textContent();
    check('valid settings are saved', saved === 'Configuracao RAAS salva com sucesso.', saved);
    check('the state comes back in upper case', (await page.inputValue('#uf_codigo')) === 'PE');
    await page.screenshot({ path: path.join(artifacts, 'raas-01-settings.png'), fullPage: true });

    await page.fill('#raasAno', '2024');
    await page.selectOption('#raasMes', '1');
    await page.click('#raasCatalogoStatus');
    await page.waitForFunction(() => document.querySelector('#raasCatalogo dd')?.textContent === 'sim');

    await page.waitForFunction(() => document.getElementById('raasUnidade').options.length > 0);
    await page.selectOption('#raasUnidade', { label: '2345678 - CAPS Centro' });
    await page.click('#raasGerar');
    await page.waitForFunction(() => !/^Gerando/.test(document.getElementById('raasGeracaoMsg').textContent));
    const gerado = await page.locator('#raasGeracaoMsg').textContent();
    check('the file is generated', gerado.startsWith('Arquivo RAAS gerado.'), gerado);
    check('one sheet with two actions', (await page.locator('#raasLinhas tbody tr').count()) === 2);
    check('the equal actions are one of quantity 2',
      (await page.locator('#raasLinhas tbody tr').first().locator('input[data-campo="qtd"]').inputValue()) === '2');
    // Each warning of an action on a line of its own, not run together.
    const avisos = await page.locator('#raasLinhas tbody tr').first().locator('ul.bpai-avisos > li').allTextContents();
    check('an action\'s warnings are drawn one to a line', avisos.length > 2
      && avisos[0].startsWith('prontuario nao representavel no leiaute') && avisos[1].startsWith('Numero de autorizacao ausente'),
      avisos.join(' | '));
    await page.screenshot({ path: path.join(artifacts, 'raas-02-generated.png'), fullPage: true });

    await page.click('#raasVerIgnorados');
    await page.waitForFunction(() => document.querySelectorAll('#raasLinhas tbody tr.bpai-ignorada').length > 0);
    check('the ignored rows are loaded', (await page.locator('#raasGeracaoMsg').textContent()) === 'Linhas ignoradas carregadas.');
    const motivo = await page.locator('#raasLinhas tbody tr.bpai-ignorada td').nth(6).textContent();
    check('the ignored row tells why',
      motivo === 'SIGTAP 0301010048 nao e do instrumento 09 na competencia 202401; a linha esta em Ignorados.', motivo);
    check('"Ver ignorados" is hidden once loaded', await page.locator('#raasVerIgnorados').isHidden());
    await page.screenshot({ path: path.join(artifacts, 'raas-03-ignored.png'), fullPage: true });

    const baixar = async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#raasBaixar')]);
      const destino = path.join(artifacts, download.suggestedFilename());
      await download.saveAs(destino);
      return { nome: download.suggestedFilename(), bytes: fs.readFileSync(destino) };
    };
    const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
    const primeiro = await baixar();
    check('the download is named for the unit and the month', primeiro.nome === 'AA2345678a.JAN', primeiro.nome);
    check('the download has the bytes of the server file',
      sha(primeiro.bytes) === sha(fs.readFileSync(path.join(outputDir, primeiro.nome))));
    check('a header, a sheet and two actions with CR LF', primeiro.bytes.length === 159 + 408 + 112 * 2
      && primeiro.bytes.subarray(157, 159).toString('latin1') === '\r\n');

    await page.locator('#raasLinhas tbody tr').first().locator('input[data-campo="qtd"]').fill('3');
    await page.click('#raasRegenerar');
    await page.waitForFunction(() => !/^Regenerando/.test(document.getElementById('raasGeracaoMsg').textContent));
    const regerado = await page.locator('#raasGeracaoMsg').textContent();
    check('the file is rebuilt', regerado.startsWith('Arquivo RAAS gerado.'), regerado);
    const segundo = await baixar();
    check('the rebuilt file keeps the name', segundo.nome === 'AA2345678a.JAN', segundo.nome);
    check('the rebuilt download matches the server file',
      sha(segundo.bytes) === sha(fs.readFileSync(path.join(outputDir, segundo.nome))));
    check('the rebuilt file differs and keeps the layout',
      segundo.bytes.length === primeiro.bytes.length && sha(segundo.bytes) !== sha(primeiro.bytes));
    await page.screenshot({ path: path.join(artifacts, 'raas-04-regenerated.png'), fullPage: true });
    check('the RAAS page logs no console error', errors.length === 0, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-raas-'));
  outputDir = path.join(work, 'saida');
  const seeded = JSON.parse(execFileSync(seed, [work, 'raas'], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    RAAS_CATALOG_DIR: path.join(work, 'catalogo'),
    RAAS_OUTPUT_DIR: outputDir,
  }, path.join(artifacts, 'server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    await raasPage(browser, base);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
