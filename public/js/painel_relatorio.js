// What the production panel and the funding page share: building elements
// whose texts are set as text (never as markup), emptying a node, table cells
// and the reading of server values as text and as numbers.
(function () {
  'use strict';

  function texto(v) { return v === null || v === undefined ? '' : String(v); }
  function numero(v) { var n = Number(v); return isFinite(n) ? n : 0; }

  // An element with attributes (className as the class) and content: texts,
  // elements, or a list of both.
  function el(tag, attrs, conteudo) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'className') node.className = attrs[k];
      else node.setAttribute(k, attrs[k]);
    });
    if (conteudo !== undefined && conteudo !== null) {
      (Array.isArray(conteudo) ? conteudo : [conteudo]).forEach(function (c) {
        node.appendChild(typeof c === 'object' ? c : document.createTextNode(texto(c)));
      });
    }
    return node;
  }

  function limpar(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function celula(v, num) { return el('td', num ? { className: 'is-num' } : {}, v); }

  window.PainelRelatorio = { texto: texto, numero: numero, el: el, limpar: limpar, celula: celula };
})();
