/*
 * Holds two read-only catalogues of Portuguese display text as JSON literals: one entry per
 * oral-health indicator and one per Bolsa Família conditionality. Each literal is parsed into a
 * function-local static on first use, and callers then share that one object by const reference.
 * An oral entry wraps descricao, registro and codigos in a pratica object, while a Bolsa Família
 * entry has them at its top level. pbf_practice copies them into the practice it builds, and
 * build_patient_indicator_context counts the oral entries for its summary. The keys tie text to
 * code, so a key and its users must change together.
 */
#include "patient/practice_catalogues.hpp"

#include "platform/json.hpp"

namespace quorvel::patient {

// Oral-health indicators: code, name and their single practice, in the
// order the panel lists them (B4 before B3).
const ordered_json& bucal_config() {
  // Parsed once, on the first call; C++ makes other threads wait for that initialisation, and if
  // it throws, the next call tries again. The json delimiter of the raw string is needed because
  // the text itself contains a closing parenthesis followed by a quote, as in "(numerador)", which
  // would end a plain raw string early. Backslashes pass through the raw string untouched, so an
  // escaped quote inside a registro reaches the JSON parser as an escape. Codes joined by "/" or
  // written as a range with "a" are single strings for display, not lists to match against.
  static const ordered_json config = quorvel::json::parse_or_throw(
      R"json({
 "b1_primeira_consulta": {
  "codigo": "B1",
  "nome": "Primeira consulta odontológica programada",
  "pratica": {
   "descricao": "Primeira consulta odontológica programada válida",
   "registro": "No atendimento odontológico, selecionar o tipo de consulta \"Primeira consulta odontológica programática\".",
   "codigos": [
    {
     "tipo": "Campo PEC",
     "codigo": "Primeira consulta odontológica programática",
     "descricao": "Tipo de consulta odontológica"
    },
    {
     "tipo": "SIGTAP",
     "codigo": "0301010153",
     "descricao": "Primeira consulta odontológica programática"
    },
    {
     "tipo": "CBO",
     "codigo": "223208/223272/223293",
     "descricao": "Cirurgião-dentista habilitado na regra do indicador"
    }
   ]
  }
 },
 "b2_tratamento_concluido": {
  "codigo": "B2",
  "nome": "Tratamento odontológico concluído",
  "pratica": {
   "descricao": "Tratamento odontológico concluído após primeira consulta válida",
   "registro": "No atendimento odontológico do mesmo profissional que registrou o B1, ao encerrar o plano de cuidado, marcar a conduta \"Tratamento concluído\".",
   "codigos": [
    {
     "tipo": "Campo PEC",
     "codigo": "Conduta > Tratamento concluído",
     "descricao": "Conclusão do plano de tratamento odontológico"
    },
    {
     "tipo": "Campo PEC",
     "codigo": "Primeira consulta odontológica programática",
     "descricao": "Pré-requisito B1 do mesmo episódio"
    },
    {
     "tipo": "SIGTAP",
     "codigo": "0301010153",
     "descricao": "Primeira consulta odontológica programática, como pré-requisito"
    },
    {
     "tipo": "CBO",
     "codigo": "223208/223272/223293",
     "descricao": "Cirurgião-dentista habilitado na regra do indicador"
    }
   ]
  }
 },
 "b4_escovacao_supervisionada": {
  "codigo": "B4",
  "nome": "Escovação dental supervisionada",
  "pratica": {
   "descricao": "Participação em ação coletiva de escovação dental supervisionada",
   "registro": "Na atividade coletiva, registrar a prática de escovação dental supervisionada e identificar a criança como participante.",
   "codigos": [
    {
     "tipo": "SIGTAP",
     "codigo": "0101020031",
     "descricao": "Ação coletiva de escovação dental supervisionada"
    },
    {
     "tipo": "Prática em saúde (ficha)",
     "codigo": "04",
     "descricao": "Escovação dental supervisionada (identificador 9 no PEC)"
    },
    {
     "tipo": "CBO",
     "codigo": "223208/223272/223293/322405/322425/322415/322430",
     "descricao": "Cirurgião-dentista, TSB ou ASB habilitado na regra"
    }
   ]
  }
 },
 "b3_taxa_exodontia": {
  "codigo": "B3",
  "nome": "Taxa de exodontia",
  "pratica": {
   "descricao": "Procedimento odontológico individual computado na taxa de exodontia da equipe de Saúde Bucal (eSB); indicador menor-melhor.",
   "registro": "No atendimento odontológico individual, registrar o procedimento SIGTAP realizado (exodontia, preventivo ou curativo) pelo cirurgião-dentista ou técnico em saúde bucal da eSB. O denominador é a lista da nota B3 (item 24-d), que não inclui a orientação de higiene bucal.",
   "codigos": [
    {
     "tipo": "SIGTAP",
     "codigo": "0414020138/0414020146",
     "descricao": "Exodontia de dente permanente / múltipla com alveoloplastia (numerador)"
    },
    {
     "tipo": "SIGTAP",
     "codigo": "0101020058/0101020066/0101020074/0101020082/0101020090/0101020120",
     "descricao": "Cariostático, selante, flúor, evidenciação, selamento provisório e orientação de higienização de próteses (denominador)"
    },
    {
     "tipo": "SIGTAP",
     "codigo": "0307010015 a 0307050017",
     "descricao": "Restauradores, endodônticos, periodontais e fotobiomodulação da lista da nota B3 (denominador); restauração com amálgama não conta"
    },
    {
     "tipo": "CBO",
     "codigo": "223208/223293/223272/322405/322425",
     "descricao": "Cirurgião-dentista (numerador/denominador) e TSB (denominador)"
    }
   ]
  }
 },
 "b5_procedimentos_preventivos": {
  "codigo": "B5",
  "nome": "Procedimentos odontológicos preventivos",
  "pratica": {
   "descricao": "Procedimento odontológico individual preventivo computado pela equipe de Saúde Bucal (eSB); indicador maior-melhor.",
   "registro": "No atendimento odontológico individual, registrar procedimentos preventivos (cariostático, selante, flúor, evidenciação de placa, orientação de higiene bucal/próteses, profilaxia). O técnico em saúde bucal soma no denominador só esses procedimentos, exceto a profilaxia.",
   "codigos": [
    {
     "tipo": "SIGTAP",
     "codigo": "0101020058/0101020066/0101020074/0101020082",
     "descricao": "Cariostático, selante, flúor, evidenciação de placa (numerador)"
    },
    {
     "tipo": "SIGTAP",
     "codigo": "0101020104/0101020120/0307030040",
     "descricao": "Orientação de higiene bucal, de próteses dentárias e profilaxia (numerador)"
    },
    {
     "tipo": "CBO",
     "codigo": "223208/223293/223272/322405/322425",
     "descricao": "Cirurgião-dentista e técnico em saúde bucal da eSB (auxiliar em saúde bucal não consta na nota)"
    }
   ]
  }
 },
 "b6_tratamento_restaurador": {
  "codigo": "B6",
  "nome": "Tratamento restaurador atraumático (ART)",
  "pratica": {
   "descricao": "Restauração dentária realizada pelo cirurgião-dentista da eSB, técnica minimamente invasiva (ART) em relação ao total de restaurações; indicador maior-melhor.",
   "registro": "No atendimento odontológico individual, registrar o procedimento restaurador realizado (ART ou restauração convencional).",
   "codigos": [
    {
     "tipo": "SIGTAP",
     "codigo": "0307010074",
     "descricao": "Tratamento restaurador atraumático (TRA/ART) — numerador"
    },
    {
     "tipo": "SIGTAP",
     "codigo": "0307010031/0307010082/0307010104/0307010112/0307010120",
     "descricao": "Restaurações de dente permanente/decíduo com resina ou ionômero (denominador)"
    },
    {
     "tipo": "CBO",
     "codigo": "223208/223293/223272",
     "descricao": "Somente cirurgião-dentista da eSB"
    }
   ]
  }
 }
})json");
  // The reference stays valid until the program ends, so callers may keep it without copying. The
  // six keys double as report names: build_patient_indicator_context passes five of them to
  // bucal_indicator and reaches B2 through b2_indicator. Its early answers take their total from
  // the size of this object, but the cards are built from names written out there, in the order B1
  // to B6. A new entry here therefore raises that total without producing a card until a call is
  // added.
  return config;
}

