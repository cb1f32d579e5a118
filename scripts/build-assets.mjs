// Copies the browser libraries of the pages from node_modules into
// public/vendor, packages the PEC page's assistant script as the file the
// administrator downloads (templates/pec_js_e_sus_obfuscated.blob), and writes
// a gzip sibling next to every compressible file of public/ (css, js, json,
// svg). Files already up to date are left alone, so a second run changes
// nothing.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const modules = path.join(root, 'node_modules');
const pub = path.join(root, 'public');
const vendor = path.join(pub, 'vendor');

// [source under node_modules, destination under public/vendor]
const copies = [
  ['bootstrap/dist/css/bootstrap.min.css', 'bootstrap/css/bootstrap.min.css'],
  ['bootstrap/dist/css/bootstrap.min.css.map', 'bootstrap/css/bootstrap.min.css.map'],
  ['bootstrap/dist/js/bootstrap.bundle.min.js', 'bootstrap/js/bootstrap.bundle.min.js'],
  ['bootstrap/dist/js/bootstrap.bundle.min.js.map', 'bootstrap/js/bootstrap.bundle.min.js.map'],
  ['@fortawesome/fontawesome-free/css/all.min.css', 'fontawesome/css/all.min.css'],
  ['@fortawesome/fontawesome-free/webfonts', 'fontawesome/webfonts'],
  ['swagger-ui-dist/swagger-ui.css', 'swagger-ui/swagger-ui.css'],
  ['swagger-ui-dist/swagger-ui-bundle.js', 'swagger-ui/swagger-ui-bundle.js'],
  ['swagger-ui-dist/oauth2-redirect.js', 'swagger-ui/oauth2-redirect.js'],
  ['redoc/bundles/redoc.standalone.js', 'redoc/redoc.standalone.js'],
  ['chart.js/dist/chart.umd.min.js', 'chartjs/chart.umd.min.js'],
  ['jquery/dist/jquery.min.js', 'jquery/jquery.min.js'],
  ['feather-icons/dist/feather.min.js', 'feather-icons/feather.min.js'],
  ['leaflet/dist/leaflet.js', 'leaflet/leaflet.js'],
  ['leaflet/dist/leaflet.css', 'leaflet/leaflet.css'],
];
const compressible = new Set(['.css', '.js', '.json', '.svg']);

function upToDate(src, dst) {
  try {
    const a = fs.statSync(src);
    const b = fs.statSync(dst);
    return a.size === b.size && b.mtimeMs >= a.mtimeMs;
  } catch {
    return false;
  }
}

function copyPath(src, dst) {
  const st = fs.statSync(src);
  if (st.isDirectory()) {
    fs.mkdirSync(dst, { recursive: true });
    for (const name of fs.readdirSync(src)) copyPath(path.join(src, name), path.join(dst, name));
    return;
  }
  if (upToDate(src, dst)) return;
  fs.mkdirSync(path.dirname(dst), { recursive: true });
  fs.copyFileSync(src, dst);
}

function gzipTree(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      gzipTree(file);
      continue;
    }
    if (!compressible.has(path.extname(entry.name).toLowerCase())) continue;
    const gz = file + '.gz';
    const st = fs.statSync(file);
    try {
      if (fs.statSync(gz).mtimeMs >= st.mtimeMs) continue;
    } catch {
      // no sibling yet
    }
    fs.writeFileSync(gz, zlib.gzipSync(fs.readFileSync(file), { level: 9 }));
  }
}

if (!fs.existsSync(modules)) {
  console.error('build-assets: node_modules is missing; run "npm ci" first');
  process.exit(1);
}
for (const [from, to] of copies) {
  const src = path.join(modules, from);
  if (!fs.existsSync(src)) {
    console.error(`build-assets: ${from} not found in node_modules`);
    process.exit(1);
  }
  copyPath(src, path.join(vendor, to));
}
// The assistant script that runs inside the PEC page, as the clients page
// hands it out: the same bytes the program serves under /assets/js/.
copyPath(path.join(pub, 'js', 'pec_assistente.js'), path.join(root, 'templates', 'pec_js_e_sus_obfuscated.blob'));
gzipTree(pub);
