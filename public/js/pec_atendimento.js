// Loading page of the PEC patient view: asks for the same address again with
// the data header and shows the page that comes back (refusals included).
(function () {
  'use strict';
  function show(html) {
    document.open();
    document.write(html);
    document.close();
  }
  fetch(window.location.pathname + window.location.search, {
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'X-PEC-Data-Request': '1' }
  }).then(function (r) { return r.text(); }).then(show).catch(function () {
    var main = document.getElementById('pecLoading');
    if (main) {
      main.dataset.state = 'unavailable';
      main.querySelector('.pec-loading').textContent = 'Não foi possível consultar os indicadores neste momento.';
    }
  });
})();
