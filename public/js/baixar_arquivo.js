// Hands a file the page received (a Blob) to the browser's download, under
// the given name. Shared by the module pages that export lists.
(function () {
  'use strict';
  window.quorvelBaixarArquivo = function (blob, nome) {
    var url = URL.createObjectURL(blob);
    var a = document.createElement('a');
    a.href = url;
    a.download = nome;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
  };
})();
