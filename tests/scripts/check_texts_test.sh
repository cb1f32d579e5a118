#!/usr/bin/env bash
# scripts/check-texts: the repository's texts carry no invisible character,
# and a file that carries one, as the character or as any escape of it, is
# refused with its line; a word with accents and a byte-order mark written
# as an escape pass. The samples are made at run time, so this file names
# none of them itself.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WORK="$(mktemp -d /tmp/quorvel-check-texts.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
source "$ROOT/tests/scripts/checks.sh"

check "the repository's texts carry no invisible character" "$ROOT/scripts/check-texts"

b='\' a='&'
x="${b}x"
# Each refused sample: the character's bytes (printf turns them into it) or
# an escape as a C++, JavaScript or HTML text writes it.
refused_bytes=("${x}c2${x}ad" "${x}e2${x}80${x}8b" "${x}e2${x}80${x}8c" "${x}e2${x}80${x}8d" "${x}e2${x}81${x}a0"
               "${x}ef${x}bb${x}bf")
refused_escapes=("${b}u00ad" "${b}u00AD" "${b}U000000AD" "${b}u200b" "${b}u200D" "${b}u2060" "${b}u{ad}"
                 "${b}xC2${b}xAD" "${b}302${b}255" "${b}xe2${b}x80${b}x8b" "${a}shy;" "${a}#173;" "${a}#xAD;"
                 "${a}#8203;" "${a}#x200d;" "${a}#8288;")
refuses() {  # refuses FILE: check-texts fails on it and names its line
  local out
  ! out=$("$ROOT/scripts/check-texts" "$1" 2>&1) && [[ $out == *"$1:2:"* ]]
}
n=0
for sample in "${refused_bytes[@]}"; do
  n=$((n + 1))
  printf "Conex\303\243o e-SUS\nindispon\303\255${sample}vel.\n" >"$WORK/bytes-$n.txt"
  check "the character $sample is refused" refuses "$WORK/bytes-$n.txt"
done
for sample in "${refused_escapes[@]}"; do
  n=$((n + 1))
  printf '%s\n' 'const char* t =' "\"Conex${b}u00e3o e-SUS indispon${b}u00ed${sample}vel.\";" >"$WORK/escape-$n.cpp"
  check "the escape $sample is refused" refuses "$WORK/escape-$n.cpp"
done
printf "Componente II - V\303\255nculo e Acompanhamento Territorial\nConsulta conclu\303\255da\n" >"$WORK/plain.txt"
printf '%s\n' "std::string bom = \"${b}xEF${b}xBB${b}xBF\";" "var m = '${b}uFEFF';" "\"V${b}u00ednculo\"" \
  >"$WORK/bom.cpp"
check "accented words and a byte-order mark's escape pass" "$ROOT/scripts/check-texts" "$WORK/plain.txt" "$WORK/bom.cpp"
checks_done
