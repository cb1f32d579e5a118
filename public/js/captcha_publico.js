// The proof-of-work challenge of the public pages, solved in the browser
// (the same script the guard's own pages carry inline).
(function(){
var K=new Int32Array([
0x428a2f98,0x71374491,0xb5c0fbcf,0xe9b5dba5,0x3956c25b,0x59f111f1,0x923f82a4,0xab1c5ed5,
0xd807aa98,0x12835b01,0x243185be,0x550c7dc3,0x72be5d74,0x80deb1fe,0x9bdc06a7,0xc19bf174,
0xe49b69c1,0xefbe4786,0x0fc19dc6,0x240ca1cc,0x2de92c6f,0x4a7484aa,0x5cb0a9dc,0x76f988da,
0x983e5152,0xa831c66d,0xb00327c8,0xbf597fc7,0xc6e00bf3,0xd5a79147,0x06ca6351,0x14292967,
0x27b70a85,0x2e1b2138,0x4d2c6dfc,0x53380d13,0x650a7354,0x766a0abb,0x81c2c92e,0x92722c85,
0xa2bfe8a1,0xa81a664b,0xc24b8b70,0xc76c51a3,0xd192e819,0xd6990624,0xf40e3585,0x106aa070,
0x19a4c116,0x1e376c08,0x2748774c,0x34b0bcb5,0x391c0cb3,0x4ed8aa4a,0x5b9cca4f,0x682e6ff3,
0x748f82ee,0x78a5636f,0x84c87814,0x8cc70208,0x90befffa,0xa4506ceb,0xbef9a3f7,0xc67178f2]);
var H0=new Int32Array([0x6a09e667,0xbb67ae85,0x3c6ef372,0xa54ff53a,0x510e527f,0x9b05688c,0x1f83d9ab,0x5be0cd19]);
var W=new Int32Array(64),B=new Uint8Array(64),OUT=new Int32Array(8);
// SHA-256 of the first n bytes of B (n <= 55: one block); the state in OUT.
function bloco(n){
var i;for(i=n+1;i<64;i++)B[i]=0;B[n]=0x80;var bits=n*8;B[62]=(bits>>>8)&255;B[63]=bits&255;
for(i=0;i<16;i++)W[i]=(B[4*i]<<24)|(B[4*i+1]<<16)|(B[4*i+2]<<8)|B[4*i+3];
for(i=16;i<64;i++){var x=W[i-15],y=W[i-2];
var s0=((x>>>7)|(x<<25))^((x>>>18)|(x<<14))^(x>>>3);var s1=((y>>>17)|(y<<15))^((y>>>19)|(y<<13))^(y>>>10);
W[i]=(W[i-16]+s0+W[i-7]+s1)|0}
var a=H0[0],b=H0[1],c=H0[2],d=H0[3],e=H0[4],f=H0[5],g=H0[6],h=H0[7];
for(i=0;i<64;i++){var S1=((e>>>6)|(e<<26))^((e>>>11)|(e<<21))^((e>>>25)|(e<<7));var ch=(e&f)^(~e&g);
var t1=(h+S1+ch+K[i]+W[i])|0;var S0=((a>>>2)|(a<<30))^((a>>>13)|(a<<19))^((a>>>22)|(a<<10));
var mj=(a&b)^(a&c)^(b&c);var t2=(S0+mj)|0;h=g;g=f;f=e;e=(d+t1)|0;d=c;c=b;b=a;a=(t1+t2)|0}
OUT[0]=(H0[0]+a)|0;OUT[1]=(H0[1]+b)|0;OUT[2]=(H0[2]+c)|0;OUT[3]=(H0[3]+d)|0;
OUT[4]=(H0[4]+e)|0;OUT[5]=(H0[5]+f)|0;OUT[6]=(H0[6]+g)|0;OUT[7]=(H0[7]+h)|0}
function zeros(){var t=0;for(var i=0;i<8;i++){var w=OUT[i];if(w===0){t+=32;continue}return t+Math.clz32(w)}return t}
function resolver(sal,bits){
var s=String(sal),m=s.length,i;if(m>43)throw new Error("sal longo demais");
for(i=0;i<m;i++)B[i]=s.charCodeAt(i)&255;
for(var n=0;n<1e12;n++){var d=String(n);for(i=0;i<d.length;i++)B[m+i]=d.charCodeAt(i);bloco(m+d.length);if(zeros()>=bits)return n}
throw new Error("Prova não encontrada no limite de tentativas.")}
function esperar(ms){return new Promise(function(r){setTimeout(r,Math.max(0,ms))})}
function obter(url){
return fetch(url,{credentials:"same-origin",cache:"no-store"}).then(function(r){if(!r.ok)throw new Error("desafio "+r.status);return r.json()}).then(function(d){
var inicio=Date.now(),n=resolver(d.sal,d.bits),ms=Date.now()-inicio;
var espera=(d.espera_minima||0)*1000-(Date.now()-inicio)+50;
return esperar(espera).then(function(){return{captcha:d.desafio,captcha_nonce:String(n),ms:ms}})})}
window.portaPublicaDesafio={resolver:resolver,obter:obter}})();