// The Bolsa Família health conditionalities, keyed a to d.
const ordered_json& pbf_practices() {
  // Each entry must keep descricao, registro and codigos, because pbf_practice reads them through
  // the const operator[], which neither inserts nor checks for a missing key. The registro text
  // has a second use: it is offered to first_text after the caller's own recommendation when a
  // conditionality is still pending. Which entries a citizen sees depends on the profile: a for
  // everyone, d for a pregnant beneficiary, b and c for a child. The literal is parsed once, like
  // the oral one.
  static const ordered_json practices = quorvel::json::parse_or_throw(
      R"json({
 "a": {
  "descricao": "Acompanhamento em saúde registrado na vigência",
  "registro": "Registrar o atendimento do cidadão no PEC com os campos estruturados exigidos para o acompanhamento das condicionalidades de saúde.",
  "codigos": [
   {
    "tipo": "Registro PEC",
    "codigo": "Atendimento individual",
    "descricao": "Acompanhamento em saúde na vigência do PBF"
   }
  ]
 },
 "b": {
  "descricao": "Peso e altura registrados na vigência",
  "registro": "Preencher peso e altura no mesmo atendimento individual ou procedimento realizado durante a vigência.",
  "codigos": [
   {
    "tipo": "Campos PEC",
    "codigo": "Peso e altura",
    "descricao": "Registro antropométrico da criança"
   }
  ]
 },
 "c": {
  "descricao": "Vacinação em dia registrada na vigência",
  "registro": "Atualizar a situação vacinal e registrar no PEC o campo estruturado de vacinação em dia.",
  "codigos": [
   {
    "tipo": "Campo PEC",
    "codigo": "Vacinação em dia",
    "descricao": "Situação vacinal da criança"
   }
  ]
 },
 "d": {
  "descricao": "Pré-natal acompanhado com DUM registrada",
  "registro": "Registrar o acompanhamento pré-natal e preencher a data da última menstruação no atendimento individual.",
  "codigos": [
   {
    "tipo": "CIAP2",
    "codigo": "W78",
    "descricao": "Gravidez"
   },
   {
    "tipo": "Código APS",
    "codigo": "ABP001",
    "descricao": "Pré-natal"
   },
   {
    "tipo": "Campo PEC",
    "codigo": "DUM",
    "descricao": "Data da última menstruação"
   }
  ]
 }
})json");
  // Shared and const like bucal_config, so pbf_practice can hold a reference to one entry while it
  // fills a practice. The order inside codigos is visible, since the card lists the codes practice
  // by practice: for a pregnant beneficiary, those of a come first and those of d follow.
  return practices;
}

}  // namespace quorvel::patient
