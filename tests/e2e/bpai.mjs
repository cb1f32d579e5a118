// Browser test of the BPA-I page: a user allowed that page only opens it,
// sees the client's name (written with markup) as plain text, saves the
// entity settings first with a short CNPJ (refused) and then valid, finds
// them again after a reload, saves and reloads its procedure lists, reads
// the SIA catalogue card, asks DATASUS for the package (a loopback site
// that does not answer), uploads one, generates the month's file for a unit, downloads
// it (the same bytes as the server's copy), edits a row and regenerates (only
// the edited columns and the header's control field change). A screenshot of
// each step is kept in the artifacts folder.
//
//   node tests/e2e/bpai.mjs --program build/bin/quorvel-web --seed build/tests/web_e2e_seed
//                           --root . --artifacts build/e2e-artifacts/bpai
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
let pacoteBdsia = '';

async function bpaiPage(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'pt-BR' });
  const page = await context.newPage();
  const errors = watchConsole(page);
  try {
    await page.goto(`${base}/login?cliente=bpaicid`);
    await page.fill('#login', 'joana');
    await page.fill('#senha', 'joana123');
    await Promise.all([page.waitForURL(/\/home\?page=home$/), page.click('#login-submit')]);

    await page.goto(`${base}/home?page=BPA-I&config=bpai`);
    await page.waitForSelector('#bpaiConfigForm');
    await page.waitForFunction(() => document.getElementById('bpaiConfigMsg').textContent !== '');
    const nome = (await page.locator('#bpaiCliente').textContent())?.trim();
    check('the client name with markup is shown as text', nome === '<b>Vila</b> & <i>Serra</i>', nome);
    check('the client name adds no element', (await page.locator('#bpaiCliente b, #bpaiCliente i').count()) === 0);
    check('a client without settings is shown as not configured',
      (await page.locator('#bpaiConfigMsg').textContent()) === 'Entidade ainda não configurada.');
    check('the version field shows the default', (await page.inputValue('#versao_sistema')) === 'TALVANE');
    await page.screenshot({ path: path.join(artifacts, 'bpai-01-empty.png'), fullPage: true });

    await page.fill('#nome_orgao_origem', 'Secretaria Municipal de Saúde');
    await page.fill('#sigla_orgao_origem', 'sms');
    await page.fill('#cgccpf', '12.345.678/0001');
    await page.fill('#nome_orgao_destino', 'Secretaria Estadual');
    await page.selectOption('#indicador_destino', 'E');
    await page.check('#active');
    await page.click('#bpaiSalvar');
    await page.waitForSelector('#bpaiConfigMsg.bpai-erro');
    const refused = await page.locator('#bpaiConfigMsg').textContent();
    check('a short CNPJ is refused', refused === 'CNPJ/CPF responsavel deve ter 11 ou 14 digitos.', refused);
    await page.screenshot({ path: path.join(artifacts, 'bpai-02-refused.png'), fullPage: true });

    await page.fill('#cgccpf', '12.345.678/0001-95');
    await page.click('#bpaiSalvar');
    await page.waitForSelector('#bpaiConfigMsg.bpai-ok');
    const saved = await page.locator('#bpaiConfigMsg').textContent();
    check('valid settings are saved', saved === 'Configuracao BPA salva com sucesso.', saved);
    check('the CNPJ comes back as digits', (await page.inputValue('#cgccpf')) === '12345678000195');
    check('the acronym comes back in upper case', (await page.inputValue('#sigla_orgao_origem')) === 'SMS');
    await page.screenshot({ path: path.join(artifacts, 'bpai-03-saved.png'), fullPage: true });

    await page.reload();
    await page.waitForSelector('#bpaiConfigMsg.bpai-ok');
    check('the saved settings load again', (await page.inputValue('#nome_orgao_origem')) === 'Secretaria Municipal de Saúde');
    check('the destination indicator loads again', (await page.inputValue('#indicador_destino')) === 'E');
    check('the active flag loads again', await page.isChecked('#active'));

    // The procedure lists: codes typed with separators come back as ten digits, a short one is dropped.
    await page.fill('#bpaiConsiderar', '03.01.01.015-3\n0301010030\n123');
    await page.fill('#bpaiIgnorar', '0301010030');
    await page.click('#bpaiSalvarListas');
    await page.waitForSelector('#bpaiListasMsg.bpai-ok');
    check('the procedure lists are saved', (await page.inputValue('#bpaiConsiderar')) === '0301010153\n0301010030');
    await page.reload();
    await page.waitForFunction(() => document.getElementById('bpaiIgnorar').value !== '');
    check('the saved lists load again', (await page.inputValue('#bpaiIgnorar')) === '0301010030'
      && (await page.inputValue('#bpaiConsiderar')) === '0301010030\n0301010153');
    // Saved lists filter the generation: emptied, every procedure of the month is taken.
    await page.fill('#bpaiConsiderar', '');
    await page.fill('#bpaiIgnorar', '');
    await page.click('#bpaiSalvarListas');
    await page.waitForFunction(() => document.getElementById('bpaiListasMsg').textContent === 'Listas de procedimentos salvas.');

    await page.fill('#bpaAno', '2024');
    await page.selectOption('#bpaMes', '12');
    await page.click('#bpaiCatalogoStatus');
    await page.waitForFunction(() => document.getElementById('bpaiCatalogo').children.length > 0);
    check('the catalogue card answers', (await page.locator('#bpaiCatalogoMsg').textContent()) === 'Catalogo do SIA.');
    const disponivel = await page.locator('#bpaiCatalogo dd').first().textContent();
    check('a month before the catalogue is told so', disponivel === 'não', disponivel);
    // The fetch the catalogue notice names is a button of the page; here the DATASUS site does not answer.
    check('the catalogue offers "Buscar do DATASUS"', (await page.locator('#bpaiCatalogoBuscar').textContent()) === 'Buscar do DATASUS');
    await page.click('#bpaiCatalogoBuscar');
    await page.waitForFunction(() => !/^Buscando/.test(document.getElementById('bpaiCatalogoMsg').textContent));
    const busca = await page.locator('#bpaiCatalogoMsg').textContent();
    check('a DATASUS site that does not answer is told', busca.startsWith('Nao foi possivel acessar http://127.0.0.1:1/') &&
      (await page.locator('#bpaiCatalogoMsg.bpai-erro').count()) === 1, busca);
    check('the fetch button is ready again', !(await page.locator('#bpaiCatalogoBuscar').isDisabled()));
    await page.click('#bpaiCatalogoEnviar');
    await page.waitForFunction(() => document.getElementById('bpaiCatalogoMsg').textContent !== 'Enviando...');
    const semArquivo = await page.locator('#bpaiCatalogoMsg').textContent();
    check('an upload without a package is refused', semArquivo === 'Selecione o pacote BDSIA (.exe) completo para enviar.', semArquivo);
    // A real package uploaded through the page: its newer month becomes available.
    await page.setInputFiles('#bpaiPacote', pacoteBdsia);
    await page.click('#bpaiCatalogoEnviar');
    await page.waitForFunction(() => document.getElementById('bpaiCatalogoMsg').textContent !== 'Enviando...');
    const enviado = await page.locator('#bpaiCatalogoMsg').textContent();
    check('the uploaded package is published', enviado.startsWith('Catalogo do SIA atualizado, '), enviado);
    await page.fill('#bpaAno', '2025');
    await page.selectOption('#bpaMes', '2');
    await page.click('#bpaiCatalogoStatus');
    await page.waitForFunction(() => document.querySelector('#bpaiCatalogo dd')?.textContent === 'sim');
    await page.screenshot({ path: path.join(artifacts, 'bpai-03b-catalogue-upload.png'), fullPage: true });
    await page.fill('#bpaAno', '2025');
    await page.selectOption('#bpaMes', '1');
    await page.click('#bpaiCatalogoStatus');
    await page.waitForFunction(() => document.querySelector('#bpaiCatalogo dd')?.textContent === 'sim');
    await page.screenshot({ path: path.join(artifacts, 'bpai-04-catalogue.png'), fullPage: true });

    // Generation of January 2025 for the unit of CNES 2345678.
    await page.waitForFunction(() => document.getElementById('bpaiUnidade').options.length > 0);
    await page.selectOption('#bpaiUnidade', { label: '2345678 - UBS Centro' });
    const answer = page.waitForResponse((r) => r.request().method() === 'POST' && (r.request().postData() || '').includes('gerar_bpa'));
    await page.click('#bpaiGerar');
    await page.waitForFunction(() => !/^Gerando/.test(document.getElementById('bpaiGeracaoMsg').textContent));
    const gerado = await page.locator('#bpaiGeracaoMsg').textContent();
    // The run's warnings by reason and its patients without CPF are the answer's.
    const g = await (await answer).json();
    const table = (id) => page.$$eval(`#${id} tbody tr`, (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const ymd = (v) => (/^\d{8}$/.test(v) ? `${v.slice(6)}/${v.slice(4, 6)}/${v.slice(0, 4)}` : v);
    check('the warnings are summed by reason', g.avisos_por_motivo.length > 0 && await page.isVisible('#bpaiAvisosMotivo')
      && JSON.stringify(await table('bpaiAvisosMotivo')) === JSON.stringify(g.avisos_por_motivo.map((a) => [a.motivo, String(a.total), a.exemplos.join(', ')])),
      JSON.stringify(g.avisos_por_motivo).slice(0, 200));
    check('the patients without CPF are listed', (await page.isVisible('#bpaiSemCpf')) === g.sem_cpf.length > 0
      && g.sem_cpf.length === g.sem_cpf_total
      && JSON.stringify(await table('bpaiSemCpf')) === JSON.stringify(g.sem_cpf.map((s) => [s.paciente, s.cns, s.procedimento, ymd(s.data)])),
      JSON.stringify(g.sem_cpf).slice(0, 200));
    check('the file is generated', gerado.startsWith('Arquivo BPA-I gerado.'), gerado);
    check('two lines go into the file and one is ignored',
      (await page.locator('#bpaiLinhas tbody tr').count()) === 3
      && (await page.locator('#bpaiLinhas tbody tr.bpai-ignorada').count()) === 1);
    check('the patient name is shown as text', (await page.locator('#bpaiLinhas tbody tr').nth(1).locator('td').nth(1).textContent()) === 'Álvaro Lima');
    // Each warning of a line on a line of its own, not run together.
    const avisos = await page.locator('#bpaiLinhas tbody tr').first().locator('ul.bpai-avisos > li').allTextContents();
    check('a line\'s warnings are drawn one to a line', avisos.length > 2
      && avisos[0] === 'raca/cor sem informacao nao permitida desde 04/2023' && avisos[1] === 'Municipio de residencia ausente',
      avisos.join(' | '));
    check('the ignored line tells why without a list',
      (await page.locator('#bpaiLinhas tbody tr.bpai-ignorada ul').count()) === 0
      && (await page.locator('#bpaiLinhas tbody tr.bpai-ignorada td').nth(5).textContent()).startsWith('SIGTAP 0301080014 nao e do instrumento 02'));
    await page.screenshot({ path: path.join(artifacts, 'bpai-05-generated.png'), fullPage: true });

    // The CID-10 links of the unit and month: listed, then one corrected.
    await page.click('#bpaiCid10Listar');
    await page.waitForFunction(() => !/^Carregando/.test(document.getElementById('bpaiCid10Msg').textContent));
    const vinculos = page.locator('#bpaiCid10 tbody tr');
    check('the unit\'s CID-10 link is listed', (await vinculos.count()) === 1
      && (await vinculos.first().locator('td').nth(1).textContent()) === 'DRA. ANA SOUZA'
      && (await vinculos.first().locator('input').inputValue()) === 'F20.0',
      await page.locator('#bpaiCid10Msg').textContent());
    await vinculos.first().locator('input').fill('j45.9');
    await vinculos.first().locator('button').click();
    await page.waitForFunction(() => /CID-10 atualizado/.test(document.getElementById('bpaiCid10Msg').textContent));
    check('the corrected code is stored as typed, cleaned', (await vinculos.first().locator('input').inputValue()) === 'J45.9');
    await page.screenshot({ path: path.join(artifacts, 'bpai-05b-cid10-links.png'), fullPage: true });

    const baixar = async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#bpaiBaixar')]);
      const destino = path.join(artifacts, download.suggestedFilename());
      await download.saveAs(destino);
      return { nome: download.suggestedFilename(), bytes: fs.readFileSync(destino) };
    };
    const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
    const primeiro = await baixar();
    const servidor = fs.readFileSync(path.join(outputDir, primeiro.nome));
    check('the download is named for the client, unit and month', primeiro.nome === 'BPAI__BPAICID_2345678_202501.txt', primeiro.nome);
    check('the download has the bytes of the server file', sha(primeiro.bytes) === sha(servidor));
    check('the file holds a header and two lines with CR LF', primeiro.bytes.length === 132 + 353 * 2
      && primeiro.bytes.subarray(130, 132).toString('latin1') === '\r\n');

    // Edit the quantity of the first line and regenerate.
    await page.locator('#bpaiLinhas tbody tr').first().locator('input[data-campo="qt"]').fill('4');
    await page.click('#bpaiRegenerar');
    await page.waitForFunction(() => !/^Regenerando/.test(document.getElementById('bpaiGeracaoMsg').textContent));
    const segundo = await baixar();
    check('the regenerated file is the edited one', segundo.nome === 'BPAI__BPAICID_2345678_202501_editado.txt', segundo.nome);
    check('the regenerated download matches the server file',
      sha(segundo.bytes) === sha(fs.readFileSync(path.join(outputDir, segundo.nome))));
    const diferentes = [];
    for (let i = 0; i < primeiro.bytes.length; i++) if (primeiro.bytes[i] !== segundo.bytes[i]) diferentes.push(i);
    // Header control field: columns 26-29; quantity of line 1: columns 89-94.
    const permitido = (i) => (i >= 25 && i < 29) || (i >= 132 + 88 && i < 132 + 94);
    check('only the quantity and the control field changed', segundo.bytes.length === primeiro.bytes.length
      && diferentes.length > 0 && diferentes.every(permitido), diferentes.join(','));
    await page.screenshot({ path: path.join(artifacts, 'bpai-06-regenerated.png'), fullPage: true });
    // The three refusals above (the DATASUS fetch, the upload without a package, the short CNPJ) answer 422
    // on purpose; the browser logs each.
    const other = errors.filter((e) => !/status of 422/.test(e));
    check('the BPA-I page logs no other console error', other.length === 0 && errors.length === 3, errors.join(' | '));
  } finally {
    await context.close();
  }
}

async function main() {
  if (!process.env.QUORVEL_TEST_PG_URI) throw new Error('QUORVEL_TEST_PG_URI is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-bpai-'));
  outputDir = path.join(work, 'saida');
  pacoteBdsia = path.join(work, 'BDSIA202502a.exe');
  const seeded = JSON.parse(execFileSync(seed, [work, 'bpai'], { encoding: 'utf8' }).trim().split('\n').pop());
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = startProgram(program, port, {
    QUORVEL_V2_APP_BASE_DIR: root,
    QUORVEL_V2_DB_CONFIG: seeded.config,
    RAAS_CATALOG_DIR: path.join(work, 'catalogo'),
    BPA_OUTPUT_DIR: outputDir,
  }, path.join(artifacts, 'server.log'));
  let browser;
  try {
    browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: launchArgs() });
    await waitForHealth(base, child, 60000);
    await bpaiPage(browser, base);
  } finally {
    if (browser) await browser.close();
    await stopProgram(child);
    spawnSync(seed, ['--drop', seeded.dbname]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => finish(), finish);
